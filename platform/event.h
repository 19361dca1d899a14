// A manual-reset event. The module's threads wait on events, never in bare sleeps, so that a
// stop request ends every wait at once.
//
// On Windows it is a slim reader/writer lock with a condition variable of the system, so that
// setting or waiting takes no lock of a threads library and never the loader lock: the thread
// that unloads the module holds the loader lock and sets the stop event while a worker may be
// starting its first wait. On POSIX it is a pthread mutex with a condition variable. The Windows
// one is constant-initialised and needs no destruction.
#pragma once

#include <atomic>
#include <cstdint>

#if !defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

namespace velm {

class CEvent {
 public:
#if defined(_WIN32)
  constexpr CEvent() noexcept = default;
#else
  CEvent() = default;
#endif
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  void Set();
  void Reset();
  // Takes no lock: long work asks this between small steps.
  bool IsSet() const { return m_bSet.load(std::memory_order_acquire); }
  // true when the event was set within dwMs.
  bool Wait(uint32_t dwMs);

 private:
#if defined(_WIN32)
  // An SRWLOCK and a CONDITION_VARIABLE: one pointer each, zero when unused.
  void* m_srw = nullptr;
  void* m_cv = nullptr;
#else
  std::mutex m_mutex;
  std::condition_variable m_cv;
#endif
  std::atomic<bool> m_bSet{false};
};

}  // namespace velm
