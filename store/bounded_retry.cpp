// The bounded back-off used by the record writer and the rotation.
#include "store/bounded_retry.h"

#include <algorithm>

namespace velm {

namespace {
// Another writer keeps the file for one record, a matter of microseconds to a few milliseconds;
// the first retries come quickly, later ones back off so a stuck holder costs little CPU.
constexpr uint32_t MAX_DELAY_US = 10000;
}  // namespace

bool CBoundedRetry::Next() {
  if (m_qwPausedUs >= m_qwBoundUs) return false;
  // The last pause ends at the bound.
  const uint32_t dwDelayUs =
      static_cast<uint32_t>(std::min<uint64_t>(m_dwDelayUs, m_qwBoundUs - m_qwPausedUs));
  m_qwPausedUs += std::max(Sys().Pause(dwDelayUs), dwDelayUs);
  m_dwDelayUs = std::min(m_dwDelayUs * 2, MAX_DELAY_US);
  return true;
}

}  // namespace velm
