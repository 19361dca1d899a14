// The audit record store seen from a host that loads the built library: the record bytes and the
// size-driven rotation of a host other than the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/records.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::kByteOrderMark;

// gtest builds a new fixture for each test, so each one starts with its own install and host
// directory. Run always uses a host name other than the service's, which selects the smaller
// rotation limit.
class RecordStoreHostTest : public ::testing::Test {
 protected:
  std::string LogFile(const std::string& strName) const {
    return test::NativeJoin(install.NativeLogDir(), strName);
  }
  test::HostResult Run(const std::vector<std::string>& args) {
    return test::RunTestHost(hostDir.Path(), "otherhost.exe", args);
  }

  test::InstallDir install;
  test::TempDir hostDir;
};

// The text arrives URL-encoded: the plus becomes a space and %41 becomes A, giving "5|audit|a bA".
// The second number, 7, does not appear in the record.
TEST_F(RecordStoreHostTest, WorkedExampleIsByteExact) {
  const test::HostResult result = Run({"normal", "5", "7", "a+b%41"});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  // The explicit length is needed because the UTF-16 text contains zero bytes, at which a plain C
  // string would end. It is 2 bytes of mark plus 14 characters of 2 bytes, CR LF included: 30.
  const std::string expected(
      "\xFF\xFE\x35\x00\x7C\x00\x61\x00\x75\x00\x64\x00\x69\x00\x74\x00"
      "\x7C\x00\x61\x00\x20\x00\x62\x00\x41\x00\x0D\x00\x0A\x00",
      30);
  EXPECT_EQ(test::ReadFileBytes(LogFile("PluginLog.txt")), expected);
  EXPECT_NE(install.ReadTrace().find("Write Normal..."), std::string::npos);
}

TEST_F(RecordStoreHostTest, HundredthRecordStartsAFreshFileInAnyHost) {
  // No "BlackBoxGUID" yet, and a host that is not the service: its limit is 100 KB, and 99
  // records of about 600 characters pass it.
  install.CreateSettingKey();
  // A record such as "10|audit|" plus 600 characters and CR LF is 611 characters or 1222 bytes, so
  // 99 of them come to about 120,900 bytes, above the limit of 102,400.
  const std::string strText(600, 'r');
  const test::HostResult result = Run({"records", "100", "1", strText});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;

  const test::DecodedLog blackBox = test::DecodeLog(LogFile("BlackBoxFile_2.velm"));
  ASSERT_TRUE(blackBox.bRead);
  EXPECT_TRUE(blackBox.bByteOrderMark);
  // The check comes before the hundredth record is written, so that record is missing here and
  // opens the new log file instead.
  ASSERT_EQ(blackBox.records.size(), 99u);
  for (size_t i = 0; i < blackBox.records.size(); ++i) {
    EXPECT_EQ(blackBox.records[i], std::to_string(i + 1) + "|audit|" + strText);
  }
  EXPECT_TRUE(blackBox.strTail.empty());

  const std::string strLog = test::ReadFileBytes(LogFile("PluginLog.txt"));
  EXPECT_EQ(strLog.substr(0, 2), kByteOrderMark);
  const test::DecodedLog log = test::DecodeLogBytes(strLog);
  EXPECT_EQ(log.records, std::vector<std::string>{"100|audit|" + strText});

  uint32_t dwGuid = 0;
  ASSERT_TRUE(install.GetSetting("BlackBoxGUID", &dwGuid));
  EXPECT_EQ(dwGuid, 2u);
  // Exactly one file: the hundred records cause a single rotation.
  EXPECT_EQ(test::BlackBoxFileNames(install.NativeLogDir()),
            std::vector<std::string>{"BlackBoxFile_2.velm"});
}

TEST_F(RecordStoreHostTest, DecoderToolPrintsTheRecords) {
  // Both kinds of record go to the same log file and differ in the middle field, audit or warning.
  // The host has ended before the decoder opens the file.
  ASSERT_EQ(Run({"normal", "1", "0", "first", "alarm", "2", "0", "second"}).nExitCode, 0);
  test::HostProcess decode(test::HostPath(VELM_DECODE_TOOL_PATH), hostDir.Path(), "velm_decode.exe",
                           {"-f", LogFile("PluginLog.txt")});
  ASSERT_TRUE(decode.Started());
  const test::HostResult result = decode.Wait(60000);
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  const std::string strFile = LogFile("PluginLog.txt");
  EXPECT_NE(result.strOutput.find(strFile + "\t1|audit|first"), std::string::npos)
      << result.strOutput;
  EXPECT_NE(result.strOutput.find(strFile + "\t2|warning|second"), std::string::npos);
}

TEST_F(RecordStoreHostTest, NetworkStateFromTheHost) {
  // Planted before the host starts, so that the scan has a file to report.
  test::WriteFileBytes(LogFile("BlackBoxFile_7.velm"), "x");
  const test::HostResult result = Run({"net", "2", "net", "1"});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("net 2"), std::string::npos);
  EXPECT_NE(result.strOutput.find("net 1"), std::string::npos);
  const std::string strTrace = install.ReadTrace();
  const size_t nFalse = strTrace.find("Get NetWork State False!");
  const size_t nTrue = strTrace.find("Get NetWork State True!");
  ASSERT_NE(nFalse, std::string::npos);
  // npos is the largest size_t, so without this check a missing True line would still satisfy the
  // order comparison below.
  ASSERT_NE(nTrue, std::string::npos);
  EXPECT_LT(nFalse, nTrue);
  // Only the report of 1 scans the log directory.
  EXPECT_EQ(test::CountOf(strTrace, test::AnsiBytes(u8"枚举黑匣子文件") + install.LogDir() +
                                        "BlackBoxFile_7.velm"),
            1u);
}

}  // namespace
}  // namespace velm
