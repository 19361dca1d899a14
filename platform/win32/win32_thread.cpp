// Native threads of the Win32 backend, built so that unloading the module never leaves a thread
// running in code that is about to be unmapped, never waits for the loader lock on a thread that
// an unload waits for, and never ends a thread that may be inside the module or a library.
//
// Leaving: every thread of the module ends the same way. Its last act in the module is a call of
// SetEvent on its done event, made so that SetEvent returns straight into ExitThread, or, for a
// task thread, into FreeLibraryAndExitThread with its module reference (SignalAndLeave).
// Once the done event is set, no instruction of the module is left for the thread: the rest of
// its end is the system's, which inside DLL_PROCESS_DETACH waits for the loader lock until the
// module is gone. So the owner waits for the done event, never for the thread's handle, and no
// thread that has run is ever ended by force.
//
// References: a thread holds a reference to the module while DLL_PROCESS_DETACH could not deal
// with it, that is until it is in its body: before that it may be waiting for the loader lock in
// the system's thread start-up, where it could be neither waited for (the unload holds that lock)
// nor ended (ending a thread that waits for a critical section leaves the section unusable for
// every later try-enter). In its body it hands the reference to a fresh thread that starts right
// at FreeLibrary, so a host's FreeLibrary reaches DLL_PROCESS_DETACH, where the module stops its
// threads. References are taken without ever waiting for the loader lock (TakeModuleReference):
// an unload that holds the lock waits for the worker that makes threads, which must not wait for
// the unload.
//
// A task thread (one upload) spends its time in calls of the internet client, which may
// not be interruptible (Wine's cannot be interrupted at all). It makes them as outside calls
// (win32_outside_call.cpp), and once the module's stop is set the unload abandons one blocked in
// such a call (AbandonStalledThreads): the thread ends when its call returns, without running
// the module's code again.
//
// So no thread of the module is ever ended by force: a thread cancelled before its body leaves at
// once by itself, and DLL_PROCESS_DETACH only ever meets threads in their bodies, which it waits
// for or abandons.
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "platform/lock.h"
#include "platform/platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"

#if !defined(__i386__)
#error "SignalAndExitThread is written for 32-bit x86"
#endif

namespace velm::win32 {

namespace {

// Exit code of a body that let an exception out.
constexpr DWORD kBodyExceptionExitCode = 0xFFFFFFFFu;

std::atomic<HMODULE> g_hModuleInstance{nullptr};
// Id of the thread inside DLL_PROCESS_DETACH, 0 outside it.
std::atomic<DWORD> g_dwDetachThread{0};
std::atomic<bool> g_bProcessExit{false};

enum : int { kNotStarted = 0, kInBody = 1, kCancelled = 2 };

// How often the unload looks whether a stalled thread has reached a call it may abandon.
constexpr DWORD kAbandonPollMs = 10;

// Shared by the Thread object and the registry of threads; the last of them to release it
// deletes it. The thread itself only reads it, and only until it sets hDone.
struct ThreadControl {
  ThreadKind kind;
  ThreadBody body;
  void* pParam;
  HANDLE hThread = nullptr;
  DWORD dwId = 0;
  // Set by the thread as its last act in the module.
  HANDLE hDone = nullptr;
  // The module reference the thread holds (see the top of this file).
  HMODULE hModuleRef = nullptr;
  // A task thread's outside calls; it stays in the process heap once the unload
  // abandoned the thread.
  CallSlot* pSlot = nullptr;
  std::atomic<bool> bAbandoned{false};
  std::atomic<int> nState{kNotStarted};
  std::atomic<bool> bResumed{false};
  std::atomic<long> nRefs{1};

  ThreadControl(ThreadKind k, ThreadBody b, void* p) : kind(k), body(b), pParam(p) {}
  ThreadControl(const ThreadControl&) = delete;
  ThreadControl& operator=(const ThreadControl&) = delete;
  ~ThreadControl() {
    if (hThread) ::CloseHandle(hThread);
    if (hDone) ::CloseHandle(hDone);
    if (!bAbandoned.load()) DeleteCallSlot(pSlot);
  }
  void AddRef() { nRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool Done(DWORD dwMs) const { return ::WaitForSingleObject(hDone, dwMs) == WAIT_OBJECT_0; }
  // Cancels a thread that has not got to its body; true when it never will get there.
  bool Cancel() {
    int nExpected = kNotStarted;
    return nState.compare_exchange_strong(nExpected, kCancelled) || nExpected == kCancelled;
  }
};

// Every thread that has not yet been seen done, each holding a share of its block. Only owners
// take this lock, never the threads themselves.
CCriticalSection g_threadsLock;
std::vector<ThreadControl*>* g_pThreads = nullptr;

bool DetachInProgress() { return g_dwDetachThread.load(std::memory_order_acquire) != 0; }

// SetEvent(hEvent), returning into ExitThread(dwExitCode), or into FreeLibraryAndExitThread(
// hModuleRef, dwExitCode) when the thread holds a module reference: the thread's last instruction
// in the module is the jump into SetEvent. The frame built here is the one SetEvent's caller
// would have built, with the exit function as the return address, followed by the exit
// function's own frame (a return address it never uses, and its arguments).
[[noreturn]] void SignalAndLeave(HANDLE hEvent, HMODULE hModuleRef, DWORD dwExitCode) {
  void* const pfnSetEvent = reinterpret_cast<void*>(&::SetEvent);
  if (hModuleRef) {
    void* const pfnExit = reinterpret_cast<void*>(&::FreeLibraryAndExitThread);
    __asm__ volatile(
        "pushl %1\n\t"
        "pushl %2\n\t"
        "pushl $0\n\t"
        "pushl %0\n\t"
        "pushl %3\n\t"
        "jmp *%4"
        :
        : "r"(hEvent), "r"(dwExitCode), "r"(hModuleRef), "r"(pfnExit), "r"(pfnSetEvent)
        : "memory");
  } else {
    void* const pfnExit = reinterpret_cast<void*>(&::ExitThread);
    __asm__ volatile(
        "pushl %1\n\t"
        "pushl $0\n\t"
        "pushl %0\n\t"
        "pushl %2\n\t"
        "jmp *%3"
        :
        : "r"(hEvent), "r"(dwExitCode), "r"(pfnExit), "r"(pfnSetEvent)
        : "memory");
  }
  __builtin_unreachable();
}

// The loader lock, tried without waiting (ntdll's LdrLockLoaderLock). The functions are looked
// up when the module is loaded, since looking them up later would itself take the loader lock.
using PfnLockLoader = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using PfnUnlockLoader = LONG(NTAPI*)(ULONG, ULONG_PTR);
constexpr ULONG kLoaderLockTryOnly = 0x2;
constexpr ULONG kLoaderLockAcquired = 1;

struct LoaderLockFunctions {
  PfnLockLoader pfnLock = nullptr;
  PfnUnlockLoader pfnUnlock = nullptr;
  LoaderLockFunctions() {
    HMODULE hNtdll = ::GetModuleHandleA("ntdll.dll");
    if (!hNtdll) return;
    pfnLock = reinterpret_cast<PfnLockLoader>(
        reinterpret_cast<void (*)()>(::GetProcAddress(hNtdll, "LdrLockLoaderLock")));
    pfnUnlock = reinterpret_cast<PfnUnlockLoader>(
        reinterpret_cast<void (*)()>(::GetProcAddress(hNtdll, "LdrUnlockLoaderLock")));
  }
};
const LoaderLockFunctions g_loaderLock;

// Takes a reference to the module for a new thread, without waiting for the loader lock: only
// while this thread holds the lock can no unload begin, and then taking the reference does not
// wait. While another thread holds the lock (a thread starting or ending, a library loading), it
// tries again; once an unload has begun, or when the lock stays taken past the bound, it gives up
// and the thread is not made (the caller tries again later). Never waiting is what matters: the
// thread that unloads the module holds the lock and waits for the worker that makes threads.
constexpr ULONGLONG kLoaderLockBoundMs = 2000;
Status TakeModuleReference(HMODULE* phModule) {
  if (!g_loaderLock.pfnLock || !g_loaderLock.pfnUnlock) return Status(ERROR_PROC_NOT_FOUND);
  const ULONGLONG qwDeadline = ::GetTickCount64() + kLoaderLockBoundMs;
  for (;;) {
    if (DetachInProgress()) return Status(ERROR_DLL_INIT_FAILED);
    ULONG ulDisposition = 0;
    ULONG_PTR cookie = 0;
    if (g_loaderLock.pfnLock(kLoaderLockTryOnly, &ulDisposition, &cookie) == 0 &&
        ulDisposition == kLoaderLockAcquired) {
      const Status taken =
          StatusOf(::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                        reinterpret_cast<LPCSTR>(&g_loaderLock), phModule));
      g_loaderLock.pfnUnlock(0, cookie);
      return taken;
    }
    if (::GetTickCount64() >= qwDeadline) return Status(ERROR_BUSY);
    ::Sleep(1);
  }
}

// Gives back a module reference from a thread of the module. FreeLibrary here could unload the
// module on this very thread, so a fresh thread starting right at FreeLibrary does it, running
// nothing of ours. When not even that thread can be made, the reference is kept: the module then
// stays loaded until the process ends, which is safe.
void ReleaseModuleReference(HMODULE hModule) {
  const auto pfnFree =
      reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(&::FreeLibrary));
  if (HANDLE hThread = ::CreateThread(nullptr, 0, pfnFree, hModule, 0, nullptr)) {
    ::CloseHandle(hThread);
  }
}

DWORD RunBody(ThreadControl* pControl) {
  try {
    return pControl->body(pControl->pParam);
  } catch (...) {
    return kBodyExceptionExitCode;
  }
}

DWORD WINAPI ThreadStart(LPVOID pv) {
  ThreadControl* pControl = static_cast<ThreadControl*>(pv);
  const HANDLE hDone = pControl->hDone;
  DWORD dwExitCode = 0;
  int nExpected = kNotStarted;
  HMODULE hModuleRef = pControl->hModuleRef;
  if (pControl->nState.compare_exchange_strong(nExpected, kInBody)) {
    // In its body the thread sees the module's stop, so an unload may begin.
    ReleaseModuleReference(hModuleRef);
    hModuleRef = nullptr;
    SetCurrentCallSlot(pControl->pSlot);
    dwExitCode = RunBody(pControl);
    SetCurrentCallSlot(nullptr);
  }
  SignalAndLeave(hDone, hModuleRef, dwExitCode);
}

// Drops the registry's share of every thread that is done or was abandoned; the lock is held.
void ReapDoneLocked() {
  if (!g_pThreads) return;
  std::vector<ThreadControl*>& threads = *g_pThreads;
  for (size_t i = 0; i < threads.size();) {
    if (threads[i]->bAbandoned.load() || threads[i]->Done(0)) {
      threads[i]->Release();
      threads[i] = threads.back();
      threads.pop_back();
    } else {
      ++i;
    }
  }
}

bool Register(ThreadControl* pControl) {
  CSingleLock guard(g_threadsLock);
  try {
    if (!g_pThreads) g_pThreads = new std::vector<ThreadControl*>;
    ReapDoneLocked();
    g_pThreads->push_back(pControl);
  } catch (...) {
    return false;
  }
  pControl->AddRef();
  return true;
}

// The registered threads that are not done yet (of one kind, or all), each with a share the
// caller gives back.
std::vector<ThreadControl*> Snapshot(bool bTasksOnly) {
  std::vector<ThreadControl*> result;
  CSingleLock guard(g_threadsLock);
  ReapDoneLocked();
  if (!g_pThreads) return result;
  try {
    for (ThreadControl* pControl : *g_pThreads) {
      if (bTasksOnly && pControl->kind != ThreadKind::Task) continue;
      result.push_back(pControl);
      pControl->AddRef();
    }
  } catch (...) {
    for (ThreadControl* pControl : result) pControl->Release();
    result.clear();
  }
  return result;
}

class Win32Thread final : public Thread {
 public:
  explicit Win32Thread(ThreadControl* pControl) : m_pControl(pControl) {}
  ~Win32Thread() override {
    // A thread nobody resumed is cancelled: it leaves as soon as it runs.
    if (!m_pControl->bResumed.load()) {
      m_pControl->Cancel();
      static_cast<void>(Resume());
    }
    m_pControl->Release();
  }
  Win32Thread(const Win32Thread&) = delete;
  Win32Thread& operator=(const Win32Thread&) = delete;

  Status SetPriority(int nPriority) override {
    return StatusOf(::SetThreadPriority(m_pControl->hThread, nPriority));
  }
  Result<uint32_t> Resume() override {
    m_pControl->bResumed.store(true);
    const DWORD dwPrevious = ::ResumeThread(m_pControl->hThread);
    if (dwPrevious == static_cast<DWORD>(-1)) return LastErrorStatus();
    return dwPrevious;
  }
  uint32_t Id() override { return m_pControl->dwId; }
  bool StopWait(uint32_t dwMs) override {
    if (m_pControl->kind != ThreadKind::Worker) return false;
    if (m_pControl->Done(0)) return true;
    if (m_pControl->Cancel()) {
      // Never in its body, and now it never will be: it leaves by itself as soon as it runs,
      // holding the module until then. (It may be waiting for a loader lock that the caller
      // holds, so it is not waited for.)
      if (!m_pControl->bResumed.load()) static_cast<void>(Resume());
      return true;
    }
    return m_pControl->Done(dwMs);
  }

 private:
  ThreadControl* m_pControl;
};

}  // namespace

void SetModuleInstance(HMODULE hModule) { g_hModuleInstance.store(hModule); }
HMODULE ModuleInstance() { return g_hModuleInstance.load(); }

void BeginLoaderDetach(bool bProcessExit) {
  g_bProcessExit.store(bProcessExit, std::memory_order_release);
  g_dwDetachThread.store(::GetCurrentThreadId(), std::memory_order_release);
}

void EndLoaderDetach() { g_dwDetachThread.store(0, std::memory_order_release); }

bool InLoaderDetach() {
  return g_dwDetachThread.load(std::memory_order_acquire) == ::GetCurrentThreadId();
}

bool ProcessExiting() { return g_bProcessExit.load(std::memory_order_acquire); }

bool ModuleUnloading() { return DetachInProgress(); }

uint32_t AbandonStalledThreads() {
  if (!InLoaderDetach() || ProcessExiting()) return 0;
  // Each thread either ends or reaches a call that may be abandoned: between its calls it runs
  // for moments only, and a call that may not be abandoned (a rename) ends by its own bound. All
  // are looked at in turn, so that one waited for holds up none of the others.
  const std::vector<ThreadControl*> threads = Snapshot(true);
  uint32_t nAbandoned = 0;
  for (bool bWaiting = true; bWaiting;) {
    bWaiting = false;
    for (ThreadControl* pControl : threads) {
      if (pControl->bAbandoned.load() || pControl->Done(0)) continue;
      if (AbandonCall(pControl->pSlot)) {
        pControl->bAbandoned.store(true);
        ++nAbandoned;
      } else {
        bWaiting = true;
      }
    }
    if (bWaiting) ::Sleep(kAbandonPollMs);
  }
  for (ThreadControl* pControl : threads) pControl->Release();
  return nAbandoned;
}

void FinishThreadsAtUnload() {
  // At process exit the system has ended every other thread already.
  if (ProcessExiting()) return;
  // Only threads in their bodies can be left here (every other one holds the module). One that
  // the module's own bounded wait gave up on is waited for, unless it was abandoned: unmapping
  // the module under it would crash the host.
  for (ThreadControl* pControl : Snapshot(false)) {
    if (!pControl->bAbandoned.load()) pControl->Done(INFINITE);
    pControl->Release();
  }
  CSingleLock guard(g_threadsLock);
  ReapDoneLocked();
}

Result<std::unique_ptr<Thread>> CreateNativeThread(ThreadKind kind, ThreadBody body, void* pParam,
                                                   bool bSuspended) {
  // Nothing starts while the module is being unloaded.
  if (DetachInProgress()) return Status(ERROR_DLL_INIT_FAILED);
  auto* pControl = new (std::nothrow) ThreadControl(kind, body, pParam);
  if (!pControl) return Status(ERROR_NOT_ENOUGH_MEMORY);
  std::unique_ptr<Win32Thread> pThread(new (std::nothrow) Win32Thread(pControl));
  if (!pThread) {
    pControl->Release();
    return Status(ERROR_NOT_ENOUGH_MEMORY);
  }
  pControl->hDone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!pControl->hDone) return LastErrorStatus();
  if (kind == ThreadKind::Task) {
    pControl->pSlot = NewCallSlot();
    if (!pControl->pSlot) return Status(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (const Status taken = TakeModuleReference(&pControl->hModuleRef); taken.Failed()) {
    return taken;
  }
  // Always created suspended, so that it is registered before it can run.
  DWORD dwId = 0;
  pControl->hThread = ::CreateThread(nullptr, 0, &ThreadStart, pControl, CREATE_SUSPENDED, &dwId);
  if (!pControl->hThread) {
    const Status created = LastErrorStatus();
    if (pControl->hModuleRef) ReleaseModuleReference(pControl->hModuleRef);
    return created;
  }
  pControl->dwId = dwId;
  if (!Register(pControl)) {
    // It has run nothing; cancelled, it leaves at once. It may still read its block
    // after this returns, so the block is left to it (memory ran out: it is a few bytes).
    pControl->AddRef();
    pControl->Cancel();
    static_cast<void>(pThread->Resume());
    return Status(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!bSuspended) static_cast<void>(pThread->Resume());
  return std::unique_ptr<Thread>(std::move(pThread));
}

bool WaitTaskThreads(uint32_t dwMs) {
  // At process exit the system has ended them all.
  if (ProcessExiting()) return true;
  const ULONGLONG qwDeadline = ::GetTickCount64() + dwMs;
  bool bAllDone = true;
  for (ThreadControl* pControl : Snapshot(true)) {
    const ULONGLONG qwNow = ::GetTickCount64();
    const DWORD dwLeft = qwNow < qwDeadline ? static_cast<DWORD>(qwDeadline - qwNow) : 0;
    if (!pControl->Done(dwLeft)) bAllDone = false;
    pControl->Release();
  }
  return bAllDone;
}

uint32_t TaskThreadCount() {
  const std::vector<ThreadControl*> threads = Snapshot(true);
  for (ThreadControl* pControl : threads) pControl->Release();
  return static_cast<uint32_t>(threads.size());
}

}  // namespace velm::win32
