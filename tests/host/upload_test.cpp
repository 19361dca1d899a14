// End to end, through the built library in a service host: records written, rotated and uploaded
// to a loopback FTP server, each exactly once; a server that refuses everything for a while and
// then recovers; a BlackBox file left from an earlier run; and an unload while transfers hang.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::FtpServer;
using test::FtpServerOptions;
using test::HostResult;

constexpr int kRecords = 600;

class UploadHostTest : public ::testing::Test {
 protected:
  // The account and port of the server, and the cadence of the two worker threads (0: default).
  void Configure(const FtpServer& server, uint32_t dwProcessMs, uint32_t dwRotationMs) {
    install.WriteClientConfig("127.0.0.1", "12");
    install.CreateSettingKey();
    test::RegSetString(SETTING_KEY, "FtpUser", server.User());
    ASSERT_EQ(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", test::kFtpPassword).Error(),
              kErrSuccess);
    install.SetSetting("FtpPort", server.Port());
    if (dwProcessMs) install.SetSetting("ProcessInterval", dwProcessMs);
    if (dwRotationMs) install.SetSetting("RotationInterval", dwRotationMs);
  }
  std::string LogFile(const std::string& strName) const {
    return test::NativeJoin(install.NativeLogDir(), strName);
  }
  // Writes the records, waits until all of them have left the log directory, unloads.
  HostResult WriteAndDrain(const std::string& strExeName, uint32_t dwDrainMs) {
    return test::RunTestHost(
        exeDir.Path(), strExeName,
        {"net", "1", "records", std::to_string(kRecords), "1", "record on its way to the server",
         "drain", install.NativeLogDir(), std::to_string(dwDrainMs), "unload"},
        dwDrainMs + 60000);
  }
  // Every record of 1..kRecords found exactly once in the server's files, which all carry their
  // final names.
  void ExpectEveryRecordOnceOnTheServer(const FtpServer& server) {
    std::map<int, int> seen;
    size_t nRecords = 0;
    for (const std::string& strName : server.Files()) {
      EXPECT_EQ(strName.compare(0, 4, "data"), 0) << "temporary name left: " << strName;
      const test::DecodedLog log = test::DecodeLogBytes(server.FileBytes(strName));
      EXPECT_TRUE(log.bByteOrderMark) << strName;
      EXPECT_EQ(log.strTail, "") << strName;
      for (const std::string& strRecord : log.records) {
        ++nRecords;
        EXPECT_EQ(strRecord.substr(strRecord.find('|')), "|audit|record on its way to the server");
        ++seen[std::stoi(strRecord)];
      }
    }
    EXPECT_EQ(nRecords, static_cast<size_t>(kRecords));
    int nLost = 0, nTwice = 0;
    for (int i = 1; i <= kRecords; ++i) {
      nLost += seen[i] == 0;
      nTwice += seen[i] > 1;
    }
    EXPECT_EQ(nLost, 0) << "records lost";
    EXPECT_EQ(nTwice, 0) << "records uploaded more than once";
  }
  void ExpectNothingLeftLocally() {
    EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
    EXPECT_FALSE(test::FileExists(LogFile("file.txt")));
    EXPECT_FALSE(test::FileExists(LogFile("PluginLog.txt")));
  }

  test::InstallDir install;
  test::TempDir exeDir;
};

TEST_F(UploadHostTest, EveryRecordWrittenReachesTheServerExactlyOnce) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  Configure(server, 300, 400);
  install.SetSetting("BlackBoxSize", 1);  // a rotation at every 100th record

  const HostResult result = WriteAndDrain("OXSERVICE.EXE", 60000);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("drained"), std::string::npos);

  ExpectEveryRecordOnceOnTheServer(server);
  ExpectNothingLeftLocally();
  EXPECT_GE(server.Files().size(), 6u);
}

// The same on Debian's vsftpd, and on accounts that may store and rename but not look (SIZE,
// LIST and the like refused with 550): the store's own reply is trusted, every file is renamed
// to its final name and no temporary file is left.
struct ServerKind {
  const char* pszName;
  const char* pszServer;
  const char* pszFault;
};

void PrintTo(const ServerKind& kind, std::ostream* pOut) { *pOut << kind.pszName; }

class UploadHostServerTest : public UploadHostTest,
                             public ::testing::WithParamInterface<ServerKind> {};

TEST_P(UploadHostServerTest, EveryRecordWrittenReachesTheServerExactlyOnce) {
  const ServerKind& kind = GetParam();
  if (std::string(kind.pszServer) == "vsftpd" && !test::VsftpdInstalled()) {
    GTEST_SKIP() << test::kNoVsftpd;
  }
  FtpServerOptions options;
  options.strServer = kind.pszServer;
  options.strFault = kind.pszFault;
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  Configure(server, 300, 400);
  install.SetSetting("BlackBoxSize", 1);

  const HostResult result = WriteAndDrain("oxservice.exe", 60000);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("drained"), std::string::npos);

  ExpectEveryRecordOnceOnTheServer(server);
  ExpectNothingLeftLocally();
  EXPECT_GE(server.Files().size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Servers, UploadHostServerTest,
                         ::testing::Values(ServerKind{"Vsftpd", "vsftpd", "none"},
                                           ServerKind{"VsftpdUploadOnly", "vsftpd", "uploadonly"},
                                           ServerKind{"UploadOnly", "pyftpdlib", "uploadonly"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(UploadHostTest, NothingIsLostWhileTheServerRefusesEverythingForAWhile) {
  FtpServerOptions options;
  options.dwRefuseSeconds = 10;
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  Configure(server, 300, 400);
  install.SetSetting("BlackBoxSize", 1);

  const HostResult result = WriteAndDrain("oxservice.exe", 120000);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;

  const test::FtpStats stats = server.Stats();
  EXPECT_GT(stats.nRefused, 0);
  const std::string strTrace = install.ReadTrace();
  EXPECT_GT(test::CountOf(strTrace, test::AnsiBytes(u8"FTP 服务器断开...")), 0u);
  EXPECT_GT(test::CountOf(strTrace, "Log File...."), 0u) << "no file went through file.txt";
  ExpectEveryRecordOnceOnTheServer(server);
  ExpectNothingLeftLocally();
}

TEST_F(UploadHostTest, AFileLeftInTheFailedListIsUploadedAtTheFirstPass) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  Configure(server, 0, 0);  // the default intervals: only the first pass can do it
  std::string strPlanted = test::kByteOrderMark;
  for (int i = 0; i < 300; ++i) strPlanted += test::Utf16Le(std::to_string(i) + "|audit|old\r\n");
  test::WriteFileBytes(LogFile("BlackBoxFile_7.velm"), strPlanted);
  test::WriteFileBytes(LogFile("file.txt"),
                       test::kByteOrderMark +
                           test::Utf16Le("0\t0\t" + install.LogDir() + "BlackBoxFile_7.velm\r\n"));

  const HostResult result = test::RunTestHost(
      exeDir.Path(), "oxservice.exe", {"drain", install.NativeLogDir(), "30000", "unload"}, 90000);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;

  const std::vector<std::string> files = server.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(test::MatchesDigitPattern(files[0], "data##-##-##-##-##-12.log")) << files[0];
  EXPECT_EQ(server.FileBytes(files[0]), strPlanted);
  EXPECT_FALSE(test::FileExists(LogFile("BlackBoxFile_7.velm")));
  EXPECT_FALSE(test::FileExists(LogFile("file.txt")));
}

TEST_F(UploadHostTest, UnloadingWhileTransfersHangEndsPromptlyAndKeepsTheFiles) {
  FtpServerOptions options;
  options.strFault = "stall";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  Configure(server, 200, 0);
  const std::string strContents(600000, 'z');
  for (const char* pszName :
       {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm", "BlackBoxFile_3.velm"}) {
    test::WriteFileBytes(LogFile(pszName), strContents);
  }
  // The transfers hang with a minute to go before their time-out when the host unloads.
  const std::string strGo = exeDir.Join("go");
  test::HostProcess host(test::TestHostProgram(), exeDir.Path(), "oxservice.exe",
                         {test::BuiltLibrary(), "waitfor", strGo, "30000", "unload"});
  ASSERT_TRUE(host.Started());
  EXPECT_TRUE(test::WaitUntil([&] { return server.Stats().nStores == 3; }, 30000));
  test::WriteFileBytes(strGo, "");
  const HostResult result = host.Wait(45000);
  EXPECT_FALSE(result.bTimedOut) << "the unload waited for the transfers";
  EXPECT_FALSE(result.bCrashed);
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_EQ(server.Stats().nStores, 3);

  // Nothing is lost: the files stay for the start-up scan of the next start.
  EXPECT_EQ(test::BlackBoxFileNames(install.NativeLogDir()).size(), 3u);
  // The abandoned attempts' files are listed for the next start: by the attempts themselves, or
  // by the unload for those it abandoned.
  const std::string strList = test::ReadFileBytes(LogFile("file.txt"));
  for (const char* pszName :
       {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm", "BlackBoxFile_3.velm"}) {
    EXPECT_EQ(test::CountOf(strList, test::Utf16Le(install.LogDir() + pszName + "\r\n")), 1u)
        << pszName << " was not recorded for the next start";
  }
}

TEST_F(UploadHostTest, TheServiceHostLoadsAndUnloadsItsThreadsRepeatedly) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  Configure(server, 0, 0);
  const HostResult result =
      test::RunTestHost(exeDir.Path(), "oxservice.exe", {"cycle", "10"}, 60000);
  EXPECT_FALSE(result.bTimedOut);
  EXPECT_FALSE(result.bCrashed);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  const std::string strTrace = install.ReadTrace();
  EXPECT_EQ(test::CountOf(strTrace, "in time"), 0u) << "a thread did not stop";
#if defined(_WIN32)
  // A thread that is starting holds the module until it is in its body, so a load right after an
  // unload may find the module still loaded and run no start-up of its own.
  EXPECT_GE(test::CountOf(strTrace, "VELMLog.dll is loaded successfully..."), 1u);
#else
  EXPECT_EQ(test::CountOf(strTrace, "VELMLog.dll is loaded successfully..."), 10u);
#endif
}

TEST_F(UploadHostTest, SuccessiveLoadsInOneProcessUploadEachRecordOnceUnderItsOwnName) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  Configure(server, 200, 200);
  // Each load writes a record, which its own rotation and upload take to the server before the
  // unload: every load names its upload after those of the loads before it, often within the
  // same second (that case is driven through the clock in the unit tests).
  constexpr int kLoads = 6;
  std::vector<std::string> args;
  for (int i = 0; i < kLoads; ++i) {
    for (const std::string& strArg :
         {std::string("load"), std::string("normal"), std::to_string(i), std::string("0"),
          std::string("reload"), std::string("drain"), install.NativeLogDir(), std::string("30000"),
          std::string("unload")}) {
      args.push_back(strArg);
    }
  }
  const HostResult result =
      test::RunTestHost(exeDir.Path(), "oxservice.exe", args, 30000 * kLoads + 60000);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;

  // Every record is on the server, under a final name, or still in the log directory.
  std::map<std::string, int> seen;
  for (const std::string& strName : server.Files()) {
    if (strName.compare(0, 4, "data") != 0) continue;
    for (const std::string& strRecord : test::DecodeLogBytes(server.FileBytes(strName)).records)
      ++seen[strRecord];
  }
  std::vector<std::string> local = test::BlackBoxFileNames(install.NativeLogDir());
  local.push_back("PluginLog.txt");
  for (const std::string& strName : local) {
    for (const std::string& strRecord : test::DecodeLog(LogFile(strName)).records)
      ++seen[strRecord];
  }
  EXPECT_EQ(server.Files().size(), static_cast<size_t>(kLoads));
  for (int i = 0; i < kLoads; ++i) {
    EXPECT_EQ(seen[std::to_string(i) + "|audit|reload"], 1) << "record " << i;
  }
}

}  // namespace
}  // namespace velm
