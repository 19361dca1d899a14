// The host's calls of the exports that are running in the module. An unload waits for them
// before any of the module's code or data goes away, and a call that comes once the unload has
// begun returns at once without touching anything else of the module.
#pragma once

#include <cstdint>

namespace velm {

// Counts one export call for as long as it runs, unless the unload has begun: then the call is
// refused and the export returns at once.
class CExportCall {
 public:
  CExportCall();
  ~CExportCall();
  CExportCall(const CExportCall&) = delete;
  CExportCall& operator=(const CExportCall&) = delete;
  bool Admitted() const { return m_bAdmitted; }

 private:
  bool m_bAdmitted;
};

// The module is loaded: export calls are admitted.
void OpenExportCalls();
// The unload has begun: every export call from now on is refused. Returns the number of calls
// still running.
uint32_t CloseExportCalls();
// Waits until every call admitted before CloseExportCalls has returned. Each one ends within its
// own bound (the wait for another process's hold of the audit log, the scan of the log
// directory, a trace write), so this wait is bounded by their sum; none of them needs anything
// the unload holds (on Windows, the loader lock).
void WaitForExportCalls();
// Export calls running now.
uint32_t ExportCallsRunning();

}  // namespace velm
