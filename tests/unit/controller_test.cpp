// The controller: StartAllThreads with its flags, traces and results, the settings it reads, the
// rotation timer thread, and the stop of every thread when the controller is deleted.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/tool_platform.h"
#include "store/record_writer.h"
#include "tests/support/upload_env.h"
#include "upload/qxthread.h"

namespace velm {
namespace {

std::string A(const char8_t* psz) { return test::AnsiBytes(psz); }

class ControllerTest : public test::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    install.CreateSettingKey();
    g_pCtr = new CQXCtr;
  }
  void TearDown() override {
    DeleteController();
    UploadTest::TearDown();
  }
  static void DeleteController() {
    CQXCtr* pCtr = g_pCtr;
    g_pCtr = nullptr;
    delete pCtr;
  }
  // The traces written by this (the starting) thread.
  std::vector<std::string> OwnTraces() {
    const uint32_t dwSelf = Sys().ThreadId();
    std::vector<std::string> messages;
    for (const test::TraceRecord& record : tap.Traces()) {
      if (record.dwThreadId == dwSelf) messages.push_back(record.strMessage);
    }
    return messages;
  }
  std::string ThreadIdTrace(size_t i) {
    const std::vector<uint32_t> ids = tap.WorkerIds();
    return ids.size() > i ? A(u8"线程ID ") + std::to_string(ids[i]) : "no thread";
  }
};

TEST_F(ControllerTest, StartAllThreadsStartsWhatItsFlagsAsk) {
  const struct {
    unsigned flags;
    int nThreads;
    bool bProcessing;
  } cases[] = {{0, 0, false}, {4, 0, false}, {1, 1, false}, {2, 1, true}, {3, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    tap.ClearTraces();
    const int nBefore = tap.WorkerCreates();
    const size_t nIds = tap.WorkerIds().size();
    EXPECT_EQ(StartAllThreads(c.flags), 0);
    EXPECT_EQ(tap.WorkerCreates() - nBefore, c.nThreads);
    std::vector<std::string> expected;
    if (c.bProcessing)
      expected = {"Create Thread Now!", ThreadIdTrace(nIds), "Start thread Now!\n"};
    EXPECT_EQ(OwnTraces(), expected);
    if (c.bProcessing) {
      EXPECT_TRUE(test::WaitUntil(
          [&] {
            for (const std::string& s : tap.Messages()) {
              if (s.rfind("Thread -- Processing-File thread TID:", 0) == 0) return true;
            }
            return false;
          },
          10000));
    }
    DeleteController();
    g_pCtr = new CQXCtr;
  }
}

TEST_F(ControllerTest, AThreadThatDoesNotStartIsReportedInTheResult) {
  const struct {
    unsigned flags;
    int nFailCreates;
    bool bFailPriority;
    int nResult;
    std::vector<std::string> traces;
  } cases[] = {
      {2, 1, false, 2, {"Create Thread Now!", "Create Thread Error!"}},
      {1, 1, false, 1, {}},
      {3, 2, false, 3, {"Create Thread Now!", "Create Thread Error!"}},
      {2, 0, true, 2, {"Create Thread Now!", "@", "Set Thread Priority Error!"}},
      {1, 0, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags * 100 + c.nFailCreates * 10 + c.bFailPriority);
    tap.ClearTraces();
    const size_t nIds = tap.WorkerIds().size();
    const auto isWorker = [](const test::CallSite& site) {
      return site.kind == ThreadKind::Worker;
    };
    test::RuleCount& creates = platform.Add(test::Rule(test::Call::CreateThread)
                     .Where(isWorker)
                     .Times(c.nFailCreates)
                     .Fail(kErrNotEnoughMemory));
    test::RuleCount* pPriority = nullptr;
    if (c.bFailPriority) {
      pPriority = &platform.Add(
          test::Rule(test::Call::ThreadSetPriority).Where(isWorker).Fail(kErrAccessDenied));
    }
    EXPECT_EQ(StartAllThreads(c.flags), c.nResult);
    std::vector<std::string> expected = c.traces;
    for (std::string& s : expected) {
      if (s == "@") s = ThreadIdTrace(nIds);
    }
    EXPECT_EQ(OwnTraces(), expected);
    creates.Remove();
    if (pPriority) pPriority->Remove();
    // A thread left suspended is stopped with the rest.
    DeleteController();
    EXPECT_EQ(test::CountOf(install.ReadTrace(), "did not stop in time"), 0u);
    g_pCtr = new CQXCtr;
  }
  CQXCtr* pCtr = g_pCtr;
  g_pCtr = nullptr;
  EXPECT_EQ(StartAllThreads(3), 3) << "without a controller nothing starts";
  g_pCtr = pCtr;
}

TEST_F(ControllerTest, SettingsAreReadWhenTheThreadsStart) {
  const struct {
    bool bUser, bPassword;
    uint32_t dwPort, dwProcess, dwRotation;  // 0: not set
    bool bAccount;
    uint16_t nPort;
    uint32_t dwProcessExpected, dwRotationExpected;
  } cases[] = {
      {true, true, 2121, 1500, 2500, true, 2121, 1500, 2500},
      {false, false, 0, 0, 0, false, 21, 60000, 180000},
      {true, false, 70000, 0, 0, false, 21, 60000, 180000},
      {false, true, 0, 0, 0, false, 21, 60000, 180000},
  };
  for (const auto& c : cases) {
    test::RegDeleteKeyTree(SETTING_KEY);
    install.CreateSettingKey();
    if (c.bUser) test::RegSetString(SETTING_KEY, FTP_USER_SETTING.pszName, "operatorab");
    if (c.bPassword) {
      ASSERT_EQ(NativeTools()
                    .StoreSecret(SETTING_KEY, FTP_PASSWORD_SETTING.pszName, "passwordab")
                    .Error(),
                kErrSuccess);
    }
    if (c.dwPort) install.SetSetting(FTP_PORT_SETTING.pszName, c.dwPort);
    if (c.dwProcess) install.SetSetting(PROCESS_INTERVAL_SETTING.pszName, c.dwProcess);
    if (c.dwRotation) install.SetSetting(ROTATION_INTERVAL_SETTING.pszName, c.dwRotation);
    EXPECT_EQ(StartAllThreads(0), 0);
    EXPECT_EQ(UploadSettings().Values().strFtpPassword, "")
        << "the password is read by the first attempt";
    EXPECT_EQ(UploadSettings().ResolveAccount(), c.bAccount);
    EXPECT_EQ(UploadSettings().Values().bHaveAccount, c.bAccount);
    if (c.bAccount) {
      EXPECT_EQ(UploadSettings().Values().strFtpUser, "operatorab");
      EXPECT_EQ(UploadSettings().Values().strFtpPassword, "passwordab");
    }
    EXPECT_EQ(UploadSettings().Values().nFtpPort, c.nPort);
    EXPECT_EQ(UploadSettings().Values().dwProcessInterval, c.dwProcessExpected);
    EXPECT_EQ(UploadSettings().Values().dwRotationInterval, c.dwRotationExpected);
  }
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "passwordab"), 0u) << "the password was traced";
}

// A number setting is read only from a REG_DWORD value. Four bytes of another type are not a
// number: the text "600" with its terminator would read as 3158070 (a 53-minute interval).
TEST_F(ControllerTest, ANumberSettingOfAnotherTypeKeepsTheDefault) {
  const struct {
    const KnownSetting& setting;
    uint32_t (*read)();
  } settings[] = {
      {FTP_PORT_SETTING, [] { return uint32_t{UploadSettings().Values().nFtpPort}; }},
      {PROCESS_INTERVAL_SETTING, [] { return UploadSettings().Values().dwProcessInterval; }},
      {ROTATION_INTERVAL_SETTING, [] { return UploadSettings().Values().dwRotationInterval; }},
  };
  const struct {
    const char* pszName;
    uint32_t dwType;
    std::string data;
  } stored[] = {
      {"REG_SZ", kRegSz, std::string("600", 4)},
      {"REG_BINARY", kRegBinary, std::string("\x58\x02\x00\x00", 4)},
  };
  for (const auto& c : settings) {
    for (const auto& value : stored) {
      SCOPED_TRACE(std::string(c.setting.pszName) + " as " + value.pszName);
      test::RegDeleteKeyTree(SETTING_KEY);
      install.CreateSettingKey();
      test::RegSetRaw(SETTING_KEY, c.setting.pszName, value.dwType, value.data);
      EXPECT_EQ(StartAllThreads(0), 0);
      EXPECT_EQ(c.read(), c.setting.dwDefault);
    }
    // The same bytes as a REG_DWORD are read: the values above differ only in their type.
    test::RegSetRaw(SETTING_KEY, c.setting.pszName, kRegDword, stored[1].data);
    EXPECT_EQ(StartAllThreads(0), 0);
    EXPECT_EQ(c.read(), 600u) << c.setting.pszName;
  }
}

TEST_F(ControllerTest, TheTimerThreadRotatesAtOnceAndThenEveryInterval) {
  install.SetSetting(ROTATION_INTERVAL_SETTING.pszName, 300);
  WriteLogRecord("audit", 1, 0, "first");
  ASSERT_EQ(StartAllThreads(1), 0);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return test::BlackBoxFileNames(install.NativeLogDir()).size() == 1; }, 10000));
  WriteLogRecord("audit", 2, 0, "second");
  EXPECT_TRUE(test::WaitUntil(
      [&] { return test::BlackBoxFileNames(install.NativeLogDir()).size() == 2; }, 10000));
  DeleteController();
  const std::vector<std::string> names = test::BlackBoxFileNames(install.NativeLogDir());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(test::DecodeLog(NativePath(names[0])).records,
            std::vector<std::string>{"1|audit|first"});
}

// The pause between two checks is a wait through the platform: here it lets the first interval
// of ten minutes pass at once, while a record is written in it, and the second check rotates that
// record. The second interval is waited for until the controller is deleted.
TEST_F(ControllerTest, TheTimerThreadsIntervalPassesThroughThePlatform) {
  install.SetSetting(ROTATION_INTERVAL_SETTING.pszName, 600000);
  platform.Add(test::Rule(test::Call::WaitEvent)
                   .Where([](const test::CallSite& site) { return site.dwMs == 600000; })
                   .Nth(1)
                   .Succeed()
                   .Before([](const test::CallSite&) {
                     WriteLogRecord("audit", 2, 0, "in the interval");
                   }));
  WriteLogRecord("audit", 1, 0, "first");
  ASSERT_EQ(StartAllThreads(1), 0);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return test::BlackBoxFileNames(install.NativeLogDir()).size() == 2; }, 10000));
  DeleteController();
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "did not stop in time"), 0u);
  const std::vector<std::string> names = test::BlackBoxFileNames(install.NativeLogDir());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(test::DecodeLog(NativePath(names[0])).records,
            std::vector<std::string>{"1|audit|first"});
  EXPECT_EQ(test::DecodeLog(NativePath(names[1])).records,
            std::vector<std::string>{"2|audit|in the interval"});
}

TEST_F(ControllerTest, DeletingTheControllerStopsEverythingPromptlyAndLosesNothing) {
  test::FtpServerOptions options;
  options.strFault = "stall";
  test::FtpServer server(options);
  ASSERT_TRUE(server.Running());
  test::RegSetString(SETTING_KEY, FTP_USER_SETTING.pszName, test::kFtpUser);
  ASSERT_EQ(NativeTools()
                .StoreSecret(SETTING_KEY, FTP_PASSWORD_SETTING.pszName, test::kFtpPassword)
                .Error(),
            kErrSuccess);
  install.SetSetting(FTP_PORT_SETTING.pszName, server.Port());
  std::vector<std::string> files;
  {
    CSingleLock guard(g_BlackBoxListLock);
    for (int i = 1; i <= 3; ++i) {
      files.push_back(MakeFile("BlackBoxFile_" + std::to_string(i) + ".velm",
                               std::string(400000, static_cast<char>('0' + i))));
      __LOG__STRUCT__ entry;
      entry.strFile = files.back();
      g_BlackBoxList.AddTail(entry);
    }
  }
  ASSERT_EQ(StartAllThreads(3), 0);
  // Every transfer is stuck, with a minute to go before its time-out.
  ASSERT_TRUE(test::WaitUntil([&] { return server.Stats().nStores == 3; }, 30000));
  EXPECT_EQ(UploadSettings().Values().dwIdleTimeoutMs, FTP_IDLE_TIMEOUT_MS);

  std::atomic<bool> bDeleted{false};
  std::thread unload([&] {
    DeleteController();
    bDeleted = true;
  });
  const bool bPrompt = test::WaitUntil([&] { return bDeleted.load(); }, 20000);
  unload.join();
  EXPECT_TRUE(bPrompt) << "stopping waited for the transfers' time-out";
  if (test::StalledTransfersCanBeAbandoned()) {
    EXPECT_EQ(g_TransFileThrdNum.load(), 0);
    EXPECT_EQ(test::CountOf(install.ReadTrace(), "in time"), 0u);
  } else {
    // The bounded wait gave up on the stuck transfers and said so; they end, and record their
    // files, once the server goes away.
    EXPECT_EQ(test::CountOf(install.ReadTrace(), "Send file threads did not end in time"), 1u);
    server.Stop();
    EXPECT_TRUE(test::WaitUntil([&] { return g_TransFileThrdNum.load() == 0; }, 20000));
  }
  for (const char* strName :
       {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm", "BlackBoxFile_3.velm"}) {
    EXPECT_TRUE(test::FileExists(NativePath(strName)));
  }
  std::vector<std::string> recorded;
  for (const __LOG__STRUCT__& entry : TakeFailedList()) recorded.push_back(entry.strFile);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, files);
}

TEST_F(ControllerTest, AControllerWithoutThreadsStopsNothing) {
  DeleteController();
  EXPECT_EQ(tap.WorkerCreates(), 0);
  EXPECT_TRUE(tap.Messages().empty());
  g_pCtr = new CQXCtr;
}

}  // namespace
}  // namespace velm
