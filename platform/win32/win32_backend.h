// What the Win32 backend's files share with each other and with the DLL entry (dllmain.cpp):
// the module handle, the state of DLL_PROCESS_DETACH, threads and the WinInet client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"

namespace velm::win32 {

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

// Called by DllMain after the module's unload hook: waits, however long it takes, until every
// thread of the module has left its code, so that none runs when the code is unmapped.
void FinishThreadsAtUnload();

// Threads (win32_thread.cpp).
std::unique_ptr<Thread> CreateNativeThread(ThreadKind kind, ThreadBody body, void* pParam,
                                           bool bSuspended);
bool WaitSelfEndingThreads(uint32_t dwMs);
// Self-ending threads that have not yet left the module's code.
uint32_t SelfEndingThreadCount();

// FTP over WinInet (win32_ftp.cpp).
std::unique_ptr<InternetSession> OpenWinInetSession();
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
