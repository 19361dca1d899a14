// Waiting out another process that has the audit log file open for its own record: every
// process of the agent that loads the module writes the same file, each opening it unshared.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace velm {

// A bounded series of retries. Next() pauses (Platform::Pause) a little longer each time and is
// false once the pauses have taken the bound, so the caller gives up; the attempts between them
// (an open, a lock tried) take microseconds and are not counted. The bound is the same for every
// retry of the module: how long a record, a rotation's rename or a claim waits while another
// process of the agent holds the file or its lock.
class CBoundedRetry {
 public:
  static constexpr uint32_t DEFAULT_BOUND_MS = 3000;
  // The bound of every retry started afterwards. Tests shorten or lengthen it.
  static void SetBoundMs(uint32_t dwBoundMs) { s_dwBoundMs.store(dwBoundMs); }
  static uint32_t BoundMs() { return s_dwBoundMs.load(); }

  CBoundedRetry() : m_qwBoundUs(uint64_t{BoundMs()} * 1000) {}
  bool Next();

 private:
  static inline std::atomic<uint32_t> s_dwBoundMs{DEFAULT_BOUND_MS};

  uint64_t m_qwBoundUs;
  uint64_t m_qwPausedUs = 0;
  uint32_t m_dwDelayUs = 100;
};

// The errors that mean "open elsewhere, try again shortly".
inline bool IsSharingError(WinError err) { return err == kErrSharingViolation; }

}  // namespace velm
