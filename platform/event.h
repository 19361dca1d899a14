// A manual-reset event. The module's threads wait on events, never in bare sleeps, so that a
// stop request ends every wait at once.
#pragma once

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
      m_bSet = true;
    }
    m_cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bSet = false;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bSet;
  }
  // true when the event was set within dwMs.
  bool Wait(uint32_t dwMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwMs), [this] { return m_bSet; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bSet = false;
};

}  // namespace velm
