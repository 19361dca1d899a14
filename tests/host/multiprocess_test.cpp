// Several host processes write the same audit log at once while it is rotated: no record is lost
// or doubled, and no BlackBox file replaces another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/records.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr int PROCESSES = 4;
constexpr int RECORDS_PER_PROCESS = 5000;
constexpr int UID_STRIDE = 1000000;
constexpr const char* TEXT = "multi-process record text";

TEST(MultiProcess, EveryRecordExactlyOnceAcrossRotations) {
  // No trace directory: 20000 trace lines would only slow the hosts down.
  test::InstallDir::Options options;
  options.bRunDir = false;
  test::InstallDir install(options);
  install.CreateSettingKey();
  test::TempDir hostDir;

  // Hosts other than the service rotate past 100 KB: 4 x 5000 records of about 80 bytes make a
  // rotation every few hundred records, while the other processes keep writing.
  std::vector<std::unique_ptr<test::HostProcess>> hosts;
  for (int p = 0; p < PROCESSES; ++p) {
    hosts.push_back(std::make_unique<test::HostProcess>(
        test::TestHostProgram(), hostDir.Path(), "writer" + std::to_string(p) + ".exe",
        std::vector<std::string>{test::BuiltLibrary(), "records",
                                 std::to_string(RECORDS_PER_PROCESS),
                                 std::to_string(p * UID_STRIDE), TEXT}));
    ASSERT_TRUE(hosts.back()->Started());
  }
  for (auto& pHost : hosts) {
    const test::HostResult result = pHost->Wait(600000);
    EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
    EXPECT_FALSE(result.bTimedOut);
  }

  std::vector<std::string> files = test::BlackBoxFileNames(install.NativeLogDir());
  EXPECT_GE(files.size(), 10u) << "too few rotations to test anything";
  uint32_t dwGuid = 0;
  ASSERT_TRUE(install.GetSetting("BlackBoxGUID", &dwGuid));
  files.push_back("PluginLog.txt");

  std::map<long, int> seen;
  size_t nBadRecords = 0;
  for (const std::string& strName : files) {
    SCOPED_TRACE(strName);
    const test::DecodedLog log = test::DecodeLog(test::NativeJoin(install.NativeLogDir(), strName));
    ASSERT_TRUE(log.bRead);
    // Each file begins with its own mark and ends with a whole record.
    EXPECT_TRUE(log.bByteOrderMark);
    EXPECT_TRUE(log.strTail.empty());
    for (const std::string& strRecord : log.records) {
      const size_t nBar = strRecord.find('|');
      if (nBar == std::string::npos || strRecord.substr(nBar) != std::string("|audit|") + TEXT) {
        if (++nBadRecords <= 5) ADD_FAILURE() << "malformed record: " << strRecord;
        continue;
      }
      ++seen[std::atol(strRecord.substr(0, nBar).c_str())];
    }
    if (strName != "PluginLog.txt") {
      const long nNumber = std::atol(strName.c_str() + 13);
      EXPECT_LE(nNumber, static_cast<long>(dwGuid));
    }
  }

  int nLost = 0;
  int nDoubled = 0;
  for (int p = 0; p < PROCESSES; ++p) {
    for (int i = 0; i < RECORDS_PER_PROCESS; ++i) {
      const auto it = seen.find(static_cast<long>(p) * UID_STRIDE + i);
      if (it == seen.end()) {
        ++nLost;
      } else if (it->second > 1) {
        nDoubled += it->second - 1;
      }
    }
  }
  EXPECT_EQ(nLost, 0);
  EXPECT_EQ(nDoubled, 0);
  EXPECT_EQ(nBadRecords, 0u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(PROCESSES * RECORDS_PER_PROCESS));
  RecordProperty("blackbox_files", static_cast<int>(files.size() - 1));
}

}  // namespace
}  // namespace velm
