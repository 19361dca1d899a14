// CCriticalSection and its scoped guard: every lock of the module is taken through a guard,
// so it is released on every way out, an exception included.
#pragma once

#include <mutex>

namespace velm {

// Constant-initialised where the C++ library allows it (glibc); mingw-w64's std::mutex is set up
// during static initialisation instead, which still comes before the load hook runs start-up.
class CCriticalSection {
 public:
  CCriticalSection() noexcept = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

using CSingleLock = std::lock_guard<CCriticalSection>;

}  // namespace velm
