// The module's locks and events on POSIX: pthread mutexes and condition variables.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event.h"
#include "platform/lock.h"

namespace velm {

namespace {

// The spin count the Windows heap gives its own critical section.
constexpr int kSpinCount = 4000;

bool SpinWorthIt() {
  // 0 not yet known, 1 spin, 2 do not (one processor: the holder cannot run while we spin).
  static constinit std::atomic<int> s_nSpin{0};
  int n = s_nSpin.load(std::memory_order_relaxed);
  if (n == 0) {
    n = std::thread::hardware_concurrency() > 1 ? 1 : 2;
    s_nSpin.store(n, std::memory_order_relaxed);
  }
  return n == 1;
}

void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void CCriticalSection::lock() {
  if (SpinWorthIt()) {
    for (int n = 0; n < kSpinCount; ++n) {
      if (m_mutex.try_lock()) return;
      CpuRelax();
    }
  }
  m_mutex.lock();
}

void CCriticalSection::unlock() { m_mutex.unlock(); }

bool CCriticalSection::try_lock() { return m_mutex.try_lock(); }

void CEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSet.store(true, std::memory_order_release);
  }
  m_cv.notify_all();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_bSet.store(false, std::memory_order_release);
}

bool CEvent::Wait(uint32_t dwMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(dwMs), [this] { return IsSet(); });
}

}  // namespace velm
