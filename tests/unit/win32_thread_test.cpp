// Threads of the Win32 backend: suspended start, StopWait after the body returned and its bound,
// self-ending threads, and a worker caught taking a module reference while the loader lock is
// held by an unload.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"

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

TEST(Win32Thread, SuspendedWorkerRunsNothingBeforeResumeAndRunsAtItsPriority) {
  WorkerState s;
  auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, true);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->SetPriority(kThreadPriorityAboveNormal));
  EXPECT_FALSE(s.started.Wait(0));
  // The previous suspend count: 1 proves the thread was held.
  EXPECT_EQ(t->Resume(), 1u);
  ASSERT_TRUE(s.started.Wait(kBoundMs));
  EXPECT_EQ(s.dwSeenId.load(), t->Id());
  EXPECT_EQ(s.nPriority.load(), kThreadPriorityAboveNormal);
  EXPECT_EQ(t->Resume(), 0u);  // running already
  s.stop.Set();
  EXPECT_TRUE(t->StopWait(kBoundMs));
  EXPECT_TRUE(ThreadGone(t->Id()));
  // A second StopWait finds nothing left to do.
  EXPECT_TRUE(t->StopWait(0));
}

TEST(Win32Thread, StopWaitGivesUpAtItsBoundAndEndsTheThreadOnceTheBodyReturned) {
  WorkerState s;
  auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(s.started.Wait(kBoundMs));
  // The body does not return: the bound ends the wait and the thread runs on.
  EXPECT_FALSE(t->StopWait(50));
  HANDLE h = ::OpenThread(SYNCHRONIZE, FALSE, t->Id());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(::WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(h);
  s.stop.Set();
  EXPECT_TRUE(t->StopWait(kBoundMs));
  EXPECT_TRUE(ThreadGone(t->Id()));
}

TEST(Win32Thread, WorkerThatWasNeverResumedOrThrewIsEndedCleanly) {
  {
    WorkerState s;
    auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, true);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->StopWait(kBoundMs));
    EXPECT_TRUE(ThreadGone(t->Id()));
    EXPECT_FALSE(s.started.Wait(0));
  }
  {
    WorkerState s;
    s.bThrow = true;
    auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->StopWait(kBoundMs));
    EXPECT_TRUE(ThreadGone(t->Id()));
  }
}

TEST(Win32Thread, StopWaitIsForWorkersOnly) {
  auto body = +[](void*) -> uint32_t { return 0; };
  auto t = NativePlatform().CreateThread(ThreadKind::SelfEnding, body, nullptr, false);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->StopWait(0));
  EXPECT_TRUE(NativePlatform().WaitSelfEndingThreads(kBoundMs));
}

struct SelfEndingState {
  Event go;
  std::atomic<int> nRan{0};
};

uint32_t SelfEndingBody(void* pv) {
  auto* s = static_cast<SelfEndingState*>(pv);
  s->go.Wait(INFINITE);
  s->nRan.fetch_add(1);
  return 40;
}

TEST(Win32Thread, SelfEndingThreadsEndWithTheBodysExitCodeAndAreCounted) {
  SelfEndingState s;
  constexpr int kThreads = 5;
  std::vector<HANDLE> handles;
  for (int i = 0; i < kThreads; ++i) {
    auto t = NativePlatform().CreateThread(ThreadKind::SelfEnding, &SelfEndingBody, &s, true);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->SetPriority(kThreadPriorityNormal));
    HANDLE h = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, t->Id());
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
    EXPECT_EQ(t->Resume(), 1u);
    // The creator lets go at once, as the module does; the thread lives on.
  }
  EXPECT_EQ(win32::SelfEndingThreadCount(), static_cast<uint32_t>(kThreads));
  EXPECT_FALSE(NativePlatform().WaitSelfEndingThreads(0));
  s.go.Set();
  EXPECT_TRUE(NativePlatform().WaitSelfEndingThreads(kBoundMs));
  EXPECT_EQ(win32::SelfEndingThreadCount(), 0u);
  EXPECT_EQ(s.nRan.load(), kThreads);
  for (HANDLE h : handles) {
    ASSERT_EQ(::WaitForSingleObject(h, kBoundMs), WAIT_OBJECT_0);
    DWORD dwCode = 0;
    ASSERT_TRUE(::GetExitCodeThread(h, &dwCode));
    EXPECT_EQ(dwCode, 40u);
    ::CloseHandle(h);
  }
}

TEST(Win32Thread, SelfEndingThreadDroppedBeforeItsResumeIsDiscarded) {
  SelfEndingState s;
  DWORD dwId = 0;
  {
    auto t = NativePlatform().CreateThread(ThreadKind::SelfEnding, &SelfEndingBody, &s, true);
    ASSERT_NE(t, nullptr);
    dwId = t->Id();
    EXPECT_EQ(win32::SelfEndingThreadCount(), 1u);
  }
  EXPECT_TRUE(ThreadGone(dwId));
  EXPECT_EQ(win32::SelfEndingThreadCount(), 0u);
  EXPECT_EQ(s.nRan.load(), 0);
}

// The unload hazard: a worker starts a self-ending thread (which takes a module reference, a
// loader call) while another thread holds the loader lock inside DLL_PROCESS_DETACH. The worker
// cannot get past the lock, so its body can never return; StopWait must still end it.
using PfnLockLoader = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using PfnUnlockLoader = LONG(NTAPI*)(ULONG, ULONG_PTR);

struct CreatorState {
  Event running;
  Event go;
  Event aboutToCreate;
  Event created;
  Event stop;
  std::atomic<bool> bGotThread{false};
};

uint32_t CreatorBody(void* pv) {
  auto* s = static_cast<CreatorState*>(pv);
  s->running.Set();
  s->go.Wait(INFINITE);
  s->aboutToCreate.Set();
  auto body = +[](void*) -> uint32_t { return 0; };
  auto t = NativePlatform().CreateThread(ThreadKind::SelfEnding, body, nullptr, false);
  s->bGotThread = t != nullptr;
  s->created.Set();
  s->stop.Wait(INFINITE);
  return 0;
}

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

TEST(Win32Thread, WorkerBlockedAtTheLoaderLockIsEndedByStopWaitInsideTheUnload) {
  CreatorState s;
  auto t = NativePlatform().CreateThread(ThreadKind::Worker, &CreatorBody, &s, false);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(s.running.Wait(kBoundMs));
  bool bStopped = false;
  {
    LoaderLockHold hold;
    ASSERT_TRUE(hold.Held());
    s.go.Set();
    ASSERT_TRUE(s.aboutToCreate.Wait(kBoundMs));
    if (s.created.Wait(200)) {
      hold.Release();
      s.stop.Set();
      t->StopWait(kBoundMs);
      NativePlatform().WaitSelfEndingThreads(kBoundMs);
      GTEST_SKIP() << "taking a module reference does not wait for the loader lock here";
    }
    // As DllMain does around the module's unload.
    win32::BeginLoaderDetach(false);
    bStopped = t->StopWait(200);
    win32::EndLoaderDetach();
  }
  EXPECT_TRUE(bStopped);
  EXPECT_TRUE(ThreadGone(t->Id()));
  EXPECT_FALSE(s.created.Wait(0));
  EXPECT_EQ(win32::SelfEndingThreadCount(), 0u);
}

TEST(Win32Thread, ResumedWorkerHeldAtThreadStartUpIsEndedAtOnceInsideTheUnload) {
  WorkerState s;
  std::unique_ptr<Thread> t;
  bool bStopped = false;
  DWORD dwElapsed = 0;
  {
    LoaderLockHold hold;
    ASSERT_TRUE(hold.Held());
    // The new thread's start-up needs the loader lock, so it cannot reach its body.
    t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false);
    ASSERT_NE(t, nullptr);
    win32::BeginLoaderDetach(false);
    const DWORD dwStart = ::GetTickCount();
    // Waiting for this body would wait for our own lock: StopWait must not.
    bStopped = t->StopWait(60000);
    dwElapsed = ::GetTickCount() - dwStart;
    win32::EndLoaderDetach();
  }
  EXPECT_TRUE(bStopped);
  EXPECT_LT(dwElapsed, 30000u);
  EXPECT_TRUE(ThreadGone(t->Id()));
  EXPECT_FALSE(s.started.Wait(0));
}

TEST(Win32Thread, StopWaitRightAfterTheStartEndsTheWorkerWhereverItIs) {
  // Some rounds catch the thread before its body, some inside it.
  for (int i = 0; i < 20; ++i) {
    WorkerState s;
    s.stop.Set();
    auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false);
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
      ThreadKind::SelfEnding, +[](void*) -> uint32_t { return 0; }, nullptr, false);
  win32::EndLoaderDetach();
  EXPECT_EQ(worker, nullptr);
  EXPECT_EQ(selfEnding, nullptr);
  EXPECT_FALSE(s.started.Wait(0));
}

TEST(Win32Thread, WorkersTheModuleForgotAreEndedAtUnload) {
  WorkerState s;
  DWORD dwId = 0;
  {
    auto t = NativePlatform().CreateThread(ThreadKind::Worker, &WorkerBody, &s, false);
    ASSERT_NE(t, nullptr);
    dwId = t->Id();
    ASSERT_TRUE(s.started.Wait(kBoundMs));
  }  // dropped without StopWait: the thread runs on
  EXPECT_FALSE(s.stop.Wait(0));
  win32::ReapWorkerThreads();
  EXPECT_TRUE(ThreadGone(dwId));
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
