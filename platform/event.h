// A manual-reset event. The module's threads wait on events, never in bare sleeps, so that a
// stop request ends every wait at once.
#pragma once

#include <atomic>
#include <cstdint>

#if !defined(_WIN32)
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

namespace velm {

class CEvent {
 public:
#if defined(_WIN32)
  // A kernel event on Windows: setting it takes no lock of any library, so the thread that
  // unloads the module (holding the loader lock) can always set it, whatever a waiter is doing.
  CEvent();
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  void Set();
  void Reset();
  bool Wait(uint32_t dwMs);
#else
  void Set() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_bSet.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSet.store(false, std::memory_order_release);
  }
  // true when the event was set within dwMs.
  bool Wait(uint32_t dwMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwMs), [this] { return IsSet(); });
  }
#endif
  // Takes no lock: long work asks this between small steps.
  bool IsSet() const { return m_bSet.load(std::memory_order_acquire); }

 private:
#if defined(_WIN32)
  void* m_hEvent;
#else
  std::mutex m_mutex;
  std::condition_variable m_cv;
#endif
  std::atomic<bool> m_bSet{false};
};

}  // namespace velm
