// CEvent over a Win32 manual-reset event.
//
// Not std::condition_variable: under mingw-w64 a timed wait of the threads library resolves
// system functions through the loader while the waiter still holds the event's mutex. A worker
// starting such a wait while the host unloads the module then waits for the loader lock with the
// mutex held, and the unloading thread, which holds the loader lock, waits for the mutex to set
// the stop event: neither ever returns. Setting a kernel event needs no lock.
#include "platform/event.h"
#include "platform/win32/win32_api.h"

namespace velm {

CEvent::CEvent() : m_hEvent(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CEvent::~CEvent() {
  if (m_hEvent) ::CloseHandle(m_hEvent);
}

void CEvent::Set() {
  m_bSet.store(true, std::memory_order_release);
  if (m_hEvent) ::SetEvent(m_hEvent);
}

void CEvent::Reset() {
  if (m_hEvent) ::ResetEvent(m_hEvent);
  m_bSet.store(false, std::memory_order_release);
}

bool CEvent::Wait(uint32_t dwMs) {
  if (IsSet()) return true;
  if (!m_hEvent) {
    // Without its kernel object the event can only be polled.
    constexpr uint32_t kPollMs = 10;
    for (uint32_t nWaited = 0; nWaited < dwMs && !IsSet(); nWaited += kPollMs) ::Sleep(kPollMs);
    return IsSet();
  }
  return ::WaitForSingleObject(m_hEvent, dwMs) == WAIT_OBJECT_0 || IsSet();
}

}  // namespace velm
