// The demo host's check of what reached the server: every record once, with the uid, category
// and text it was written with, and nothing else, whatever the counts say.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/records.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr int kRecords = 12;

// The records as the demo host writes them and the module stores them, "<uid>|<category>|<text>".
std::vector<std::string> Written() {
  std::vector<std::string> lines;
  for (int i = 1; i <= kRecords; ++i) {
    lines.push_back(std::to_string(i) + (i % 10 == 0 ? "|warning|" : "|audit|") + "demo record " +
                    std::to_string(i) + " of " + std::to_string(kRecords));
  }
  return lines;
}

std::string RecordFileBytes(const std::vector<std::string>& lines, size_t nFrom, size_t nTo) {
  std::string strText;
  for (size_t i = nFrom; i < nTo; ++i) strText += lines[i] + "\r\n";
  return test::kByteOrderMark + test::Utf16Le(strText);
}

// velm_demo_host --check on a server directory; the output without CRs.
test::HostResult Check(const test::TempDir& server) {
  test::TempDir bin;
  test::HostProcess process(test::HostPath(VELM_DEMO_HOST_TOOL_PATH), bin.Path(),
                            "velm_demo_host.exe",
                            {"--check", std::to_string(kRecords), server.Path()});
  EXPECT_TRUE(process.Started());
  test::HostResult result = process.Wait(60000);
  std::erase(result.strOutput, '\r');
  return result;
}

TEST(DemoCheckTest, RefusesWhatDiffersFromTheRecordsWritten) {
  const struct {
    const char* pszName;
    std::function<void(std::vector<std::string>&)> change;
    std::string strExtraFile;  // name of a further file holding the first record again
    int nExit;
    std::vector<std::string> expected;  // lines of the report
  } cases[] = {
      {"as written",
       [](std::vector<std::string>&) {},
       "",
       0,
       {"every one of the 12 records arrived exactly once, as written (2 files)"}},
      {"text of record 7 replaced",
       [](auto& l) { l[6] = "7|audit|demo record 7 of 12, edited"; },
       "",
       1,
       {"record 7 in data2.log: text \"demo record 7 of 12, edited\", written \"demo record 7 of "
        "12\""}},
      {"category of record 10 changed",
       [](auto& l) { l[9] = "10|audit|demo record 10 of 12"; },
       "",
       1,
       {"record 10 in data2.log: category \"audit\", written \"warning\""}},
      {"record 5 in place of record 6",
       [](auto& l) { l[5] = l[4]; },
       "",
       1,
       {"record 5: arrived more than once", "record 6: did not arrive"}},
      {"a record never written",
       [](auto& l) { l[11] = "13|audit|demo record 13 of 12"; },
       "",
       1,
       {"data2.log: a record that was not written: \"13|audit|demo record 13 of 12\"",
        "record 12: did not arrive"}},
      {"a copy under a temporary name is not counted",
       [](std::vector<std::string>&) {},
       "01-02-08-00-00-12.log",
       0,
       {"every one of the 12 records arrived exactly once, as written (2 files)"}},
      {"a copy under a final name is",
       [](std::vector<std::string>&) {},
       "data3.log",
       1,
       {"record 1: arrived more than once"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::TempDir server;
    std::vector<std::string> lines = Written();
    c.change(lines);
    test::WriteFileBytes(server.Join("data1.log"), RecordFileBytes(lines, 0, 6));
    test::WriteFileBytes(server.Join("data2.log"), RecordFileBytes(lines, 6, lines.size()));
    if (!c.strExtraFile.empty()) {
      test::WriteFileBytes(server.Join(c.strExtraFile), RecordFileBytes(lines, 0, 1));
    }
    const test::HostResult result = Check(server);
    EXPECT_EQ(result.nExitCode, c.nExit) << result.strOutput;
    for (const std::string& strLine : c.expected) {
      EXPECT_NE(result.strOutput.find(strLine + "\n"), std::string::npos) << strLine << "\n"
                                                                          << result.strOutput;
    }
  }
}

TEST(DemoCheckTest, ACutLastRecordIsAFaultAndDoesNotCount) {
  test::TempDir server;
  const std::vector<std::string> lines = Written();
  test::WriteFileBytes(server.Join("data1.log"), RecordFileBytes(lines, 0, 6));
  std::string strCut = RecordFileBytes(lines, 6, lines.size());
  strCut.resize(strCut.size() - 4);  // the last CR LF
  test::WriteFileBytes(server.Join("data2.log"), strCut);
  const test::HostResult result = Check(server);
  EXPECT_EQ(result.nExitCode, 1) << result.strOutput;
  EXPECT_NE(result.strOutput.find("data2.log: byte "), std::string::npos) << result.strOutput;
  EXPECT_NE(result.strOutput.find("record 12: did not arrive\n"), std::string::npos)
      << result.strOutput;
}

}  // namespace
}  // namespace velm
