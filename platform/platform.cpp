// The platform in use (the build's own backend, or one that a test installed), and what both
// backends share.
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

CrLfText::CrLfText(const char* pText, size_t n) {
  if (2 * n > sizeof(m_szLocal)) {
    m_strHeap.resize(2 * n);
    m_pOut = m_strHeap.data();
  }
  for (size_t i = 0; i < n; ++i) {
    if (pText[i] == '\n') m_pOut[m_nOut++] = '\r';
    m_pOut[m_nOut++] = pText[i];
  }
}

bool Platform::WaitEvent(CEvent& event, uint32_t dwMs) { return event.Wait(dwMs); }

Platform* SetPlatformForTest(Platform* pPlatform) {
  return g_pTestPlatform.exchange(pPlatform, std::memory_order_acq_rel);
}

}  // namespace velm
