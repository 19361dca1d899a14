// CCriticalSection and its scoped guard: every lock of the module is taken through a guard,
// so it is released on every way out, an exception included.
#pragma once

#include <mutex>
#include <thread>

namespace velm {

// Constant-initialised where the C++ library allows it (glibc); mingw-w64's std::mutex is set up
// during static initialisation instead, which still comes before the load hook runs start-up.
class CCriticalSection {
 public:
  CCriticalSection() noexcept = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  // Like a critical section with a spin count: a waiter first tries for a short while before it
  // sleeps, since the module's locks are held for microseconds and waking a sleeper costs more.
  void lock() {
    static const bool s_bSpin = std::thread::hardware_concurrency() > 1;
    if (s_bSpin) {
      for (int n = 0; n < kSpinCount; ++n) {
        if (m_mutex.try_lock()) return;
        CpuRelax();
      }
    }
    m_mutex.lock();
  }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  // The spin count the Windows heap gives its own critical section.
  static constexpr int kSpinCount = 4000;
  static void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex m_mutex;
};

using CSingleLock = std::lock_guard<CCriticalSection>;

}  // namespace velm
