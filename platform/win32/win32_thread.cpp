// Native threads of the Win32 backend, built so that unloading the module can never leave a thread
// running in code that is about to be unmapped, and never waits for a thread under the loader lock.
//
// Worker threads (stopped by the module at unload, inside DLL_PROCESS_DETACH):
//   A new worker holds a reference to the module until it is in its body: its start-up in the
//   system waits for the loader lock, and an unload must never begin while a thread is there,
//   since such a thread can be neither waited for nor safely ended under that lock. Once in its
//   body the worker gives the reference back through a fresh thread that starts at FreeLibrary
//   (see ReleaseModuleReference); a worker given up before its body leaves at once through
//   FreeLibraryAndExitThread.
//   When the body returns, the thread's last act is one kernel call, SignalObjectAndWait on
//   (body-done event, an event nobody signals). It tells the owner that the body is over and parks
//   the thread inside the system in the same step, so there is no instruction of the module left
//   for it to run and it holds no lock. StopWait waits (bounded) for the body-done event, then
//   ends the parked thread with TerminateThread and waits for its handle. A terminated thread runs
//   no DLL_THREAD_DETACH, so that wait needs no loader lock. A worker is never terminated while its
//   body may hold a lock, except as the last resort described at StopWorker.
// Self-ending threads (one upload each):
//   The creator takes a reference to the module (GetModuleHandleExA) before the thread exists and
//   the thread leaves through FreeLibraryAndExitThread. While one runs, the host's FreeLibrary
//   cannot unmap the module, so DLL_PROCESS_DETACH never meets a running self-ending thread; the
//   thread whose exit drops the last reference runs the detach itself, in the system's code.
//   So a host's FreeLibrary while uploads run only drops the host's reference: the module stays
//   loaded, and working, until the last running upload has ended.
// The one hazard left is a worker that is taking such a reference while another thread runs
//   DLL_PROCESS_DETACH: it waits for the loader lock and would never come back to stop. The
//   creator marks the call (a "loader call"), and StopWait, running on the thread that holds the
//   loader lock, knows that such a thread cannot get past the lock and holds nothing, and ends it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"

namespace velm::win32 {

namespace {

// How long a terminated thread may take to be gone.
constexpr DWORD kEndWaitMs = 5000;
// Exit code of a body that let an exception out.
constexpr DWORD kBodyExceptionExitCode = 0xFFFFFFFFu;

std::atomic<HMODULE> g_hModuleInstance{nullptr};
// Id of the thread inside DLL_PROCESS_DETACH, 0 outside it.
std::atomic<DWORD> g_dwDetachThread{0};
std::atomic<bool> g_bProcessExit{false};

enum : int { kNotStarted = 0, kInBody = 1, kBodyReturned = 2, kAbandoned = 3 };

// Shared by the Thread object, the thread itself and (for workers) the registry of workers; the
// last of them to let go deletes it.
struct ThreadControl {
  ThreadKind kind;
  ThreadBody body;
  void* pParam;
  HANDLE hThread = nullptr;
  DWORD dwId = 0;
  // Worker threads: set by the thread as it parks / never set.
  HANDLE hBodyDone = nullptr;
  HANDLE hPark = nullptr;
  // Self-ending threads: the module reference the thread gives back as it leaves. Workers: the
  // one held until the thread is in its body.
  HMODULE hModuleRef = nullptr;
  std::atomic<int> nState{kNotStarted};
  // Loader calls the thread is making for the module (taking a module reference).
  std::atomic<int> nLoaderCalls{0};
  // false while the thread was created suspended and nobody resumed it: it has run nothing.
  std::atomic<bool> bResumed{false};
  // The thread was ended by StopWait or at unload.
  std::atomic<bool> bEnded{false};
  std::atomic<long> nRefs{1};

  ThreadControl(ThreadKind k, ThreadBody b, void* p) : kind(k), body(b), pParam(p) {}
  ThreadControl(const ThreadControl&) = delete;
  ThreadControl& operator=(const ThreadControl&) = delete;
  ~ThreadControl() {
    if (hThread) ::CloseHandle(hThread);
    if (hBodyDone) ::CloseHandle(hBodyDone);
    if (hPark) ::CloseHandle(hPark);
  }
  void AddRef() { nRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// The worker running on the calling thread, so that a loader call can be marked on it. A TLS slot
// rather than a lookup under a lock: a worker may be ended inside a loader call, and it must not
// hold any lock of ours there.
class CurrentWorkerSlot {
 public:
  CurrentWorkerSlot() : m_dwIndex(::TlsAlloc()) {}
  ~CurrentWorkerSlot() {
    if (m_dwIndex != TLS_OUT_OF_INDEXES) ::TlsFree(m_dwIndex);
  }
  CurrentWorkerSlot(const CurrentWorkerSlot&) = delete;
  CurrentWorkerSlot& operator=(const CurrentWorkerSlot&) = delete;
  void Set(ThreadControl* pControl) {
    if (m_dwIndex != TLS_OUT_OF_INDEXES) ::TlsSetValue(m_dwIndex, pControl);
  }
  ThreadControl* Get() const {
    return m_dwIndex != TLS_OUT_OF_INDEXES ? static_cast<ThreadControl*>(::TlsGetValue(m_dwIndex))
                                           : nullptr;
  }

 private:
  DWORD m_dwIndex;
};
CurrentWorkerSlot g_currentWorker;

// Every worker not yet ended, each holding a reference; read at unload to end the ones the module
// left running. Only owners take this lock, never the workers themselves.
std::mutex g_workersLock;
std::vector<ThreadControl*> g_workers;

// Running self-ending threads.
std::mutex g_selfEndingLock;
std::condition_variable g_selfEndingDone;
uint32_t g_nSelfEnding = 0;

// Module references held in reserve: one that could not be given back safely is used for the
// next self-ending thread.
std::atomic<long> g_nSpareRefs{0};
std::atomic<HMODULE> g_hRefModule{nullptr};

bool DetachInProgress() { return g_dwDetachThread.load(std::memory_order_acquire) != 0; }

DWORD RunBody(ThreadControl* pControl) {
  try {
    return pControl->body(pControl->pParam);
  } catch (...) {
    return kBodyExceptionExitCode;
  }
}

void ReleaseModuleReference(HMODULE hModule);
void UnregisterWorker(ThreadControl* pControl);

DWORD WINAPI WorkerStart(LPVOID pv) {
  ThreadControl* pControl = static_cast<ThreadControl*>(pv);
  const HMODULE hStartRef = pControl->hModuleRef;
  int nExpected = kNotStarted;
  if (!pControl->nState.compare_exchange_strong(nExpected, kInBody)) {
    // StopWait gave this worker up before it got here: it runs nothing, gives back its share and
    // the module reference, and ends inside the system. The owner waits for the thread's end.
    // It leaves the list of workers first: should its reference be the last, the unload runs on
    // this very thread and must not find it there.
    if (!pControl->bEnded.exchange(true)) UnregisterWorker(pControl);
    pControl->Release();
    ::FreeLibraryAndExitThread(hStartRef, 0);
  }
  // In the body the module's stop signal reaches the thread, so an unload may begin.
  ReleaseModuleReference(hStartRef);
  g_currentWorker.Set(pControl);
  RunBody(pControl);
  g_currentWorker.Set(nullptr);
  pControl->nState.store(kBodyReturned, std::memory_order_release);
  const HANDLE hBodyDone = pControl->hBodyDone;
  const HANDLE hPark = pControl->hPark;
  // One kernel call: the owner learns that the body is over only once this thread is parked in
  // the system, so ending it and unmapping the module cannot race with any code of ours.
  ::SignalObjectAndWait(hBodyDone, hPark, INFINITE, FALSE);
  // Only if the kernel refused the call (it does not with valid handles): park by hand.
  ::SetEvent(hBodyDone);
  for (;;) ::Sleep(INFINITE);
}

void NoteSelfEndingStarted() {
  std::lock_guard<std::mutex> guard(g_selfEndingLock);
  ++g_nSelfEnding;
}

void NoteSelfEndingEnded() {
  {
    std::lock_guard<std::mutex> guard(g_selfEndingLock);
    if (g_nSelfEnding > 0) --g_nSelfEnding;
  }
  g_selfEndingDone.notify_all();
}

DWORD WINAPI SelfEndingStart(LPVOID pv) {
  ThreadControl* pControl = static_cast<ThreadControl*>(pv);
  pControl->nState.store(kInBody, std::memory_order_release);
  const DWORD dwExitCode = RunBody(pControl);
  const HMODULE hModuleRef = pControl->hModuleRef;
  pControl->Release();
  NoteSelfEndingEnded();
  // Gives the module back and ends the thread inside the system: if this was the last reference,
  // the module is unloaded here and nothing of it runs afterwards.
  ::FreeLibraryAndExitThread(hModuleRef, dwExitCode);
}

// Takes a reference to the module for a new thread.
bool TakeModuleReference(HMODULE* phModule) {
  if (DetachInProgress()) {
    ::SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  for (long n = g_nSpareRefs.load(); n > 0;) {
    if (g_nSpareRefs.compare_exchange_weak(n, n - 1)) {
      *phModule = g_hRefModule.load();
      return true;
    }
  }
  // Marked, so that a detach that holds the loader lock meanwhile can end this thread here.
  ThreadControl* pSelf = g_currentWorker.Get();
  if (pSelf) pSelf->nLoaderCalls.fetch_add(1, std::memory_order_acq_rel);
  HMODULE hModule = nullptr;
  const BOOL bOk = ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                        reinterpret_cast<LPCSTR>(&g_nSpareRefs), &hModule);
  const DWORD dwErr = ::GetLastError();
  if (pSelf) pSelf->nLoaderCalls.fetch_sub(1, std::memory_order_acq_rel);
  if (!bOk) {
    ::SetLastError(dwErr);
    return false;
  }
  g_hRefModule.store(hModule);
  if (DetachInProgress()) {
    // The module is going away: the reference is kept, never used for a thread.
    g_nSpareRefs.fetch_add(1);
    ::SetLastError(ERROR_DLL_INIT_FAILED);
    return false;
  }
  *phModule = hModule;
  return true;
}

// Gives back a module reference from any thread. FreeLibrary here could unload the module on
// the calling thread, which may be a worker that the unload then waits for; so a fresh thread
// starting right at FreeLibrary does it, running nothing of ours afterwards. When no thread can
// be made, the reference waits for the next self-ending thread.
void ReleaseModuleReference(HMODULE hModule) {
  const auto pfnFree =
      reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(&::FreeLibrary));
  HANDLE hThread = ::CreateThread(nullptr, 0, pfnFree, hModule, 0, nullptr);
  if (hThread) {
    ::CloseHandle(hThread);
  } else {
    g_hRefModule.store(hModule);
    g_nSpareRefs.fetch_add(1);
  }
}

void RegisterWorker(ThreadControl* pControl) {
  std::lock_guard<std::mutex> guard(g_workersLock);
  g_workers.push_back(pControl);
  pControl->AddRef();
}

void UnregisterWorker(ThreadControl* pControl) {
  {
    std::lock_guard<std::mutex> guard(g_workersLock);
    for (auto it = g_workers.begin(); it != g_workers.end(); ++it) {
      if (*it == pControl) {
        g_workers.erase(it);
        break;
      }
    }
  }
  pControl->Release();
}

// Ends a worker that runs none of the module's code any more (or, at the last resort, one that
// does) and lets go of the thread's own share of the control block once the thread is gone. A
// worker that never ran still holds its module reference, which is given back for it.
void EndWorker(ThreadControl* pControl, bool bNeverRan = false) {
  if (pControl->bEnded.exchange(true)) return;
  const HMODULE hStartRef = pControl->hModuleRef;
  ::TerminateThread(pControl->hThread, 0);
  const bool bGone = ::WaitForSingleObject(pControl->hThread, kEndWaitMs) == WAIT_OBJECT_0;
  UnregisterWorker(pControl);
  // A thread that is not provably gone may still read its block: keep it rather than free it.
  if (bGone) pControl->Release();
  if (bGone && bNeverRan) ReleaseModuleReference(hStartRef);
}

// A worker given up before its body leaves by itself (WorkerStart); true once it has.
bool AbandonedWorkerGone(ThreadControl* pControl, uint32_t dwMs) {
  // Inside DLL_PROCESS_DETACH it cannot be starting at all, since it holds the module; should it
  // be (a detach that the system forces), it waits for the loader lock that this thread holds
  // and leaves once it is free, running nothing of ours.
  if (!InLoaderDetach() && ::WaitForSingleObject(pControl->hThread, dwMs) != WAIT_OBJECT_0) {
    return false;
  }
  if (!pControl->bEnded.exchange(true)) UnregisterWorker(pControl);
  return true;
}

// StopWait of a worker. true when the thread has left the module's code for good: its body
// returned, it never got to its body, or it was waiting at the loader lock that this thread holds.
bool StopWorker(ThreadControl* pControl, uint32_t dwMs) {
  if (pControl->kind != ThreadKind::Worker) return false;
  if (pControl->bEnded.load()) return true;
  // The process is ending: the system has ended every other thread already.
  if (ProcessExiting()) return true;
  // Never resumed: it has run nothing at all.
  if (!pControl->bResumed.load()) {
    EndWorker(pControl, true);
    return true;
  }
  // Not in its body yet: it never will be. It may be in the system's thread start-up, which is
  // no place to end a thread, so it is left to leave by itself.
  int nExpected = kNotStarted;
  pControl->nState.compare_exchange_strong(nExpected, kAbandoned);
  if (pControl->nState.load() == kAbandoned) return AbandonedWorkerGone(pControl, dwMs);
  if (::WaitForSingleObject(pControl->hBodyDone, dwMs) == WAIT_OBJECT_0) {
    EndWorker(pControl);
    return true;
  }
  // Outside an unload the thread goes on; the caller may ask again.
  if (!InLoaderDetach()) return false;
  // Inside DLL_PROCESS_DETACH the module is unmapped as soon as we return. A thread that waits at
  // the loader lock we hold (a marked loader call) holds nothing and runs no more of our code:
  // ending it is clean. Any other thread would crash the host the moment it ran on in unmapped
  // code, so it is ended as well, as the lesser harm, and the caller learns it.
  const bool bClean = pControl->nLoaderCalls.load() > 0;
  EndWorker(pControl);
  return bClean;
}

class Win32Thread final : public Thread {
 public:
  explicit Win32Thread(ThreadControl* pControl) : m_pControl(pControl) {}
  ~Win32Thread() override {
    if (m_pControl->kind == ThreadKind::SelfEnding && !m_pControl->bResumed.load() &&
        m_pControl->hThread)
      DiscardUnstartedSelfEnding();
    m_pControl->Release();
  }
  Win32Thread(const Win32Thread&) = delete;
  Win32Thread& operator=(const Win32Thread&) = delete;

  bool SetPriority(int nPriority) override {
    return ::SetThreadPriority(m_pControl->hThread, nPriority) != FALSE;
  }
  uint32_t Resume() override {
    // Marked first: from here on the thread may run, and StopWait must not take it for unstarted.
    m_pControl->bResumed.store(true);
    return ::ResumeThread(m_pControl->hThread);
  }
  uint32_t Id() override { return m_pControl->dwId; }
  bool StopWait(uint32_t dwMs) override { return StopWorker(m_pControl, dwMs); }

  ThreadControl* Control() { return m_pControl; }

 private:
  // A self-ending thread that was never resumed holds a module reference and would pin the module
  // for good; it has run nothing, so it is ended and its reference given back.
  void DiscardUnstartedSelfEnding() {
    ::TerminateThread(m_pControl->hThread, 0);
    if (::WaitForSingleObject(m_pControl->hThread, kEndWaitMs) != WAIT_OBJECT_0) return;
    const HMODULE hModuleRef = m_pControl->hModuleRef;
    m_pControl->Release();  // the thread's share
    NoteSelfEndingEnded();
    ReleaseModuleReference(hModuleRef);
  }

  ThreadControl* m_pControl;
};

// The control block and Thread object of a new thread, with the module reference that every
// thread holds at its start; nullptr, with the last error set, when any of them cannot be had.
std::unique_ptr<Win32Thread> NewThreadObject(ThreadKind kind, ThreadBody body, void* pParam) {
  auto* pControl = new (std::nothrow) ThreadControl(kind, body, pParam);
  if (!pControl) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::unique_ptr<Win32Thread> pThread(new (std::nothrow) Win32Thread(pControl));
  if (!pThread) {
    pControl->Release();
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!TakeModuleReference(&pControl->hModuleRef)) return nullptr;
  return pThread;
}

std::unique_ptr<Thread> CreateWorker(ThreadBody body, void* pParam, bool bSuspended) {
  std::unique_ptr<Win32Thread> pThread = NewThreadObject(ThreadKind::Worker, body, pParam);
  if (!pThread) return nullptr;
  ThreadControl* pControl = pThread->Control();
  const HMODULE hStartRef = pControl->hModuleRef;
  pControl->hBodyDone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  pControl->hPark = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!pControl->hBodyDone || !pControl->hPark) {
    ReleaseModuleReference(hStartRef);
    return nullptr;
  }
  RegisterWorker(pControl);
  pControl->bResumed.store(!bSuspended);
  pControl->AddRef();  // the thread's share
  DWORD dwId = 0;
  HANDLE hThread =
      ::CreateThread(nullptr, 0, &WorkerStart, pControl, bSuspended ? CREATE_SUSPENDED : 0, &dwId);
  if (!hThread) {
    const DWORD dwErr = ::GetLastError();
    pControl->Release();
    pControl->bEnded.store(true);
    UnregisterWorker(pControl);
    ReleaseModuleReference(hStartRef);
    ::SetLastError(dwErr);
    return nullptr;
  }
  pControl->hThread = hThread;
  pControl->dwId = dwId;
  return pThread;
}

std::unique_ptr<Thread> CreateSelfEnding(ThreadBody body, void* pParam, bool bSuspended) {
  std::unique_ptr<Win32Thread> pThread = NewThreadObject(ThreadKind::SelfEnding, body, pParam);
  if (!pThread) return nullptr;
  ThreadControl* pControl = pThread->Control();
  const HMODULE hModuleRef = pControl->hModuleRef;
  pControl->bResumed.store(!bSuspended);
  pControl->AddRef();  // the thread's share
  NoteSelfEndingStarted();
  DWORD dwId = 0;
  HANDLE hThread = ::CreateThread(nullptr, 0, &SelfEndingStart, pControl,
                                  bSuspended ? CREATE_SUSPENDED : 0, &dwId);
  if (!hThread) {
    const DWORD dwErr = ::GetLastError();
    pControl->Release();
    NoteSelfEndingEnded();
    ReleaseModuleReference(hModuleRef);
    ::SetLastError(dwErr);
    return nullptr;
  }
  pControl->hThread = hThread;
  pControl->dwId = dwId;
  return pThread;
}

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

void ReapWorkerThreads() {
  if (ProcessExiting()) return;
  std::vector<ThreadControl*> workers;
  {
    std::lock_guard<std::mutex> guard(g_workersLock);
    try {
      workers = g_workers;
    } catch (...) {
      return;
    }
    for (ThreadControl* pControl : workers) pControl->AddRef();
  }
  for (ThreadControl* pControl : workers) {
    EndWorker(pControl);
    pControl->Release();
  }
}

std::unique_ptr<Thread> CreateNativeThread(ThreadKind kind, ThreadBody body, void* pParam,
                                           bool bSuspended) {
  // Nothing starts while the module is being unloaded.
  if (DetachInProgress()) {
    ::SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return kind == ThreadKind::Worker ? CreateWorker(body, pParam, bSuspended)
                                    : CreateSelfEnding(body, pParam, bSuspended);
}

bool WaitSelfEndingThreads(uint32_t dwMs) {
  // A self-ending thread holds a module reference until it has left our code, so inside
  // DLL_PROCESS_DETACH none runs and this returns at once; at process exit the system has ended
  // them all.
  if (ProcessExiting()) return true;
  std::unique_lock<std::mutex> lock(g_selfEndingLock);
  return g_selfEndingDone.wait_for(lock, std::chrono::milliseconds(dwMs),
                                   [] { return g_nSelfEnding == 0; });
}

uint32_t SelfEndingThreadCount() {
  std::lock_guard<std::mutex> guard(g_selfEndingLock);
  return g_nSelfEnding;
}

}  // namespace velm::win32
