// CCriticalSection and its scoped guard: every lock of the module is taken through a guard,
// so it is released on every way out, an exception included.
//
// On Windows the lock is the system's own (a slim reader/writer lock, used exclusively), so that
// nothing of the module depends on the bookkeeping of a threads library; on POSIX it is a
// pthread mutex. Both are constant-initialised: a lock is ready before the load hook runs
// start-up, and it needs no destruction.
#pragma once

#if !defined(_WIN32)
#include <mutex>
#endif

namespace velm {

class CCriticalSection {
 public:
  constexpr CCriticalSection() noexcept = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  // Like a critical section with a spin count: a waiter first tries for a short while before it
  // sleeps, since the module's locks are held for microseconds and waking a sleeper costs more.
  void lock();
  void unlock();
  bool try_lock();

 private:
#if defined(_WIN32)
  // An SRWLOCK: one pointer, zero when free (SRWLOCK_INIT).
  void* m_srw = nullptr;
#else
  std::mutex m_mutex;
#endif
};

// Scoped guard of a CCriticalSection.
class CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection& cs) : m_cs(cs) { m_cs.lock(); }
  ~CSingleLock() { m_cs.unlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

 private:
  CCriticalSection& m_cs;
};

}  // namespace velm
