// Faults one after the other or in random order, and what must hold after each: the module goes
// on, no lock stays held, and no record that reached the disk is lost. The file system filling up
// (writes that fail half-way), a registry that refuses every write, and the FTP server's faults in
// a random order (the order's seed is printed).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "include/velmlog.h"
#include "base/locks.h"
#include "module/startup.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "tests/support/upload_env.h"

namespace velm {
namespace {

class StoreFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install.CreateSettingKey();
    m_installed.emplace(platform);
  }
  void TearDown() override {
    m_installed.reset();
    EXPECT_TRUE(test::IsLockFree(g_LogWriteLock));
    EXPECT_TRUE(test::IsLockFree(g_BlackBoxListLock));
  }
  // Every record in the log directory, with how often it is there; torn files noted.
  std::map<std::string, int> RecordsOnDisk(std::vector<std::string>* pProblems) const {
    std::vector<std::string> files = test::BlackBoxFileNames(install.NativeLogDir());
    files.push_back("PluginLog.txt");
    std::map<std::string, int> seen;
    for (const std::string& strName : files) {
      const std::string strPath = test::NativeJoin(install.NativeLogDir(), strName);
      if (!test::FileExists(strPath)) continue;
      const test::DecodedLog log = test::DecodeLog(strPath);
      if (!log.bByteOrderMark || !log.strTail.empty()) {
        pProblems->push_back(strName + " is torn: tail \"" + log.strTail + "\"");
      }
      for (const std::string& strRecord : log.records) ++seen[strRecord];
    }
    return seen;
  }

  test::InstallDir install;
  test::StoreState state{install};
  test::FaultPlatform platform;
  std::optional<test::ScopedPlatform> m_installed;
};

TEST_F(StoreFaultsTest, AFillingDiskLosesOnlyTheRecordsWhoseWriteFailed) {
  test::SetBlackBoxSize(install, 2);  // rotations among the records
  std::mt19937 rng(12);
  std::vector<std::string> kept;
  for (int i = 0; i < 600; ++i) {
    const bool bFail = rng() % 10 == 0;
    if (bFail) test::FailNextWriteHalfway(platform);
    const std::string strText = "record " + std::to_string(i) + " with some text to fill the disk";
    WriteNormalLog(i, 0, strText.c_str());
    if (!bFail) kept.push_back(std::to_string(i) + "|audit|" + strText);
  }
  std::vector<std::string> problems;
  const std::map<std::string, int> seen = RecordsOnDisk(&problems);
  for (const std::string& strProblem : problems) ADD_FAILURE() << strProblem;
  for (const std::string& strRecord : kept) EXPECT_EQ(seen.count(strRecord), 1u) << strRecord;
}

TEST_F(StoreFaultsTest, ARegistryRefusingWritesLosesNoRecord) {
  test::SetBlackBoxSize(install, 2);
  test::RuleCount& refused =
      platform.Add(test::Rule(test::Call::RegSetValue).Fail(kErrAccessDenied));
  test::RuleCount& refusedLazily =
      platform.Add(test::Rule(test::Call::RegSetValueLazily).Fail(kErrAccessDenied));
  std::vector<std::string> written;
  for (int i = 0; i < 600; ++i) {
    const std::string strText = "record " + std::to_string(i) + " while the registry refuses";
    WriteNormalLog(i, 0, strText.c_str());
    written.push_back(std::to_string(i) + "|audit|" + strText);
  }
  EXPECT_GT(refused.Applied() + refusedLazily.Applied(), 0)
      << "no rotation tried to write the registry";
  refused.Remove();
  refusedLazily.Remove();
  WriteNormalLog(600, 0, "after");
  written.push_back("600|audit|after");
  std::vector<std::string> problems;
  const std::map<std::string, int> seen = RecordsOnDisk(&problems);
  for (const std::string& strProblem : problems) ADD_FAILURE() << strProblem;
  for (const std::string& strRecord : written) EXPECT_EQ(seen.count(strRecord), 1u) << strRecord;
}

class FtpFaultsTest : public test::UploadTest {};

TEST_F(FtpFaultsTest, EveryFileArrivesOnceAfterTheServersFaultsInRandomOrder) {
  test::FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  std::vector<std::string> faults = {"login",  "store", "rename", "drop",
                                     "silent", "stall", "flaky",  "none"};
  const uint32_t nSeed = std::random_device{}();
  std::mt19937 rng(nSeed);
  std::shuffle(faults.begin(), faults.end(), rng);
  SCOPED_TRACE("fault order seed " + std::to_string(nSeed));

  // Files large enough that a dropped or stalled transfer is cut in the middle.
  std::vector<std::string> contents;
  std::vector<std::string> pending;
  for (int i = 0; i < 2; ++i) {
    std::string strBytes(100000 + 1000 * i, '\0');
    for (char& c : strBytes) c = static_cast<char>(rng());
    contents.push_back(strBytes);
    pending.push_back(MakeFile("BlackBoxFile_" + std::to_string(i + 1) + ".velm", strBytes));
  }
  auto attempt = [&](const std::string& strFile) {
    CTransFileThrd thrd;
    thrd.m_LogStruct.strFile = strFile;
    thrd.Run();
  };
  for (const std::string& strFault : faults) {
    ASSERT_TRUE(server.SetFault(strFault)) << strFault;
    // What failed is in the failed-file list; what is not, is gone from the disk.
    std::vector<std::string> next;
    for (const std::string& strFile : pending) attempt(strFile);
    for (const __LOG__STRUCT__& entry : TakeFailedList()) next.push_back(entry.strFile);
    for (const std::string& strFile : pending) {
      const bool bListed = std::count(next.begin(), next.end(), strFile) > 0;
      EXPECT_EQ(test::FileExists(test::NativePath(strFile)), bListed)
          << strFile << " after the fault " << strFault;
    }
    pending = next;
  }
  ASSERT_TRUE(server.SetFault("none"));
  for (int nRound = 0; nRound < 3 && !pending.empty(); ++nRound) {
    for (const std::string& strFile : pending) attempt(strFile);
    pending.clear();
    for (const __LOG__STRUCT__& entry : TakeFailedList()) pending.push_back(entry.strFile);
  }
  EXPECT_TRUE(pending.empty());

  std::map<std::string, int> arrived;
  for (const std::string& strName : server.Files()) {
    if (strName.compare(0, 4, "data") == 0) ++arrived[server.FileBytes(strName)];
  }
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(arrived[contents[i]], 1) << "file " << i + 1;
  }
  EXPECT_EQ(arrived.size(), contents.size()) << "a file arrived that was never sent whole";
}

}  // namespace
}  // namespace velm
