// A host's unload stops the module in the service host, whatever the module is doing: parsing a
// failed-file list of a million lines, or uploading to a server that has stopped answering; and
// load after load with uploads running leaves no thread and no handle behind. An unload while the
// host's own threads are inside the exports waits for their calls. Each unload returns
// within the bound, no thread of the module is left, and no file is lost.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ascii_case.h"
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

// What an unload may take: the module's stop bounds and a margin.
constexpr long long kUnloadBoundMs = 15000;

// The times the host printed for its unloads ("unloaded in <ms> ms").
std::vector<long long> UnloadTimes(const std::string& strOutput) {
  std::vector<long long> times;
  const std::string strKey = "unloaded in ";
  for (size_t n = strOutput.find(strKey); n != std::string::npos;
       n = strOutput.find(strKey, n + 1)) {
    times.push_back(std::strtoll(strOutput.c_str() + n + strKey.size(), nullptr, 10));
  }
  return times;
}

// The host's lines "<prefix>threads <n> handles <n>", in order.
struct Counts {
  unsigned long nThreads;
  unsigned long nHandles;
};
std::vector<Counts> CountLines(const std::string& strOutput, const std::string& strPrefix) {
  std::vector<Counts> counts;
  const std::string strKey = strPrefix + "threads ";
  for (size_t n = strOutput.find(strKey); n != std::string::npos;
       n = strOutput.find(strKey, n + 1)) {
    if (n != 0 && strOutput[n - 1] != '\n') continue;
    char* pEnd = nullptr;
    const unsigned long nThreads = std::strtoul(strOutput.c_str() + n + strKey.size(), &pEnd, 10);
    const char* pHandles = strstr(pEnd, "handles ");
    if (!pHandles) continue;
    counts.push_back({nThreads, std::strtoul(pHandles + 8, nullptr, 10)});
  }
  return counts;
}

// The host ran every command and ended by itself.
::testing::AssertionResult RanToTheEnd(const HostResult& result) {
  if (result.bTimedOut) return ::testing::AssertionFailure() << "timed out\n" << result.strOutput;
  if (result.bCrashed || result.nExitCode != 0) {
    return ::testing::AssertionFailure()
           << (result.bCrashed ? "crashed, " : "") << "exit code " << result.nExitCode << "\n"
           << result.strOutput;
  }
  return ::testing::AssertionSuccess();
}

// Whether the host's "modules" lines name the module's library.
bool ModuleListed(const std::string& strOutput) {
  const std::string strLower = AsciiLowerCase(strOutput);
  for (size_t n = strLower.find("\nmodule "); n != std::string::npos;
       n = strLower.find("\nmodule ", n + 1)) {
    const size_t nEnd = strLower.find('\n', n + 1);
    if (strLower.substr(n, nEnd == std::string::npos ? nEnd : nEnd - n).find("velmlog") !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

class UnloadHostTest : public ::testing::Test {
 protected:
  void Configure(const FtpServer& server, uint32_t dwProcessMs) {
    install.WriteClientConfig("127.0.0.1", "12");
    install.CreateSettingKey();
    test::RegSetString(SETTING_KEY, "FtpUser", test::kFtpUser);
    ASSERT_EQ(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", test::kFtpPassword).Error(),
              kErrSuccess);
    install.SetSetting("FtpPort", server.Port());
    install.SetSetting("ProcessInterval", dwProcessMs);
  }
  std::string LogFile(const std::string& strName) const {
    return test::NativeJoin(install.NativeLogDir(), strName);
  }
  std::string Listed(const std::string& strName) const {
    return test::Utf16Le("0\t0\t" + install.LogDir() + strName + "\r\n");
  }

  test::InstallDir install;
  test::TempDir exeDir;
};

TEST_F(UnloadHostTest, UnloadWhileAHugeFailedListIsParsedKeepsEveryLine) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  Configure(server, 60000);
  // One entry, then a million lines that do not parse, each of which costs a trace line: the
  // walk takes far longer than the host waits before it unloads.
  std::string strList = test::kByteOrderMark + Listed("BlackBoxFile_1.velm");
  const std::string strBad = test::Utf16Le("x\r\n");
  strList.reserve(strList.size() + 1000000 * strBad.size());
  for (int i = 0; i < 1000000; ++i) strList += strBad;
  test::WriteFileBytes(LogFile("file.txt"), strList);
  test::WriteFileBytes(LogFile("BlackBoxFile_1.velm"), test::kByteOrderMark);

  const HostResult result = test::RunTestHost(
      exeDir.Path(), "oxservice.exe",
      {"waittext", install.NativeTracePath(), "SetLogStruct", "60000", "unload"}, 120000);
  ASSERT_TRUE(RanToTheEnd(result));
  const std::vector<long long> times = UnloadTimes(result.strOutput);
  ASSERT_EQ(times.size(), 1u) << result.strOutput;
  EXPECT_LT(times[0], kUnloadBoundMs);
  // The walk was cut short, and the list is as it was: nothing taken over, nothing lost.
  EXPECT_LT(test::CountOf(install.ReadTrace(), "SetLogStruct"), 1000000u);
  EXPECT_TRUE(test::ReadFileBytes(LogFile("file.txt")) == strList) << "file.txt was changed";
  EXPECT_TRUE(test::FileExists(LogFile("BlackBoxFile_1.velm")));
}

// The unload returns within the bound and unmaps the module even though no stalled call can be
// interrupted (under Wine none can): such a call is abandoned, and once the server goes away and
// the call returns, its thread ends without touching the unmapped code.
TEST_F(UnloadHostTest, UnloadWithTenUploadsStalledCancelsThemAndKeepsTheirFiles) {
  FtpServerOptions options;
  options.strFault = "stall";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  Configure(server, 200);
  constexpr int kFiles = 10;
  std::vector<std::string> names;
  for (int i = 1; i <= kFiles; ++i) {
    names.push_back("BlackBoxFile_" + std::to_string(i) + ".velm");
    test::WriteFileBytes(LogFile(names.back()), std::string(20000, static_cast<char>('a' + i)));
  }
  const std::string strGo = exeDir.Join("go");
  const std::string strUnloaded = exeDir.Join("unloaded");
  test::HostProcess host(test::TestHostProgram(), exeDir.Path(), "oxservice.exe",
                         {test::BuiltLibrary(), "waitfor", strGo, "60000", "unload", "modules",
                          "counts", "touch", strUnloaded, "settle", "120000", "counts"});
  ASSERT_TRUE(host.Started());
  // Every upload is stuck in its store when the host unloads.
  const bool bStalled = test::WaitUntil([&] { return server.Stats().nStores == kFiles; }, 60000);
  test::WriteFileBytes(strGo, "");
  const bool bUnloaded = test::WaitUntil([&] { return test::FileExists(strUnloaded); }, 60000);
  server.Stop();
  const HostResult result = host.Wait(180000);
  ASSERT_TRUE(bStalled) << result.strOutput;
  ASSERT_TRUE(bUnloaded) << result.strOutput;
  ASSERT_TRUE(RanToTheEnd(result));
  const std::vector<long long> times = UnloadTimes(result.strOutput);
  ASSERT_EQ(times.size(), 1u) << result.strOutput;
  EXPECT_LT(times[0], kUnloadBoundMs);
  EXPECT_FALSE(ModuleListed(result.strOutput)) << "the module stayed loaded\n" << result.strOutput;

  const std::vector<Counts> now = CountLines(result.strOutput, "");
  const std::vector<Counts> base = CountLines(result.strOutput, "base ");
  ASSERT_EQ(now.size(), 2u);
  ASSERT_EQ(base.size(), 2u);
  // The trace tells how many uploads the unload abandoned: every one where their calls cannot
  // be interrupted (Wine), none where the unload interrupts them and waits (POSIX).
  const std::string strAbandoned = "Send file threads abandoned at unload: ";
#if defined(_WIN32)
  if (!test::StalledTransfersCanBeAbandoned()) {
    EXPECT_EQ(test::CountOf(install.ReadTrace(), strAbandoned + std::to_string(kFiles)), 1u)
        << install.ReadTrace();
  }
#else
  EXPECT_EQ(test::CountOf(install.ReadTrace(), strAbandoned), 0u) << install.ReadTrace();
  // The unload waited for every thread: none is left once it has returned.
  EXPECT_EQ(now[0].nThreads, base[0].nThreads) << result.strOutput;
#endif
  // The abandoned threads are gone once their calls returned.
  EXPECT_EQ(now[1].nThreads, base[1].nThreads) << result.strOutput;
  // Nothing reached the server under its final name, so every file is still here and listed.
  for (const std::string& strName : server.Files()) EXPECT_NE(strName.compare(0, 4, "data"), 0);
  const std::string strList = test::ReadFileBytes(LogFile("file.txt"));
  for (const std::string& strName : names) {
    EXPECT_TRUE(test::FileExists(LogFile(strName))) << strName;
    EXPECT_EQ(test::CountOf(strList, Listed(strName)), 1u) << strName << " is not listed";
  }
}

TEST_F(UnloadHostTest, FiftyLoadsAndUnloadsWithUploadsRunningLeaveNothingBehind) {
  FtpServerOptions options;
  options.strFault = "slow";
  options.dwSlowRate = 10000;  // a file of 10 KB takes a second
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  Configure(server, 100);
  constexpr int kCycles = 50;
  for (int i = 1; i <= 20; ++i) {
    test::WriteFileBytes(LogFile("BlackBoxFile_" + std::to_string(i) + ".velm"),
                         std::string(10000, 'u'));
  }
  // Each load lets the first uploads begin before it unloads; the first cycle's counts are the
  // ones to come back to, once the system's own libraries have set themselves up.
  std::vector<std::string> args;
  for (int i = 0; i < kCycles; ++i) {
    for (const char* pszArg : {"load", "sleep", "100", "unload"}) args.push_back(pszArg);
    if (i == 0 || i == kCycles - 1) {
      for (const char* pszArg : {"settle", "60000", "counts"}) args.push_back(pszArg);
    }
  }

  const HostResult result = test::RunTestHost(exeDir.Path(), "oxservice.exe", args, 600000);
  ASSERT_TRUE(RanToTheEnd(result));
  const std::vector<long long> times = UnloadTimes(result.strOutput);
  ASSERT_EQ(times.size(), static_cast<size_t>(kCycles)) << result.strOutput;

  for (long long nMs : times) EXPECT_LT(nMs, kUnloadBoundMs);
  const std::vector<Counts> counts = CountLines(result.strOutput, "");
  const std::vector<Counts> base = CountLines(result.strOutput, "base ");
  ASSERT_EQ(counts.size(), 2u) << result.strOutput;
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(counts[0].nThreads, base[0].nThreads) << result.strOutput;
  EXPECT_EQ(counts[1].nThreads, base[0].nThreads) << result.strOutput;
  EXPECT_EQ(counts[1].nHandles, counts[0].nHandles) << result.strOutput;
  EXPECT_GT(server.Stats().nStores, 0) << "no upload ran";
  // Every load ran its whole start-up: no unload was held off by a running upload. (On Windows a
  // thread that is starting holds the module until it is in its body, so now and then a load
  // right after an unload finds the module still loaded.)
  const size_t nStarts =
      test::CountOf(install.ReadTrace(), "VELMLog.dll is loaded successfully...");
#if defined(_WIN32)
  EXPECT_GE(nStarts, static_cast<size_t>(kCycles) / 2);
#else
  EXPECT_EQ(nStarts, static_cast<size_t>(kCycles));
#endif
}

// A host unloads the module while eight of its threads are inside WriteNormalLog, waiting for
// the audit log that another process (this test) holds. The unload waits for them: each call
// ends and returns into the host, which runs to its end, as the service host and as another.
class UnloadWithCallsInsideTest : public UnloadHostTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(UnloadWithCallsInsideTest, UnloadWaitsForTheCallsAndTheHostGoesOn) {
  constexpr int kCallers = 8;
  const std::string strAuditLog = test::NativePath(install.AuditLogPath());
  test::WriteFileBytes(strAuditLog, "");
  Result<std::unique_ptr<File>> held =
      Sys().OpenFile(install.AuditLogPath().c_str(), FileAccess::Write, FileShare::None,
                     FileDisposition::OpenExisting);
  ASSERT_TRUE(held.Ok()) << held.Error();
  std::unique_ptr<File> pHeld = held.Take();

  const std::string strUnloaded = exeDir.Join("unloaded");
  test::HostProcess host(
      test::TestHostProgram(), exeDir.Path(), GetParam(),
      {test::BuiltLibrary(), "callers", std::to_string(kCallers), "1", "inside", "waitcount",
       install.NativeTracePath(), "Write Normal...", std::to_string(kCallers), "60000", "unload",
       "touch", strUnloaded, "join"});
  ASSERT_TRUE(host.Started());
  // Every caller has traced its entry, so all are inside when the host unloads; the first waits
  // for the file, the others for the writer's lock behind it. The file is released once the unload
  // waits for them (or, where nothing waits, once the unload has returned).
  const std::string strWaitLine = "Unload waits for export calls in progress: ";
  const bool bUnloading = test::WaitUntil(
      [&] {
        return install.ReadTrace().find(strWaitLine) != std::string::npos ||
               test::FileExists(strUnloaded);
      },
      60000);
  pHeld.reset();
  const HostResult result = host.Wait(120000);
  ASSERT_TRUE(bUnloading) << result.strOutput;
  ASSERT_TRUE(RanToTheEnd(result));
  EXPECT_NE(result.strOutput.find("returned " + std::to_string(kCallers)), std::string::npos)
      << result.strOutput;
  EXPECT_NE(install.ReadTrace().find(strWaitLine + std::to_string(kCallers)), std::string::npos)
      << install.ReadTrace();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UnloadWithCallsInsideTest, ::testing::Values("oxservice.exe", "otherhost.exe"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      return std::string(info.param).substr(0, std::string(info.param).find('.'));
    });

}  // namespace
}  // namespace velm
