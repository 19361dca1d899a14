// The count of export calls in progress and the unload's wait for it. Both are constant-
// initialised and trivially destructible, so a call refused at process exit, after the static
// destructors ran, still reads them safely.
#include "module/export_calls.h"

#include <atomic>

#include "platform/platform.h"

namespace velm {

namespace {

std::atomic<uint32_t> g_nExportCalls{0};
std::atomic<bool> g_bExportsClosed{false};

// How often the unload looks whether the calls have returned, in microseconds.
constexpr uint32_t EXPORT_CALLS_POLL_US = 1000;

}  // namespace

// The count is raised before the flag is read, and the unload sets the flag before it reads the
// count (both sequentially consistent): a call either sees the unload and leaves, or is counted
// before the unload looks.
CExportCall::CExportCall() {
  g_nExportCalls.fetch_add(1);
  m_bAdmitted = !g_bExportsClosed.load();
  if (!m_bAdmitted) g_nExportCalls.fetch_sub(1);
}

CExportCall::~CExportCall() {
  if (m_bAdmitted) g_nExportCalls.fetch_sub(1);
}

void OpenExportCalls() { g_bExportsClosed.store(false); }

uint32_t CloseExportCalls() {
  g_bExportsClosed.store(true);
  return g_nExportCalls.load();
}

void WaitForExportCalls() {
  while (g_nExportCalls.load() != 0) Sys().Pause(EXPORT_CALLS_POLL_US);
}

uint32_t ExportCallsRunning() { return g_nExportCalls.load(); }

}  // namespace velm
