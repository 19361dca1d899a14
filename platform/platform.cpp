// The platform in use: the build's own backend, or one that a test installed.
#include "platform/platform.h"

#include <atomic>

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

void SetPlatformForTest(Platform* pPlatform) {
  g_pTestPlatform.store(pPlatform, std::memory_order_release);
}

}  // namespace velm
