// A manual-reset event. The module's threads wait on events, never in bare sleeps, so that a
// stop request ends every wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velm {

class CEvent {
 public:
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
  // Takes no lock: long work asks this between small steps.
  bool IsSet() const { return m_bSet.load(std::memory_order_acquire); }
  // true when the event was set within dwMs.
  bool Wait(uint32_t dwMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwMs), [this] { return IsSet(); });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::atomic<bool> m_bSet{false};
};

}  // namespace velm
