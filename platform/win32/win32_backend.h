// What the Win32 backend's files share with each other and with the DLL entry (dllmain.cpp):
// the module handle, the state of DLL_PROCESS_DETACH, threads and the WinInet client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"

namespace velm::win32 {

// The outcome of a Win32 call that failed: its last error. A call that failed without setting
// one is ERROR_GEN_FAILURE, so that a failure never reads as success.
inline Status LastErrorStatus() {
  const DWORD dwErr = ::GetLastError();
  return Status(dwErr != ERROR_SUCCESS ? dwErr : ERROR_GEN_FAILURE);
}
// The outcome of a Win32 call that returns a BOOL.
inline Status StatusOf(BOOL bOk) { return bOk ? Status() : LastErrorStatus(); }

// The module's own handle, as DllMain received it (null when the backend is linked into a
// program).
void SetModuleInstance(HMODULE hModule);
HMODULE ModuleInstance();

// DllMain brackets the module's unload with these. While the bracket is open, the thread that
// opened it holds the loader lock, and with bProcessExit every other thread is gone already.
void BeginLoaderDetach(bool bProcessExit);
void EndLoaderDetach();
// true on the thread that runs DLL_PROCESS_DETACH, inside the bracket.
bool InLoaderDetach();
// true once the process has begun to end.
bool ProcessExiting();
// true while DLL_PROCESS_DETACH runs, on any thread.
bool ModuleUnloading();

// Called by DllMain after the module's unload hook: waits, however long it takes, until every
// thread of the module has left its code, so that none runs when the code is unmapped.
void FinishThreadsAtUnload();

// Threads (win32_thread.cpp).
Result<std::unique_ptr<Thread>> CreateNativeThread(ThreadKind kind, ThreadBody body, void* pParam,
                                                   bool bSuspended);
bool WaitTaskThreads(uint32_t dwMs);
// Inside DLL_PROCESS_DETACH: abandons every task thread blocked in an outside call that may be
// abandoned, and waits for the others to end; the number abandoned. 0 anywhere else.
uint32_t AbandonStalledThreads();
// Task threads that have not yet left the module's code.
uint32_t TaskThreadCount();

// Calls of system DLLs that may block for a long time (win32_outside_call.cpp). Each returns
// into a stub outside the module's image, so that the module's unload can abandon a call that
// does not return in time rather than wait for it or unmap the code it would return into.
struct CallSlot;
// A slot for one thread the module makes, in the process heap; SetCurrentCallSlot gives it to
// the calling thread (nullptr clears it).
CallSlot* NewCallSlot();
void DeleteCallSlot(CallSlot* pSlot);
void SetCurrentCallSlot(CallSlot* pSlot);
CallSlot* CurrentCallSlot();
// Abandons the call running in the slot, when it may be abandoned: true when the slot's thread
// will never run the module's code again (it ends when the call returns). Once one call was
// abandoned, the stub's memory stays for the life of the process.
bool AbandonCall(CallSlot* pSlot);
bool CallAbandoned(const CallSlot* pSlot);

struct OutsideCall {
  // false for a call whose outcome must be known (a rename the server may have done).
  bool bMayBeAbandoned = true;
  // Closed by the thread once a call that was abandoned has returned: the session it belongs to.
  HINTERNET hSession = nullptr;
};
DWORD CallOutsideRaw(const OutsideCall& call, const void* pfn, const DWORD* pArgs, size_t nArgs);

template <typename T>
DWORD OutsideWord(T value) {
  static_assert(sizeof(T) <= sizeof(DWORD));
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(value));
  } else {
    return static_cast<DWORD>(value);
  }
}

// pfn(args...) through the stub; pfn is a system DLL's own function, never a forwarder of the
// module (the call must return outside the module).
template <typename R, typename... Params, typename... Args>
R CallOutside(const OutsideCall& call, R(WINAPI* pfn)(Params...), Args... args) {
  static_assert(sizeof...(Params) == sizeof...(Args) && sizeof(R) <= sizeof(DWORD));
  const DWORD words[sizeof...(Args) + 1] = {OutsideWord(static_cast<Params>(args))..., 0};
  const DWORD dwResult =
      CallOutsideRaw(call, reinterpret_cast<const void*>(pfn), words, sizeof...(Args));
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(static_cast<uintptr_t>(dwResult));
  } else {
    return static_cast<R>(dwResult);
  }
}

// FTP over WinInet (win32_ftp.cpp).
Result<std::unique_ptr<InternetSession>> OpenWinInetSession();
// Points where a test can step into the bounded WinInet calls: afterCall runs on the calling
// thread once a call (named by its WinInet function) has returned and before its outcome is
// taken; onAbort on the watchdog's
// thread each time it has acted on a call; tickCount, when set, is the clock of the bounds in
// place of GetTickCount. nullptr removes them.
struct FtpHooksForTest {
  std::function<void(const char* pszCall)> afterCall;
  std::function<void()> onAbort;
  std::function<uint32_t()> tickCount;
};
void SetFtpHooksForTest(const FtpHooksForTest* pHooks);

}  // namespace velm::win32
