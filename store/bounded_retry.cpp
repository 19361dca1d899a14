// The bounded back-off used by the record writer and the rotation.
#include "store/bounded_retry.h"

#include <thread>

namespace velm {

namespace {
// Another writer keeps the file for one record, a matter of microseconds to a few milliseconds;
// the first retries come quickly, later ones back off so a stuck holder costs little CPU.
constexpr std::chrono::microseconds MAX_DELAY{10000};
}  // namespace

bool CBoundedRetry::Next() {
  const auto now = std::chrono::steady_clock::now();
  if (!m_bStarted) {
    m_bStarted = true;
    m_deadline = now + std::chrono::milliseconds(m_dwBoundMs);
  }
  if (now >= m_deadline) return false;
  auto delay = m_delay;
  if (now + delay > m_deadline) {
    delay = std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - now);
  }
  std::this_thread::sleep_for(delay);
  if (m_delay < MAX_DELAY) m_delay *= 2;
  if (m_delay > MAX_DELAY) m_delay = MAX_DELAY;
  return true;
}

}  // namespace velm
