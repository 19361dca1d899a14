// The module's locks and events on Windows: slim reader/writer locks and condition variables of
// the system, which need neither creation nor destruction and hold no handle.
#include <atomic>

#include "platform/event.h"
#include "platform/lock.h"
#include "platform/win32/win32_api.h"

namespace velm {

namespace {

static_assert(sizeof(void*) == sizeof(SRWLOCK), "an SRWLOCK is one pointer");

static_assert(sizeof(void*) == sizeof(CONDITION_VARIABLE), "a CONDITION_VARIABLE is one pointer");

PSRWLOCK Srw(void** pp) { return reinterpret_cast<PSRWLOCK>(pp); }
PCONDITION_VARIABLE Cv(void** pp) { return reinterpret_cast<PCONDITION_VARIABLE>(pp); }

// The spin count the Windows heap gives its own critical section.
constexpr int kSpinCount = 4000;

bool SpinWorthIt() {
  // 0 not yet known, 1 spin, 2 do not (one processor: the holder cannot run while we spin).
  static constinit std::atomic<int> s_nSpin{0};
  int n = s_nSpin.load(std::memory_order_relaxed);
  if (n == 0) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    n = info.dwNumberOfProcessors > 1 ? 1 : 2;
    s_nSpin.store(n, std::memory_order_relaxed);
  }
  return n == 1;
}

}  // namespace

void CCriticalSection::lock() {
  if (SpinWorthIt()) {
    for (int n = 0; n < kSpinCount; ++n) {
      if (::TryAcquireSRWLockExclusive(Srw(&m_srw))) return;
      YieldProcessor();
    }
  }
  ::AcquireSRWLockExclusive(Srw(&m_srw));
}

void CCriticalSection::unlock() { ::ReleaseSRWLockExclusive(Srw(&m_srw)); }

bool CCriticalSection::try_lock() { return ::TryAcquireSRWLockExclusive(Srw(&m_srw)) != FALSE; }

void CEvent::Set() {
  ::AcquireSRWLockExclusive(Srw(&m_srw));
  m_bSet.store(true, std::memory_order_release);
  ::ReleaseSRWLockExclusive(Srw(&m_srw));
  ::WakeAllConditionVariable(Cv(&m_cv));
}

void CEvent::Reset() {
  ::AcquireSRWLockExclusive(Srw(&m_srw));
  m_bSet.store(false, std::memory_order_release);
  ::ReleaseSRWLockExclusive(Srw(&m_srw));
}

bool CEvent::Wait(uint32_t dwMs) {
  const ULONGLONG qwDeadline = ::GetTickCount64() + dwMs;
  ::AcquireSRWLockExclusive(Srw(&m_srw));
  // Woken early (a wake-up without a Set, or one for an earlier Set that a Reset undid), the
  // wait goes on for what is left of its time.
  while (!IsSet()) {
    DWORD dwLeft = INFINITE;
    if (dwMs != INFINITE) {
      const ULONGLONG qwNow = ::GetTickCount64();
      if (qwNow >= qwDeadline) break;
      dwLeft = static_cast<DWORD>(qwDeadline - qwNow);
    }
    if (!::SleepConditionVariableSRW(Cv(&m_cv), Srw(&m_srw), dwLeft, 0) &&
        ::GetLastError() == ERROR_TIMEOUT) {
      break;
    }
  }
  const bool bSet = IsSet();
  ::ReleaseSRWLockExclusive(Srw(&m_srw));
  return bSet;
}

}  // namespace velm
