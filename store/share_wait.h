// Waiting out another process that has the audit log file open for its own record: every
// process of the agent that loads the module writes the same file, each opening it unshared.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace velm {

// A bounded wait, counted from the first Next() (a call that never has to wait reads no clock).
// Next() sleeps a little longer each time and is false once the bound has passed, so the caller
// gives up.
class CShareWait {
 public:
  explicit CShareWait(uint32_t dwBoundMs) : m_dwBoundMs(dwBoundMs) {}
  bool Next();

 private:
  uint32_t m_dwBoundMs;
  bool m_bStarted = false;
  std::chrono::steady_clock::time_point m_deadline;
  std::chrono::microseconds m_delay{100};
};

// The errors that mean "open elsewhere, try again shortly".
inline bool IsSharingError(WinError err) { return err == kErrSharingViolation; }

}  // namespace velm
