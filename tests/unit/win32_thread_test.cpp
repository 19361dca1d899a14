// What the Win32 backend's threads add to the platform's thread contract: the priority a thread
// runs at, a body that throws, task threads counted, threads that end by themselves with
// their exit codes, starts and stops while another thread holds the loader lock, as an unload
// does, and outside calls: what they return, and an unload that abandons a thread blocked in one.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"
#include "platform/win32/win32_libraries.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr DWORD kBoundMs = 10000;

// A manual-reset Win32 event.
class Event {
 public:
  Event() : m_h(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { ::CloseHandle(m_h); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set() { ::SetEvent(m_h); }
  bool Wait(DWORD dwMs) { return ::WaitForSingleObject(m_h, dwMs) == WAIT_OBJECT_0; }
  HANDLE Handle() const { return m_h; }

 private:
  HANDLE m_h;
};

// true once the thread with this id no longer runs.
bool ThreadGone(DWORD dwId) {
  HANDLE h = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, dwId);
  if (!h) return true;
  const bool bGone = ::WaitForSingleObject(h, kBoundMs) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return bGone;
}

struct WorkerState {
  Event started;
  Event stop;
  std::atomic<DWORD> dwSeenId{0};
  std::atomic<int> nPriority{-99};
  std::atomic<bool> bThrow{false};
};

uint32_t WorkerBody(void* pv) {
  auto* s = static_cast<WorkerState*>(pv);
  s->dwSeenId = ::GetCurrentThreadId();
  s->nPriority = ::GetThreadPriority(::GetCurrentThread());
  s->started.Set();
  if (s->bThrow) throw std::runtime_error("body failure");
  s->stop.Wait(INFINITE);
  return 7;
}

TEST(Win32Thread, AWorkerRunsAtThePriorityItWasGivenWhileSuspended) {
  WorkerState s;
  auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, true).Take();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->SetPriority(kThreadPriorityAboveNormal).Ok());
  EXPECT_EQ(test::ValueOf(t->Resume()), 1u);
  ASSERT_TRUE(s.started.Wait(kBoundMs));
  EXPECT_EQ(s.dwSeenId.load(), t->Id());
  EXPECT_EQ(s.nPriority.load(), kThreadPriorityAboveNormal);
  s.stop.Set();
  EXPECT_TRUE(t->StopWait(kBoundMs));
  EXPECT_TRUE(ThreadGone(t->Id()));
}

TEST(Win32Thread, AWorkerWhoseBodyThrowsIsEndedCleanly) {
  WorkerState s;
  s.bThrow = true;
  auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false).Take();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->StopWait(kBoundMs));
  EXPECT_TRUE(ThreadGone(t->Id()));
}

struct TaskState {
  Event go;
  std::atomic<int> nRan{0};
};

uint32_t TaskBody(void* pv) {
  auto* s = static_cast<TaskState*>(pv);
  s->go.Wait(INFINITE);
  s->nRan.fetch_add(1);
  return 40;
}

TEST(Win32Thread, TaskThreadsEndWithTheBodysExitCodeAndAreCounted) {
  TaskState s;
  constexpr int kThreads = 5;
  std::vector<HANDLE> handles;
  for (int i = 0; i < kThreads; ++i) {
    auto t = NativePlatform().CreateThread(ThreadKind::Task, &TaskBody, &s, true).Take();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->SetPriority(kThreadPriorityNormal).Ok());
    HANDLE h = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, t->Id());
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
    EXPECT_EQ(test::ValueOf(t->Resume()), 1u);
    // The creator drops it at once, as the module does; the thread lives on.
  }
  EXPECT_EQ(win32::TaskThreadCount(), static_cast<uint32_t>(kThreads));
  EXPECT_FALSE(NativePlatform().WaitTaskThreads(0));
  s.go.Set();
  EXPECT_TRUE(NativePlatform().WaitTaskThreads(kBoundMs));
  EXPECT_EQ(win32::TaskThreadCount(), 0u);
  EXPECT_EQ(s.nRan.load(), kThreads);
  for (HANDLE h : handles) {
    ASSERT_EQ(::WaitForSingleObject(h, kBoundMs), WAIT_OBJECT_0);
    DWORD dwCode = 0;
    ASSERT_TRUE(::GetExitCodeThread(h, &dwCode));
    EXPECT_EQ(dwCode, 40u);
    ::CloseHandle(h);
  }
}

TEST(Win32Thread, TaskThreadDroppedBeforeItsResumeIsDiscarded) {
  TaskState s;
  DWORD dwId = 0;
  {
    auto t = NativePlatform().CreateThread(ThreadKind::Task, &TaskBody, &s, true).Take();
    ASSERT_NE(t, nullptr);
    dwId = t->Id();
    EXPECT_EQ(win32::TaskThreadCount(), 1u);
  }
  EXPECT_TRUE(ThreadGone(dwId));
  EXPECT_EQ(win32::TaskThreadCount(), 0u);
  EXPECT_EQ(s.nRan.load(), 0);
}

using PfnLockLoader = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using PfnUnlockLoader = LONG(NTAPI*)(ULONG, ULONG_PTR);

// Holds the process's loader lock, as the thread inside DLL_PROCESS_DETACH does.
class LoaderLockHold {
 public:
  LoaderLockHold() {
    HMODULE hNtdll = ::GetModuleHandleA("ntdll.dll");
    auto pfnLock = reinterpret_cast<PfnLockLoader>(
        reinterpret_cast<void (*)()>(::GetProcAddress(hNtdll, "LdrLockLoaderLock")));
    m_pfnUnlock = reinterpret_cast<PfnUnlockLoader>(
        reinterpret_cast<void (*)()>(::GetProcAddress(hNtdll, "LdrUnlockLoaderLock")));
    m_bHeld = pfnLock && m_pfnUnlock && pfnLock(0, nullptr, &m_cookie) == 0;
  }
  ~LoaderLockHold() { Release(); }
  LoaderLockHold(const LoaderLockHold&) = delete;
  LoaderLockHold& operator=(const LoaderLockHold&) = delete;
  bool Held() const { return m_bHeld; }
  void Release() {
    if (m_bHeld) m_pfnUnlock(0, m_cookie);
    m_bHeld = false;
  }

 private:
  PfnUnlockLoader m_pfnUnlock = nullptr;
  ULONG_PTR m_cookie = 0;
  bool m_bHeld = false;
};

struct CreatorState {
  Event running;
  Event go;
  Event created;
  std::atomic<bool> bGotThread{false};
  std::atomic<uint32_t> dwErr{0};
};

uint32_t CreatorBody(void* pv) {
  auto* s = static_cast<CreatorState*>(pv);
  s->running.Set();
  s->go.Wait(INFINITE);
  auto body = +[](void*) -> uint32_t { return 0; };
  Result<std::unique_ptr<Thread>> created =
      NativePlatform().CreateThread(ThreadKind::Task, body, nullptr, false);
  s->bGotThread = created.Value() != nullptr;
  s->dwErr = created.Error();
  s->created.Set();
  return 0;
}

// A worker that starts an upload's thread while another thread holds the loader lock: the start
// takes its module reference without ever waiting for the lock (an unload that holds it waits for
// the worker). Once the unload has begun it refuses at once, since nothing starts while the
// module is being unloaded; before that (the loader holds the lock but has not yet called the
// module, or anyone holds it for long) it gives up after its own short bound.
TEST(Win32Thread, StartingAThreadNeverWaitsForTheLoaderLock) {
  for (const bool bUnloadBegun : {true, false}) {
    SCOPED_TRACE(bUnloadBegun ? "unload begun" : "lock held, no unload yet");
    CreatorState s;
    auto t = NativePlatform().CreateThread(ThreadKind::Worker, &CreatorBody, &s, false).Take();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(s.running.Wait(kBoundMs));
    bool bCreated = false;
    bool bStopped = false;
    {
      LoaderLockHold hold;
      ASSERT_TRUE(hold.Held());
      // As DllMain does around the module's unload.
      if (bUnloadBegun) win32::BeginLoaderDetach(false);
      s.go.Set();
      bCreated = s.created.Wait(kBoundMs);
      bStopped = t->StopWait(kBoundMs);
      if (bUnloadBegun) win32::EndLoaderDetach();
    }
    EXPECT_TRUE(bCreated) << "the start waited for the loader lock";
    EXPECT_TRUE(bStopped);
    EXPECT_FALSE(s.bGotThread.load());
    EXPECT_EQ(s.dwErr.load(), bUnloadBegun ? ERROR_DLL_INIT_FAILED : ERROR_BUSY);
    EXPECT_TRUE(NativePlatform().WaitTaskThreads(kBoundMs));
  }
}

// A worker resumed while an unload holds the loader lock cannot reach its body: stopping it does
// not wait for it (that would wait for our own lock), and it leaves by itself once the lock is
// free, without running its body.
TEST(Win32Thread, ResumedWorkerHeldAtThreadStartUpIsGivenUpAtOnceAndLeavesByItself) {
  WorkerState s;
  std::unique_ptr<Thread> t;
  bool bStopped = false;
  {
    LoaderLockHold hold;
    ASSERT_TRUE(hold.Held());
    // The new thread's start-up needs the loader lock, so it cannot reach its body.
    t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false).Take();
    ASSERT_NE(t, nullptr);
    win32::BeginLoaderDetach(false);
    bStopped = t->StopWait(60000);
    win32::EndLoaderDetach();
  }
  EXPECT_TRUE(bStopped);
  EXPECT_TRUE(ThreadGone(t->Id()));
  EXPECT_FALSE(s.started.Wait(0));
}

TEST(Win32Thread, StopWaitRightAfterTheStartEndsTheWorkerWhereverItIs) {
  // Some rounds catch the thread before its body, some inside it.
  for (int i = 0; i < 20; ++i) {
    WorkerState s;
    s.stop.Set();
    auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false).Take();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->StopWait(kBoundMs));
    EXPECT_TRUE(ThreadGone(t->Id()));
  }
}

TEST(Win32Thread, NothingStartsWhileTheModuleIsBeingUnloaded) {
  win32::BeginLoaderDetach(false);
  WorkerState s;
  auto worker = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false);
  auto selfEnding = NativePlatform().CreateThread(
      ThreadKind::Task, +[](void*) -> uint32_t { return 0; }, nullptr, false);
  win32::EndLoaderDetach();
  EXPECT_EQ(worker.Error(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(worker.Value(), nullptr);
  EXPECT_EQ(selfEnding.Error(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(selfEnding.Value(), nullptr);
  EXPECT_FALSE(s.started.Wait(0));
}

// A worker that the module dropped before it returned is waited for at unload, not ended: it
// leaves by itself, with its body's exit code.
TEST(Win32Thread, AtUnloadAThreadLeftRunningIsWaitedForNotEnded) {
  WorkerState s;
  HANDLE h = nullptr;
  {
    auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false).Take();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(s.started.Wait(kBoundMs));
    h = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, t->Id());
    ASSERT_NE(h, nullptr);
  }  // dropped without StopWait: the thread runs on
  s.stop.Set();
  win32::FinishThreadsAtUnload();
  ASSERT_EQ(::WaitForSingleObject(h, kBoundMs), WAIT_OBJECT_0);
  DWORD dwCode = 0;
  ASSERT_TRUE(::GetExitCodeThread(h, &dwCode));
  EXPECT_EQ(dwCode, 7u) << "the thread was ended by force";
  ::CloseHandle(h);
}

// Every thread leaves on its own once its body has returned: none is ended by force.
TEST(Win32Thread, AWorkerEndsWithItsBodysExitCode) {
  WorkerState s;
  auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false).Take();
  ASSERT_NE(t, nullptr);
  HANDLE h = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, t->Id());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(s.started.Wait(kBoundMs));
  s.stop.Set();
  EXPECT_TRUE(t->StopWait(kBoundMs));
  ASSERT_EQ(::WaitForSingleObject(h, kBoundMs), WAIT_OBJECT_0);
  DWORD dwCode = 0;
  ASSERT_TRUE(::GetExitCodeThread(h, &dwCode));
  EXPECT_EQ(dwCode, 7u) << "the thread was ended by force";
  ::CloseHandle(h);
}

// Calls of system functions with none to many arguments, made as outside calls: each returns
// what the function returned, with the last error it set.
struct OutsideResults {
  DWORD dwThreadId = 0;
  DWORD dwSeenId = 0;
  DWORD dwWait = 0;
  DWORD dwWaitError = 0;
  int nWide = 0;
  wchar_t szWide[8] = {};
};

uint32_t MakeOutsideCalls(void* pv) {
  auto* r = static_cast<OutsideResults*>(pv);
  const win32::OutsideCall call;
  r->dwThreadId = ::GetCurrentThreadId();
  r->dwSeenId = win32::CallOutside(call, &::GetCurrentThreadId);
  ::SetLastError(0);
  r->dwWait = win32::CallOutside(call, &::WaitForSingleObject, static_cast<HANDLE>(nullptr),
                                 static_cast<DWORD>(0));
  r->dwWaitError = ::GetLastError();
  r->nWide = win32::CallOutside(call, &::MultiByteToWideChar, static_cast<UINT>(CP_UTF8),
                                static_cast<DWORD>(0), "abc", -1, r->szWide,
                                static_cast<int>(std::size(r->szWide)));
  return 0;
}

void ExpectOutsideResults(const OutsideResults& r) {
  EXPECT_EQ(r.dwSeenId, r.dwThreadId);
  EXPECT_EQ(r.dwWait, WAIT_FAILED);
  EXPECT_EQ(r.dwWaitError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(r.nWide, 4);
  EXPECT_STREQ(r.szWide, L"abc");
}

TEST(OutsideCall, ReturnsTheResultAndLastErrorOfTheCallOnAnyThread) {
  OutsideResults onTestThread;
  MakeOutsideCalls(&onTestThread);
  ExpectOutsideResults(onTestThread);

  OutsideResults onModuleThread;
  auto t = NativePlatform()
               .CreateThread(ThreadKind::Task, &MakeOutsideCalls, &onModuleThread, false)
               .Take();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(NativePlatform().WaitTaskThreads(kBoundMs));
  ExpectOutsideResults(onModuleThread);
}

// A task thread blocked in an outside call until its event is set.
struct BlockedCall {
  bool bMayBeAbandoned = true;
  HINTERNET hSession = nullptr;
  Event entered;
  Event release;
  win32::CallSlot* pSlot = nullptr;
  std::atomic<bool> bReturned{false};
};

uint32_t BlockInOutsideCall(void* pv) {
  auto* b = static_cast<BlockedCall*>(pv);
  b->pSlot = win32::CurrentCallSlot();
  b->entered.Set();
  win32::OutsideCall call;
  call.bMayBeAbandoned = b->bMayBeAbandoned;
  call.hSession = b->hSession;
  win32::CallOutside(call, &::WaitForSingleObject, b->release.Handle(),
                     static_cast<DWORD>(INFINITE));
  b->bReturned = true;
  return 5;
}

// Releases the second call once the first was abandoned.
DWORD WINAPI ReleaseOnceTheFirstIsAbandoned(LPVOID pv) {
  BlockedCall** pCalls = static_cast<BlockedCall**>(pv);
  while (!win32::CallAbandoned(pCalls[0]->pSlot)) ::Sleep(1);
  pCalls[1]->release.Set();
  return 0;
}

// The unload abandons a thread blocked in a call that may be abandoned, and waits for one whose
// call may not be: that one is released only once the first was abandoned. The abandoned thread
// ends when its call returns, in the stub: it closes its session, never returns into the module,
// and ends with 0 instead of its body's exit code.
TEST(Win32Thread, AtUnloadAThreadBlockedInAnOutsideCallIsAbandonedAndEndsWhenItsCallReturns) {
  ASSERT_TRUE(win32::WinInetLibrary().Load(nullptr).Ok());
  BlockedCall abandoned;
  abandoned.hSession =
      ::InternetOpenA("VELMLog test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(abandoned.hSession, nullptr);
  BlockedCall waitedFor;
  waitedFor.bMayBeAbandoned = false;
  HANDLE hThreads[2] = {};
  BlockedCall* calls[2] = {&abandoned, &waitedFor};
  for (int i = 0; i < 2; ++i) {
    auto t = NativePlatform()
                 .CreateThread(ThreadKind::Task, &BlockInOutsideCall, calls[i], false)
                 .Take();
    ASSERT_NE(t, nullptr);
    hThreads[i] = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, t->Id());
    ASSERT_NE(hThreads[i], nullptr);
    ASSERT_TRUE(calls[i]->entered.Wait(kBoundMs));
  }
  HANDLE hReleaser = ::CreateThread(nullptr, 0, &ReleaseOnceTheFirstIsAbandoned, calls, 0, nullptr);
  ASSERT_NE(hReleaser, nullptr);

  win32::BeginLoaderDetach(false);
  const uint32_t nAbandoned = win32::AbandonStalledThreads();
  win32::EndLoaderDetach();
  EXPECT_EQ(nAbandoned, 1u);
  EXPECT_EQ(::WaitForSingleObject(hReleaser, kBoundMs), WAIT_OBJECT_0);
  ::CloseHandle(hReleaser);

  DWORD dwCode = 0;
  ASSERT_EQ(::WaitForSingleObject(hThreads[1], kBoundMs), WAIT_OBJECT_0);
  ASSERT_TRUE(::GetExitCodeThread(hThreads[1], &dwCode));
  EXPECT_EQ(dwCode, 5u);
  EXPECT_TRUE(waitedFor.bReturned);

  EXPECT_EQ(::WaitForSingleObject(hThreads[0], 0), static_cast<DWORD>(WAIT_TIMEOUT));
  abandoned.release.Set();
  ASSERT_EQ(::WaitForSingleObject(hThreads[0], kBoundMs), WAIT_OBJECT_0);
  ASSERT_TRUE(::GetExitCodeThread(hThreads[0], &dwCode));
  EXPECT_EQ(dwCode, 0u);
  EXPECT_FALSE(abandoned.bReturned) << "the call returned into the module";
  EXPECT_FALSE(::InternetCloseHandle(abandoned.hSession)) << "the session was left open";
  for (HANDLE h : hThreads) ::CloseHandle(h);
  // Outside an unload nothing is abandoned.
  EXPECT_EQ(win32::AbandonStalledThreads(), 0u);
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
