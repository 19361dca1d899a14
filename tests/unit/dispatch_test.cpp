// The processing-file thread: the take-over of the pending list, the failed-file list behind it,
// the limit of 10 send-file threads, the order entries are handed out in, and whole passes with
// real send-file threads against the loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform_wrapper.h"
#include "store/blackbox_list.h"
#include "tests/support/upload_env.h"

namespace velm {
namespace {

std::string A(const char8_t* psz) { return test::AnsiBytes(psz); }

// nUid lets a test give two entries for the same file different contents; hand-outs are compared
// by strFile alone.
__LOG__STRUCT__ Entry(const std::string& strFile, int32_t nUid = 0) {
  __LOG__STRUCT__ entry;
  entry.nUid = nUid;
  entry.strFile = strFile;
  return entry;
}

std::string LimitTrace(int n) {
  return "g_TransFileThrdNum " + std::to_string(n) + A(u8",大于MAX_SENDFILE_THREADS 10");
}

class DispatchTest : public test::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    tap.bFakeSendFileThreads = true;
  }
  void TearDown() override {
    g_TransFileThrdNum = 0;
    UploadTest::TearDown();
  }
  static void Pend(const std::vector<std::string>& files) {
    CSingleLock guard(g_BlackBoxListLock);
    for (const std::string& s : files) g_BlackBoxList.AddTail(Entry(s));
  }
  static size_t PendingCount() {
    CSingleLock guard(g_BlackBoxListLock);
    return g_BlackBoxList.GetCount();
  }
  // Runs the processing loop on its own thread until cond holds, then stops it.
  void RunUntil(CQXTransFileThrd& thrd, const std::function<bool()>& cond) {
    std::thread loop([&] { EXPECT_EQ(thrd.Run(), 0); });
    EXPECT_TRUE(test::WaitUntil(cond, 20000));
    thrd.StopEvent().Set();
    loop.join();
  }
};

TEST_F(DispatchTest, TheFilesTheStartupScanFindsGoOutAtTheFirstPass) {
  // The service's start-up starts this thread and then scans the disk: the files found there do
  // not wait a whole pass interval.
  UploadSettings().SetProcessInterval(600000);
  // A step when the thread starts to wait for the start-up's scan.
  platform.Add(test::Rule(test::Call::WaitEvent)
                   .Where([](const test::CallSite& site) { return site.pEvent == &StartupScanDone(); })
                   .Nth(1)
                   .Before([](const test::CallSite&) {
                     Pend({"found"});
                     StartupScanDone().Set();
                   }));
  StartupScanDone().Reset();
  CQXTransFileThrd thrd;
  RunUntil(thrd, [&] { return tap.HandedOut().size() == 1; });
  StartupScanDone().Set();
  EXPECT_EQ(tap.HandedOut(), std::vector<std::string>{"found"});
  EXPECT_EQ(PendingCount(), 0u);
}

TEST_F(DispatchTest, APassWithNothingToSendOnlyWaits) {
  UploadSettings().SetProcessInterval(20);
  CQXTransFileThrd thrd;
  RunUntil(thrd, [&] { return tap.FailedListOpens() >= 3; });
  const std::vector<std::string> messages = tap.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Thread -- Processing-File thread TID:", 0), 0u);
  EXPECT_EQ(tap.TaskCreates(), 0);
}

// The pause between two passes is a wait through the platform: here it lets the first interval
// of ten minutes pass at once, while a file is added to the pending list, and the second pass
// hands that file out.
TEST_F(DispatchTest, TheIntervalBetweenPassesPassesThroughThePlatform) {
  UploadSettings().SetProcessInterval(600000);
  StartupScanDone().Set();
  CQXTransFileThrd thrd;
  platform.Add(test::Rule(test::Call::WaitEvent)
                   .Where([&](const test::CallSite& site) {
                     return site.pEvent == &thrd.StopEvent() && site.dwMs == 600000;
                   })
                   .Nth(1)
                   .Succeed()
                   .Before([](const test::CallSite&) { Pend({"in the interval"}); }));
  Pend({"first"});
  RunUntil(thrd, [&] { return tap.HandedOut().size() == 2; });
  EXPECT_EQ(tap.HandedOut(), (std::vector<std::string>{"first", "in the interval"}));
  EXPECT_EQ(PendingCount(), 0u);
}

TEST_F(DispatchTest, APassHandsOutEveryPendingFileInListOrder) {
  Pend({"a", "b", "c"});
  CQXTransFileThrd thrd;
  RunUntil(thrd, [&] { return tap.HandedOut().size() == 3; });

  EXPECT_EQ(tap.HandedOut(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_TRUE(thrd.m_FileLogList.IsEmpty());
  const std::vector<std::string> expected = {
      "Current Blackbox files Number:3\n", A(u8"有 3 个文件需要传送"), "Create Send File Thread!",
      "Start Send File Thread!",           "Create Send File Thread!", "Start Send File Thread!",
      "Create Send File Thread!",          "Start Send File Thread!"};
  std::vector<std::string> messages = tap.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "Thread -- Processing-File thread TID:" +
                             std::to_string(tap.Traces()[0].dwThreadId) + "\n");
  messages.erase(messages.begin());
  EXPECT_EQ(messages, expected);
}

TEST_F(DispatchTest, LeftOversThenPendingFilesThenTheFailedFileList) {
  ASSERT_TRUE(CTransFileThrd::AddFailedFile("f1"));
  ASSERT_TRUE(CTransFileThrd::AddFailedFile("f2"));
  Pend({"p1", "p2"});
  CQXTransFileThrd thrd;
  thrd.m_FileLogList.AddTail(Entry("left"));
  RunUntil(thrd, [&] { return tap.HandedOut().size() == 5; });
  EXPECT_EQ(tap.HandedOut(), (std::vector<std::string>{"left", "p1", "p2", "f1", "f2"}));
  EXPECT_FALSE(FailedListPresent());
}

TEST_F(DispatchTest, AtTheLimitEveryEntryWaitsInOrderForTheNextPass) {
  g_TransFileThrdNum = 10;
  CQXTransFileThrd thrd;
  CLogList list;
  for (const char* psz : {"a", "b", "c", "d"}) list.AddTail(Entry(psz));
  EXPECT_TRUE(thrd.DispatchFiles(list));

  EXPECT_EQ(test::Entries(list), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(tap.TaskCreates(), 0);
  EXPECT_EQ(
      tap.Messages(),
      (std::vector<std::string>{"Current Blackbox files Number:4\n", A(u8"有 4 个文件需要传送"),
                                LimitTrace(10), LimitTrace(10), LimitTrace(10), LimitTrace(10)}));
}

TEST_F(DispatchTest, AThreadEndingAfterTheFirstStepFreesASlotForTheHeadEntry) {
  g_TransFileThrdNum = 10;
  tap.onTrace = [](const test::TraceRecord& record) {
    if (record.strMessage.rfind("g_TransFileThrdNum ", 0) == 0) g_TransFileThrdNum = 9;
  };
  CQXTransFileThrd thrd;
  CLogList list;
  list.AddTail(Entry("a"));
  list.AddTail(Entry("b"));
  EXPECT_TRUE(thrd.DispatchFiles(list));
  tap.onTrace = nullptr;
  // Two steps for two entries: the limit, then the head entry. The last waits for the next pass.
  EXPECT_EQ(tap.HandedOut(), std::vector<std::string>{"a"});
  EXPECT_EQ(test::Entries(list), std::vector<std::string>{"b"});
}

TEST_F(DispatchTest, SendFileThreadsStartFiftyMillisecondsApart) {
  tap.InstantWaits();
  CLogList list;
  for (const char* psz : {"a", "b", "c"}) list.AddTail(Entry(psz));
  CQXTransFileThrd thrd;
  EXPECT_TRUE(thrd.DispatchFiles(list));
  EXPECT_EQ(tap.Steps(), (std::vector<std::string>{"send a", "wait 50 ms", "send b",
                                                        "wait 50 ms", "send c", "wait 50 ms"}));
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(DispatchTest, TheSameFileTwiceGoesToTwoThreads) {
  CQXTransFileThrd thrd;
  CLogList list;
  list.AddTail(Entry("same", 1));
  list.AddTail(Entry("same", 2));
  EXPECT_TRUE(thrd.DispatchFiles(list));
  EXPECT_EQ(tap.HandedOut(), (std::vector<std::string>{"same", "same"}));
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(DispatchTest, AThreadThatCannotBeCreatedLeavesItsEntryForTheNextStep) {
  platform.Add(test::Rule(test::Call::CreateThread)
                   .Where([](const test::CallSite& site) { return site.kind == ThreadKind::Task; })
                   .Times(1)
                   .Fail(kErrNotEnoughMemory));
  CQXTransFileThrd thrd;
  CLogList list;
  list.AddTail(Entry("a"));
  list.AddTail(Entry("b"));
  EXPECT_TRUE(thrd.DispatchFiles(list));
  EXPECT_EQ(tap.HandedOut(), std::vector<std::string>{"a"});
  EXPECT_EQ(test::Entries(list), std::vector<std::string>{"b"});
  const std::vector<test::TraceRecord> traces = tap.Traces();
  ASSERT_EQ(traces.size(), 6u);
  EXPECT_EQ(traces[2].strMessage, "Create Send File Thread!");
  EXPECT_FALSE(traces[3].bInfo);
  EXPECT_EQ(traces[4].strMessage, "Create Send File Thread!");
  EXPECT_EQ(traces[5].strMessage, "Start Send File Thread!");
}

TEST_F(DispatchTest, NoThreadIsStartedOnceTheModuleStops) {
  CQXTransFileThrd thrd;
  thrd.StopEvent().Set();
  CLogList list;
  list.AddTail(Entry("a"));
  EXPECT_TRUE(thrd.DispatchFiles(list));
  UploadSettings().RequestStop();
  CQXTransFileThrd other;
  EXPECT_TRUE(other.DispatchFiles(list));
  EXPECT_EQ(tap.TaskCreates(), 0);
  EXPECT_EQ(test::Entries(list), std::vector<std::string>{"a"});
}

// A pass attempts each file once however often it arrives: as a left-over of the pass before, from
// the pending list (the start-up scan, a host that reports the network as reachable again and
// again) and from the failed-file list of an earlier run; and once every attempt has failed
// (the network is down), file.txt names each file once.
struct OncePerPassCase {
  const char* pszName;
  // BlackBox file numbers.
  std::vector<int> leftOver;
  std::vector<int> pending;
  std::vector<int> listed;
};

class DispatchOncePerPassTest : public DispatchTest,
                                public ::testing::WithParamInterface<OncePerPassCase> {
 protected:
  std::string File(int n) {
    const std::string strName = "BlackBoxFile_" + std::to_string(n) + ".velm";
    if (!test::FileExists(NativePath(strName))) MakeFile(strName, "file " + std::to_string(n));
    return ModulePath(strName);
  }
};

TEST_P(DispatchOncePerPassTest, EachFileIsAttemptedOnceAndListedOnce) {
  const OncePerPassCase& c = GetParam();
  tap.bFakeSendFileThreads = false;
  g_NetWorkState = 0;
  std::vector<int> files;
  for (const std::vector<int>* pNumbers : {&c.leftOver, &c.pending, &c.listed}) {
    for (int n : *pNumbers) {
      if (std::find(files.begin(), files.end(), n) == files.end()) files.push_back(n);
    }
  }
  CQXTransFileThrd thrd;
  for (int n : c.leftOver) thrd.m_FileLogList.AddTail(Entry(File(n)));
  std::vector<std::string> pending;
  for (int n : c.pending) pending.push_back(File(n));
  Pend(pending);
  std::string strListed = test::kByteOrderMark;
  for (int n : c.listed) strListed += test::FailedLine(File(n));
  if (!c.listed.empty()) test::WriteFileBytes(NativePath("file.txt"), strListed);

  // The pass makes one step per entry it offers, then waits for the next one.
  const std::string strOffered = A(u8"有 %d 个文件需要传送");
  size_t nOffered = 0;
  RunUntil(thrd, [&] {
    const std::vector<std::string> messages = tap.Messages();
    for (const std::string& strMessage : messages) {
      int n = 0;
      if (sscanf(strMessage.c_str(), strOffered.c_str(), &n) == 1)
        nOffered = static_cast<size_t>(n);
    }
    return nOffered != 0 && static_cast<size_t>(std::count(messages.begin(), messages.end(),
                                                           "Create Send File Thread!")) == nOffered;
  });
  ASSERT_TRUE(Sys().WaitTaskThreads(20000));

  EXPECT_EQ(nOffered, files.size());
  EXPECT_EQ(tap.TaskCreates(), static_cast<int>(files.size()));
  const std::string strList = FailedListBytes();
  for (int n : files) {
    EXPECT_EQ(test::CountOf(strList, test::FailedLine(File(n))), 1u) << File(n);
  }
  EXPECT_EQ(strList.size(),
            test::kByteOrderMark.size() + files.size() * test::FailedLine(File(files[0])).size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchOncePerPassTest,
    ::testing::Values(
        // A restart while uploads fail: the scan lists every file, file.txt the failed ones.
        OncePerPassCase{"RestartWhileUploadsFail", {}, {1, 2, 3}, {1, 2}},
        // A host that reports the network often: each report lists every file again.
        OncePerPassCase{"ReportedOftenWithFailedOnes", {}, {1, 2, 1, 2, 1}, {2}},
        OncePerPassCase{"ListedTwiceByAnEarlierRun", {}, {}, {4, 4, 5}},
        OncePerPassCase{"LeftOverPendingAndListed", {6}, {6, 7}, {6, 7}}),
    [](const ::testing::TestParamInfo<OncePerPassCase>& info) { return info.param.pszName; });

// Whole passes with real send-file threads: more files than slots, and a file twice.
TEST_F(DispatchTest, PassesUploadEveryFileOnceWithRealThreads) {
  tap.bFakeSendFileThreads = false;
  test::FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  UploadSettings().SetProcessInterval(200);
  constexpr int kFiles = 14;
  std::vector<std::string> files;
  for (int i = 1; i <= kFiles; ++i) {
    files.push_back(MakeFile("BlackBoxFile_" + std::to_string(i) + ".velm",
                             "file " + std::to_string(i) + std::string(50000, 'x')));
  }
  files.push_back(files.front());
  Pend(files);
  CQXTransFileThrd thrd;
  RunUntil(thrd, [&] {
    return test::BlackBoxFileNames(install.NativeLogDir()).empty() &&
           g_TransFileThrdNum.load() == 0;
  });
  ASSERT_TRUE(Sys().WaitTaskThreads(20000));
  EXPECT_EQ(server.Files().size(), static_cast<size_t>(kFiles));
  EXPECT_FALSE(FailedListPresent());
}

}  // namespace
}  // namespace velm
