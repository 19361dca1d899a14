// The platform in use (the build's own backend, or one that a test installed), and what both
// backends share.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "platform/event.h"

namespace velm {

namespace {
std::atomic<Platform*> g_pTestPlatform{nullptr};
}

Platform& Sys() {
  Platform* pPlatform = g_pTestPlatform.load(std::memory_order_acquire);
  return pPlatform ? *pPlatform : NativePlatform();
}

bool Platform::WaitEvent(CEvent& event, uint32_t dwMs) { return event.Wait(dwMs); }

uint32_t Platform::Pause(uint32_t dwMicroseconds) {
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::microseconds(dwMicroseconds));
  const auto passed = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  if (passed < dwMicroseconds) return dwMicroseconds;
  return static_cast<uint32_t>(
      std::min<decltype(passed)>(passed, std::numeric_limits<uint32_t>::max()));
}

Platform* SetPlatformForTest(Platform* pPlatform) {
  return g_pTestPlatform.exchange(pPlatform, std::memory_order_acq_rel);
}

}  // namespace velm
