// The failed-file list: the lines AddFailedFile writes, the walk of GetFailedFileList with its
// line-length limits, SetLogStruct's fields, and the list's files held or undeletable.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/unit/upload_env.h"

namespace velm {
namespace {

using test::FailedLine;
using test::kByteOrderMark;
using test::Utf16Le;

class FailedListTest : public test::UploadTest {
 protected:
  size_t FailureTraces(const char8_t* pszPrefix) {
    const std::string strPrefix = test::AnsiBytes(pszPrefix);
    size_t n = 0;
    for (const test::TraceRecord& record : platform.Traces()) {
      n += !record.bInfo && record.strMessage.compare(0, strPrefix.size(), strPrefix) == 0;
    }
    return n;
  }
};

TEST_F(FailedListTest, AddFailedFileCreatesTheFileWithItsMarkAndAppendsOneLinePerCall) {
  const std::string paths[] = {ModulePath("BlackBoxFile_3.velm"), ModulePath("BlackBoxFile_4.velm"),
                               ModulePath("BlackBoxFile_3.velm")};
  for (const std::string& strPath : paths)
    EXPECT_TRUE(CTransFileThrd::AddFailedFile(strPath.c_str()));

  EXPECT_EQ(FailedListBytes(),
            kByteOrderMark + FailedLine(paths[0]) + FailedLine(paths[1]) + FailedLine(paths[2]));
  const std::vector<std::string> messages = platform.Messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "Log File....");
  EXPECT_EQ(messages[1], "0\t0\t" + paths[0] + "\r\n");

  const std::vector<__LOG__STRUCT__> entries = TakeFailedList();
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].strFile, paths[i]);
    EXPECT_EQ(entries[i].nUid, 0);
    EXPECT_EQ(entries[i].nType, 0);
  }
  EXPECT_FALSE(FailedListPresent());
}

TEST_F(FailedListTest, ANonAsciiPathComesBackAsTheSameAnsiText) {
  const std::string strPath = ModulePath(test::AnsiBytes(u8"审计日志_BlackBoxFile_5.velm"));
  ASSERT_TRUE(CTransFileThrd::AddFailedFile(strPath.c_str()));
  const std::vector<__LOG__STRUCT__> entries = TakeFailedList();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].strFile, strPath);
}

TEST_F(FailedListTest, AddFailedFileWithoutALogDirectoryFailsWithoutATrace) {
  test::SetModulePath(g_FailedListFile, install.Root() + "\\missing\\file.txt");
  EXPECT_FALSE(CTransFileThrd::AddFailedFile(ModulePath("BlackBoxFile_1.velm").c_str()));
  EXPECT_TRUE(platform.Messages().empty());
}

struct WalkCase {
  const char* pszName;
  std::string strBytes;
  std::vector<std::string> files;
  size_t nWalkFailures;   // "GetFailedFileList失败 %s %d"
  size_t nParseFailures;  // "SetLogStruct失败 %s %d"
};

std::string Path(size_t nLength) { return std::string(nLength, 'p'); }

std::vector<WalkCase> WalkCases() {
  const std::string a = "C:\\a\\BlackBoxFile_1.velm", b = "C:\\a\\BlackBoxFile_2.velm";
  const std::string c = "C:\\a\\BlackBoxFile_3.velm";
  return {
      {"EmptyFile", "", {}, 0, 0},
      {"OnlyByteOrderMark", kByteOrderMark, {}, 1, 0},
      {"ThreeLines",
       kByteOrderMark + FailedLine(a) + FailedLine(b) + FailedLine(c),
       {a, b, c},
       0,
       0},
      {"SamePathTwice", kByteOrderMark + FailedLine(a) + FailedLine(a), {a, a}, 0, 0},
      {"LineWithoutSecondTab",
       kByteOrderMark + FailedLine(a) + Utf16Le("0\t" + b + "\r\n") + FailedLine(c),
       {a, c},
       0,
       1},
      {"LineWithoutTab", kByteOrderMark + Utf16Le("garbage\r\n") + FailedLine(b), {b}, 0, 1},
      {"LfWithoutCr", kByteOrderMark + Utf16Le("0\t0\t" + b + "\n") + FailedLine(c), {c}, 0, 1},
      {"LastLineWithoutLf", kByteOrderMark + FailedLine(a) + Utf16Le("0\t0\t" + b), {a}, 1, 0},
      {"NulEndsTheWalk",
       kByteOrderMark + FailedLine(a) + std::string(2, '\0') + FailedLine(b),
       {a},
       1,
       0},
      // The first line may hold 254 units after the mark, later ones 256, CR LF included.
      {"FirstLine248", kByteOrderMark + FailedLine(Path(248)), {Path(248)}, 0, 0},
      {"FirstLine249LeavesItsLf", kByteOrderMark + FailedLine(Path(249)), {Path(249)}, 0, 1},
      {"FirstLine250LosesItsCr", kByteOrderMark + FailedLine(Path(250)), {}, 0, 2},
      {"LaterLine250",
       kByteOrderMark + FailedLine(a) + FailedLine(Path(250)),
       {a, Path(250)},
       0,
       0},
      {"LaterLine251LeavesItsLf",
       kByteOrderMark + FailedLine(a) + FailedLine(Path(251)),
       {a, Path(251)},
       0,
       1},
      {"LaterLine252LosesItsCr", kByteOrderMark + FailedLine(a) + FailedLine(Path(252)), {a}, 0, 2},
  };
}

class FailedListWalkTest : public FailedListTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(FailedListWalkTest, ReadsTheEntriesAndDeletesTheFile) {
  const WalkCase& c = GetParam();
  test::WriteFileBytes(NativePath("file.txt"), c.strBytes);
  CQXTransFileThrd thrd;
  CLogList list;
  __LOG__STRUCT__ earlier;
  earlier.strFile = "earlier";
  list.AddTail(earlier);

  EXPECT_TRUE(thrd.FailedListExists());
  EXPECT_TRUE(thrd.GetFailedFileList(list));

  std::vector<std::string> expected = {"earlier"};
  expected.insert(expected.end(), c.files.begin(), c.files.end());
  EXPECT_EQ(test::Entries(list), expected);
  EXPECT_FALSE(FailedListPresent());
  EXPECT_EQ(FailureTraces(u8"GetFailedFileList失败 "), c.nWalkFailures);
  EXPECT_EQ(FailureTraces(u8"SetLogStruct失败 "), c.nParseFailures);
}

INSTANTIATE_TEST_SUITE_P(Files, FailedListWalkTest, ::testing::ValuesIn(WalkCases()),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(FailedListTest, SetLogStructReadsTheNumbersAsTheCLibraryDoes) {
  const struct {
    std::u16string strLine;
    bool bOk;
    int32_t nUid, nType;
    std::string strFile;
  } cases[] = {
      {u"0\t0\tC:\\x.velm\r\n", true, 0, 0, "C:\\x.velm"},
      {u" -5\t+7\tC:\\x.velm\r\n", true, -5, 7, "C:\\x.velm"},
      {u"12abc\tx9\tC:\\x.velm\r\n", true, 12, 0, "C:\\x.velm"},
      {u"0\t0\t\r\n", true, 0, 0, ""},
      {u"0\t0\tC:\\x.velm\n", false, 1, 2, "unchanged"},
      {u"0 0 C:\\x.velm\r\n", false, 1, 2, "unchanged"},
  };
  for (const auto& c : cases) {
    __LOG__STRUCT__ entry;
    entry.nUid = 1;
    entry.nType = 2;
    entry.strFile = "unchanged";
    EXPECT_EQ(CQXTransFileThrd::SetLogStruct(c.strLine.c_str(), entry), c.bOk);
    EXPECT_EQ(entry.nUid, c.nUid);
    EXPECT_EQ(entry.nType, c.nType);
    EXPECT_EQ(entry.strFile, c.strFile);
  }
}

TEST_F(FailedListTest, AFileThatCannotBeDeletedIsLeftWholeAndYieldsNothing) {
  const std::string strBytes = kByteOrderMark + FailedLine("C:\\a\\BlackBoxFile_1.velm");
  test::WriteFileBytes(NativePath("file.txt"), strBytes);
  platform.strFailDeletePath = ModulePath("file.txt");
  CQXTransFileThrd thrd;
  CLogList list;
  EXPECT_FALSE(thrd.GetFailedFileList(list));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(FailedListBytes(), strBytes);
}

TEST_F(FailedListTest, AFileHeldOpenElsewhereWaitsForTheNextPass) {
  const std::string strBytes = kByteOrderMark + FailedLine("C:\\a\\BlackBoxFile_1.velm");
  test::WriteFileBytes(NativePath("file.txt"), strBytes);
  CQXTransFileThrd thrd;
  {
    WinError err = kErrSuccess;
    std::unique_ptr<File> pHeld = Sys().OpenFile(
        g_FailedListFile, FileAccess::Write, FileShare::None, FileDisposition::OpenExisting, &err);
    ASSERT_TRUE(pHeld);
    EXPECT_FALSE(thrd.FailedListExists());
    CLogList list;
    EXPECT_FALSE(thrd.GetFailedFileList(list));
    EXPECT_TRUE(list.IsEmpty());
  }
  EXPECT_TRUE(platform.Messages().empty());
  EXPECT_EQ(FailedListBytes(), strBytes);
  EXPECT_TRUE(thrd.FailedListExists());
}

// A stop asked for while the list is read or walked ends the walk at once, whatever the size of
// the file, and leaves the file whole: its lines are offered again at the next start.
TEST_F(FailedListTest, AStopEndsTheWalkAtOnceAndLeavesTheFileWhole) {
  constexpr size_t kLines = 20000;
  constexpr size_t kTracesBeforeStop = 100;
  std::string strBytes = kByteOrderMark + FailedLine("C:\\a\\BlackBoxFile_1.velm");
  for (size_t i = 0; i < kLines; ++i) strBytes += Utf16Le("x\r\n");
  const struct {
    const char* pszName;
    bool bStopFirst;  // set before the walk; else at the given trace line of the walk
  } cases[] = {{"stop before the walk", true}, {"stop during the walk", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::WriteFileBytes(NativePath("file.txt"), strBytes);
    platform.ClearTraces();
    CQXTransFileThrd thrd;
    std::atomic<size_t> nTraces{0};
    if (c.bStopFirst) thrd.StopEvent().Set();
    platform.onTrace = [&](const test::TraceRecord&) {
      if (++nTraces == kTracesBeforeStop) thrd.StopEvent().Set();
    };
    CLogList list;
    EXPECT_FALSE(thrd.GetFailedFileList(list));
    platform.onTrace = nullptr;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_TRUE(FailedListBytes() == strBytes) << "the failed-file list was changed";
    // The line walked when the stop came is the last one.
    EXPECT_LE(FailureTraces(u8"SetLogStruct失败 "), c.bStopFirst ? 0u : kTracesBeforeStop);
  }
}

TEST_F(FailedListTest, NoLineIsLostWhileTheProcessingThreadTestsForTheFile) {
  constexpr int kWriters = 6, kLinesEach = 20;
  std::atomic<bool> bDone{false};
  std::atomic<int> nFailed{0};
  std::thread tester([&] {
    CQXTransFileThrd thrd;
    while (!bDone) thrd.FailedListExists();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLinesEach; ++i) {
        const std::string strPath =
            ModulePath("BlackBoxFile_" + std::to_string(w * 100 + i) + ".velm");
        if (!CTransFileThrd::AddFailedFile(strPath.c_str())) ++nFailed;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  bDone = true;
  tester.join();
  EXPECT_EQ(nFailed.load(), 0);
  EXPECT_EQ(TakeFailedList().size(), static_cast<size_t>(kWriters * kLinesEach));
}

}  // namespace
}  // namespace velm
