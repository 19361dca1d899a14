// What the POSIX backend's threads add to the platform's thread contract: the unload joins a
// worker that outlived its stop wait, and each process and thread reports its own ids, a forked
// child too.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/event.h"
#include "platform/posix/posix_platform.h"

namespace velm {
namespace {

// Drives the native platform's threads with a Probe shared between test and thread. ProbeBody
// records its thread id and run count, signals started, then holds on release, so the test decides
// when the body may end. Tests wait for started before relying on a running body, and set release
// before expecting a stop or the self-ending wait to succeed. The probe sits on the test's stack
// and the thread holds a bare pointer to it, so the thread must be done with it before the test
// returns.
struct Probe {
  std::atomic<int> nRuns{0};
  std::atomic<uint32_t> dwTid{0};
  CEvent started;
  CEvent release;
};

uint32_t ProbeBody(void* pParam) {
  auto* pProbe = static_cast<Probe*>(pParam);
  pProbe->dwTid = static_cast<uint32_t>(syscall(SYS_gettid));
  pProbe->nRuns.fetch_add(1);
  // Set after the id and the run count are stored, so a test that has seen started can read both.
  pProbe->started.Set();
  // Bounded, so a test that fails before setting release leaves no thread waiting forever.
  pProbe->release.Wait(10000);
  return 0;
}

// A worker still in its body when its owner's bounded stop wait gave up on it, and whose object
// then went away, is joined by the library's unload: none of its code may run once the library
// is unmapped. Its body outlasts the stop wait by a call that takes a while.
TEST(PosixThreadTest, TheUnloadJoinsAWorkerThatOutlivedItsStopWait) {
  struct Outliver {
    CEvent started;
    CEvent never;
    std::atomic<bool> bEnded{false};
  } outliver;
  auto body = +[](void* pParam) -> uint32_t {
    auto* p = static_cast<Outliver*>(pParam);
    p->started.Set();
    p->never.Wait(300);
    p->bEnded = true;
    return 0;
  };
  {
    auto pThread = NativePlatform().CreateThread(ThreadKind::Worker, body, &outliver, false).Take();
    ASSERT_TRUE(pThread);
    ASSERT_TRUE(outliver.started.Wait(5000));
    EXPECT_FALSE(pThread->StopWait(0));
  }
  EXPECT_FALSE(outliver.bEnded.load());
  posix::FinishThreadsAtUnload();
  EXPECT_TRUE(outliver.bEnded.load()) << "the unload returned while the worker still ran";
}

// The ids are kept between calls; a forked child must not report its parent's.
TEST(PosixIdsTest, EachProcessAndThreadReportsItsOwnIds) {
  Platform& sys = NativePlatform();
  const uint32_t dwPid = sys.ProcessId();
  const uint32_t dwTid = sys.ThreadId();
  EXPECT_EQ(dwPid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(dwTid, static_cast<uint32_t>(syscall(SYS_gettid)));
  Probe probe;
  auto pThread = sys.CreateThread(ThreadKind::Worker, ProbeBody, &probe, false).Take();
  ASSERT_TRUE(pThread);
  ASSERT_TRUE(probe.started.Wait(5000));
  EXPECT_NE(pThread->Id(), dwTid);
  probe.release.Set();
  ASSERT_TRUE(pThread->StopWait(5000));
  pid_t pid = fork();
  if (pid == 0) {
    bool bOk = sys.ProcessId() == static_cast<uint32_t>(getpid()) && sys.ProcessId() != dwPid &&
               sys.ThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)) &&
               sys.ThreadId() != dwTid;
    _exit(bOk ? 0 : 1);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  EXPECT_EQ(sys.ProcessId(), dwPid);
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
