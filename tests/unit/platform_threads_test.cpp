// The platform's threads, events, locks and identity as the module relies on them, the same on
// both backends: threads created suspended and resumed with Win32 suspend counts, a worker's
// bounded stop wait, task threads that the unload waits for, each thread's own id, manual-reset
// events and their waits through the platform, locks that keep out every other thread, the
// process's id, the executable's path and the local time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/lock.h"
#include "platform/platform.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr uint32_t kBoundMs = 10000;

// What a thread's body did, and the events that hold it.
struct Probe {
  std::atomic<int> nRuns{0};
  std::atomic<uint32_t> dwThreadId{0};
  std::atomic<uint32_t> dwProcessId{0};
  std::atomic<bool> bReturning{false};
  CEvent started;
  CEvent release;
};

uint32_t ProbeBody(void* pParam) {
  auto* pProbe = static_cast<Probe*>(pParam);
  pProbe->dwThreadId = NativePlatform().ThreadId();
  pProbe->dwProcessId = NativePlatform().ProcessId();
  pProbe->nRuns.fetch_add(1);
  pProbe->started.Set();
  pProbe->release.Wait(kBoundMs);
  pProbe->bReturning = true;
  return 0;
}

TEST(PlatformThreadTest, ASuspendedThreadRunsNothingUntilResumed) {
  Probe probe;
  auto pThread = NativePlatform().CreateThread(ThreadKind::Worker, ProbeBody, &probe, true).Take();
  ASSERT_TRUE(pThread);
  const uint32_t dwId = pThread->Id();  // known before it runs
  EXPECT_NE(dwId, 0u);
  EXPECT_TRUE(pThread->SetPriority(kThreadPriorityAboveNormal).Ok());
  EXPECT_EQ(pThread->SetPriority(7).Error(), kErrInvalidParameter);  // no Win32 priority
  EXPECT_EQ(probe.nRuns.load(), 0);
  // The previous suspend count: 1 proves the thread was held.
  EXPECT_EQ(test::ValueOf(pThread->Resume()), 1u);
  ASSERT_TRUE(probe.started.Wait(kBoundMs));
  EXPECT_EQ(test::ValueOf(pThread->Resume()), 0u);  // running already
  EXPECT_EQ(probe.dwThreadId.load(), dwId);
  EXPECT_NE(dwId, NativePlatform().ThreadId());
  EXPECT_EQ(probe.dwProcessId.load(), NativePlatform().ProcessId());
  probe.release.Set();
  EXPECT_TRUE(pThread->StopWait(kBoundMs));
  EXPECT_EQ(probe.nRuns.load(), 1);
  // A second stop wait finds nothing left to do.
  EXPECT_TRUE(pThread->StopWait(0));
}

TEST(PlatformThreadTest, StopWaitGivesUpAtItsBoundAndReturnsOnceTheBodyHas) {
  Probe probe;
  auto pThread = NativePlatform().CreateThread(ThreadKind::Worker, ProbeBody, &probe, false).Take();
  ASSERT_TRUE(pThread);
  ASSERT_TRUE(probe.started.Wait(kBoundMs));
  // The body does not return: the bound ends the wait and the thread runs on.
  EXPECT_FALSE(pThread->StopWait(50));
  EXPECT_FALSE(probe.bReturning.load());
  probe.release.Set();
  EXPECT_TRUE(pThread->StopWait(kBoundMs));
  EXPECT_TRUE(probe.bReturning.load());
}

TEST(PlatformThreadTest, AThreadNeverResumedEndsWithoutRunningItsBody) {
  {
    SCOPED_TRACE("worker");
    Probe probe;
    auto pThread =
        NativePlatform().CreateThread(ThreadKind::Worker, ProbeBody, &probe, true).Take();
    ASSERT_TRUE(pThread);
    EXPECT_TRUE(pThread->StopWait(kBoundMs));
    EXPECT_EQ(probe.nRuns.load(), 0);
  }
  {
    SCOPED_TRACE("task");
    Probe probe;
    {
      auto pThread =
          NativePlatform().CreateThread(ThreadKind::Task, ProbeBody, &probe, true).Take();
      ASSERT_TRUE(pThread);
    }
    EXPECT_TRUE(NativePlatform().WaitTaskThreads(kBoundMs));
    EXPECT_EQ(probe.nRuns.load(), 0);
  }
}

TEST(PlatformThreadTest, StopWaitIsForWorkersOnly) {
  Probe probe;
  probe.release.Set();
  auto pThread = NativePlatform().CreateThread(ThreadKind::Task, ProbeBody, &probe, false).Take();
  ASSERT_TRUE(pThread);
  EXPECT_FALSE(pThread->StopWait(0));
  EXPECT_TRUE(NativePlatform().WaitTaskThreads(kBoundMs));
  EXPECT_EQ(probe.nRuns.load(), 1);
}

TEST(PlatformThreadTest, WaitTaskThreadsWaitsForEveryOne) {
  Platform& sys = NativePlatform();
  ASSERT_TRUE(sys.WaitTaskThreads(kBoundMs));
  Probe probes[3];
  for (Probe& probe : probes) {
    auto pThread = sys.CreateThread(ThreadKind::Task, ProbeBody, &probe, true).Take();
    ASSERT_TRUE(pThread);
    EXPECT_EQ(test::ValueOf(pThread->Resume()), 1u);
    // The creator drops it at once, as the module does; the thread runs on.
  }
  for (Probe& probe : probes) ASSERT_TRUE(probe.started.Wait(kBoundMs));
  EXPECT_FALSE(sys.WaitTaskThreads(0));
  probes[0].release.Set();
  probes[1].release.Set();
  EXPECT_FALSE(sys.WaitTaskThreads(50));
  EXPECT_FALSE(probes[2].bReturning.load());
  probes[2].release.Set();
  EXPECT_TRUE(sys.WaitTaskThreads(kBoundMs));
  for (Probe& probe : probes) EXPECT_TRUE(probe.bReturning.load());
}

TEST(PlatformEventTest, AManualResetEventStaysSetUntilReset) {
  CEvent event;
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(NativePlatform().WaitEvent(event, 0));
  event.Set();
  EXPECT_TRUE(event.IsSet());
  // Every wait sees it, not only the first.
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(kBoundMs));
  EXPECT_TRUE(NativePlatform().WaitEvent(event, 0));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(NativePlatform().WaitEvent(event, 0));
}

// A thread that waits through the platform for an event another thread sets.
struct Waiter {
  CEvent waiting;
  CEvent event;
  std::atomic<bool> bSeen{false};
};

uint32_t WaitForTheEvent(void* pParam) {
  auto* pWaiter = static_cast<Waiter*>(pParam);
  pWaiter->waiting.Set();
  pWaiter->bSeen = NativePlatform().WaitEvent(pWaiter->event, 0xFFFFFFFFu);
  return 0;
}

TEST(PlatformEventTest, SettingAnEventEndsTheWaitOfAnotherThread) {
  Waiter waiter;
  auto pThread =
      NativePlatform().CreateThread(ThreadKind::Worker, WaitForTheEvent, &waiter, false).Take();
  ASSERT_TRUE(pThread);
  ASSERT_TRUE(waiter.waiting.Wait(kBoundMs));
  EXPECT_FALSE(pThread->StopWait(0));
  waiter.event.Set();
  ASSERT_TRUE(pThread->StopWait(kBoundMs));
  EXPECT_TRUE(waiter.bSeen.load());
}

// A thread that tries a lock the test holds, then takes it once the test releases it.
struct Contender {
  CCriticalSection* pLock = nullptr;
  std::atomic<bool> bTriedWhileHeld{false};
  std::atomic<bool> bGotItWhileHeld{true};
  CEvent tried;
  CEvent go;
  std::atomic<bool> bTook{false};
};

uint32_t ContendForTheLock(void* pParam) {
  auto* p = static_cast<Contender*>(pParam);
  const bool bGot = p->pLock->try_lock();
  if (bGot) p->pLock->unlock();
  p->bGotItWhileHeld = bGot;
  p->bTriedWhileHeld = true;
  p->tried.Set();
  p->go.Wait(kBoundMs);
  {
    CSingleLock guard(*p->pLock);
    p->bTook = true;
  }
  return 0;
}

TEST(PlatformLockTest, ALockHeldByOneThreadKeepsOutAnother) {
  CCriticalSection lock;
  Contender contender;
  contender.pLock = &lock;
  std::unique_ptr<Thread> pThread;
  {
    CSingleLock guard(lock);
    pThread = NativePlatform()
                  .CreateThread(ThreadKind::Worker, ContendForTheLock, &contender, false)
                  .Take();
    ASSERT_TRUE(pThread);
    ASSERT_TRUE(contender.tried.Wait(kBoundMs));
    EXPECT_TRUE(contender.bTriedWhileHeld.load());
    EXPECT_FALSE(contender.bGotItWhileHeld.load());
  }
  contender.go.Set();
  ASSERT_TRUE(pThread->StopWait(kBoundMs));
  EXPECT_TRUE(contender.bTook.load());
  // Free again for this thread.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(PlatformIdentityTest, TheExecutablePathNamesThisProgramAndTheClockGivesALocalTime) {
  const std::string strPath = NativePlatform().ExecutablePath();
  const size_t nName = strPath.find_last_of("\\/") + 1;
  ASSERT_GT(nName, 0u) << strPath;
  EXPECT_EQ(strPath.substr(nName, 15), "velm_unit_tests") << strPath;
#if defined(_WIN32)
  EXPECT_EQ(strPath.substr(strPath.size() - 4), ".exe");
  EXPECT_EQ(strPath[1], ':');
#else
  EXPECT_EQ(strPath[0], '/');
#endif
  EXPECT_TRUE(test::FileExists(strPath));
  const LocalTime t = NativePlatform().Now();
  EXPECT_GE(t.nYear, 2024);
  EXPECT_TRUE(t.nMonth >= 1 && t.nMonth <= 12) << t.nMonth;
  EXPECT_TRUE(t.nDay >= 1 && t.nDay <= 31) << t.nDay;
  EXPECT_TRUE(t.nHour >= 0 && t.nHour <= 23) << t.nHour;
  EXPECT_TRUE(t.nMinute >= 0 && t.nMinute <= 59) << t.nMinute;
  EXPECT_TRUE(t.nSecond >= 0 && t.nSecond <= 60) << t.nSecond;
}

}  // namespace
}  // namespace velm
