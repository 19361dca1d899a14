// The failed-file list: the lines AddFailedFile writes, the walk of GetFailedFileList with its
// line-length limits, SetLogStruct's fields, and the list's files held or undeletable.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/upload_env.h"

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
    for (const test::TraceRecord& record : tap.Traces()) {
      n += !record.bInfo && record.strMessage.compare(0, strPrefix.size(), strPrefix) == 0;
    }
    return n;
  }
};

TEST_F(FailedListTest, AddFailedFileCreatesTheFileWithItsMarkAndAppendsOneLinePerCall) {
  const std::string paths[] = {ModulePath("BlackBoxFile_3.velm"), ModulePath("BlackBoxFile_4.velm"),
                               ModulePath("BlackBoxFile_5.velm")};
  for (const std::string& strPath : paths)
    EXPECT_TRUE(CTransFileThrd::AddFailedFile(strPath.c_str()));

  EXPECT_EQ(FailedListBytes(),
            kByteOrderMark + FailedLine(paths[0]) + FailedLine(paths[1]) + FailedLine(paths[2]));
  const std::vector<std::string> messages = tap.Messages();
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
  // The path is written as UTF-16 and read back as ANSI text. Unless both conversions use the same
  // code page, the entry would name a file that doesn't exist.
  const std::string strPath = ModulePath(test::AnsiBytes(u8"审计日志_BlackBoxFile_5.velm"));
  ASSERT_TRUE(CTransFileThrd::AddFailedFile(strPath.c_str()));
  const std::vector<__LOG__STRUCT__> entries = TakeFailedList();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].strFile, strPath);
}

TEST_F(FailedListTest, AddFailedFileWithoutALogDirectoryFailsWithoutATrace) {
  test::SetModulePath(g_FailedListFile, install.Root() + "\\missing\\file.txt");
  EXPECT_FALSE(CTransFileThrd::AddFailedFile(ModulePath("BlackBoxFile_1.velm").c_str()));
  EXPECT_TRUE(tap.Messages().empty());
}

// A file is named once in the list, however often its attempts fail and whoever wrote the lines
// before: each step adds a file (AddFailedFile), writes its line as another process would, or
// takes the list over as a pass does.
struct NamedOnceCase {
  const char* pszName;
  std::vector<std::string> steps;  // "add <n>", "write <n>", "take"
  std::vector<int> lines;          // the BlackBox file numbers file.txt names at the end
};

class FailedListNamedOnceTest : public FailedListTest,
                                public ::testing::WithParamInterface<NamedOnceCase> {
 protected:
  std::string File(int n) { return ModulePath("BlackBoxFile_" + std::to_string(n) + ".velm"); }
};

TEST_P(FailedListNamedOnceTest, AddFailedFileNamesAFileOnce) {
  for (const std::string& strStep : GetParam().steps) {
    const size_t nSpace = strStep.find(' ');
    const std::string strVerb = strStep.substr(0, nSpace);
    const int n = nSpace == std::string::npos ? 0 : std::stoi(strStep.substr(nSpace + 1));
    if (strVerb == "add") {
      EXPECT_TRUE(CTransFileThrd::AddFailedFile(File(n).c_str())) << strStep;
    } else if (strVerb == "write") {
      const std::string strBefore = FailedListBytes();
      test::WriteFileBytes(NativePath("file.txt"),
                           (strBefore.empty() ? kByteOrderMark : strBefore) + FailedLine(File(n)));
    } else {
      TakeFailedList();
    }
  }
  std::string strExpected = kByteOrderMark;
  for (int n : GetParam().lines) strExpected += FailedLine(File(n));
  EXPECT_EQ(FailedListBytes(), strExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedListNamedOnceTest,
    ::testing::Values(
        NamedOnceCase{"TwiceInARow", {"add 3", "add 3"}, {3}},
        NamedOnceCase{"AmongOthers", {"add 3", "add 4", "add 3", "add 4", "add 5"}, {3, 4, 5}},
        NamedOnceCase{"NamedByAnEarlierRun", {"write 3", "write 4", "add 4", "add 3"}, {3, 4}},
        NamedOnceCase{"NamedByAnotherProcessMeanwhile", {"add 3", "write 4", "add 4"}, {3, 4}},
        NamedOnceCase{"NamedAgainOnceTheListWasTaken", {"add 3", "take", "add 4", "add 3"}, {4, 3}},
        NamedOnceCase{"AnEarlierDoubleStaysAsItIs", {"write 3", "write 3", "add 3"}, {3, 3}}),
    [](const ::testing::TestParamInfo<NamedOnceCase>& info) { return info.param.pszName; });

// One list file and what the walk makes of it. A walk failure ends the reading, so the lines
// behind it are lost; a parse failure skips one line and the walk goes on.
struct WalkCase {
  const char* pszName;
  std::string strBytes;
  std::vector<std::string> files;
  size_t nWalkFailures;   // "GetFailedFileList失败 %s %d"
  size_t nParseFailures;  // "SetLogStruct失败 %s %d"
};

// A path of exact length, to place a line's end. A line is the path plus 6 units: "0\t0\t" before
// it and CR LF behind it, so Path(248) gives 254 units and Path(250) gives 256.
std::string Path(size_t nLength) { return std::string(nLength, 'p'); }

std::vector<WalkCase> WalkCases() {
  const std::string a = "C:\\a\\BlackBoxFile_1.velm", b = "C:\\a\\BlackBoxFile_2.velm";
  const std::string c = "C:\\a\\BlackBoxFile_3.velm";
  // A line too long is cut and its rest read as the next line. As first line, Path(249) has 255
  // units: the copy of 254 ends in the CR and parses, and the lone LF left over is one parse
  // failure. Path(250) has 256: the copy ends before the CR and fails, and so does the remaining
  // CR LF, making two. Later lines do the same with 251 and 252, as their copy holds 256.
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
  // An entry already in the list must stay in front: the walk appends to the caller's list and
  // doesn't clear it.
  __LOG__STRUCT__ earlier;
  earlier.strFile = "earlier";
  list.AddTail(earlier);

  EXPECT_TRUE(thrd.FailedListExists());
  // The result is true even for the cases with a walk failure. The file is deleted all the same,
  // so a damaged list can't come back on each pass.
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
  // Leading blanks and a sign are accepted, reading stops at the first character that isn't a
  // digit ("12abc" gives 12), and text without a number gives 0. An empty path is accepted too.
  // Only a missing CR or a missing tab makes the line fail.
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
    // Filled beforehand with values no good line here produces, so that a failed parse can be seen
    // to leave all three fields alone.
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
  platform.Add(test::Rule(test::Call::DeleteFile).Path(ModulePath("file.txt")).Fail(kErrAccessDenied));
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
    const std::unique_ptr<File> pHeld =
        Sys()
            .OpenFile(g_FailedListFile, FileAccess::Write, FileShare::None,
                      FileDisposition::OpenExisting)
            .Take();
    ASSERT_TRUE(pHeld);
    EXPECT_FALSE(thrd.FailedListExists());
    CLogList list;
    EXPECT_FALSE(thrd.GetFailedFileList(list));
    EXPECT_TRUE(list.IsEmpty());
  }
  EXPECT_TRUE(tap.Messages().empty());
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
    tap.ClearTraces();
    CQXTransFileThrd thrd;
    std::atomic<size_t> nTraces{0};
    if (c.bStopFirst) thrd.StopEvent().Set();
    tap.onTrace = [&](const test::TraceRecord&) {
      if (++nTraces == kTracesBeforeStop) thrd.StopEvent().Set();
    };
    CLogList list;
    EXPECT_FALSE(thrd.GetFailedFileList(list));
    tap.onTrace = nullptr;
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
  // Keeps opening the list to test for it while the writers append. An append that meets such an
  // open has to cope with it and not lose its line.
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
  // The tester is stopped only after the writers have ended, so it competes with them to the last
  // line.
  bDone = true;
  tester.join();
  EXPECT_EQ(nFailed.load(), 0);
  // A successful result isn't enough: all 6 times 20 lines, 120 in total, must also be in the file
  // and readable.
  EXPECT_EQ(TakeFailedList().size(), static_cast<size_t>(kWriters * kLinesEach));
}

// The smallest window: one line's copy.
constexpr size_t kSmallWindow = 512;

class FailedListWindowTest : public FailedListTest {
 protected:
  // What one walk gave, so that walks over the same bytes through different windows can be
  // compared field by field. Entries are tuples because these have a ready equality.
  struct Walk {
    bool bRead = false;
    std::vector<std::tuple<int32_t, int32_t, std::string>> entries;
    size_t nWalkFailures = 0;
    size_t nParseFailures = 0;
    bool bFileLeft = false;
  };

  // The failed-file list read through a small window. GetFailedFileList alone opens the list
  // unshared for reading: its reads are counted and their sizes kept; so are its seeks.
  void SetUp() override {
    FailedListTest::SetUp();
    platform.Add(test::Rule(test::Call::FileRead).Where(IsWalkRead).After(
        [this](const test::CallSite& site) {
          ++nReads;
          nLargestRead = std::max(nLargestRead, site.nBytes);
        }));
    platform.Add(test::Rule(test::Call::FileSeek).Where(IsWalkRead).Before(
        [this](const test::CallSite&) { ++nSeeks; }));
  }
  static bool IsWalkRead(const test::CallSite& site) {
    return strcmp(site.pszPath, g_FailedListFile) == 0 && site.access == FileAccess::Read &&
           site.share == FileShare::None;
  }

  // GetFailedFileList over the bytes through a window of nWindowBytes, its reads counted.
  Walk WalkWith(const std::string& strBytes, size_t nWindowBytes,
                CQXTransFileThrd* pThrd = nullptr) {
    test::WriteFileBytes(NativePath("file.txt"), strBytes);
    tap.ClearTraces();
    CQXTransFileThrd own(nullptr, nWindowBytes);
    CQXTransFileThrd& thrd = pThrd ? *pThrd : own;
    CLogList list;
    Walk walk;
    nReads = nSeeks = 0;
    nLargestRead = 0;
    walk.bRead = thrd.GetFailedFileList(list);
    for (auto pos = list.GetHeadPosition(); pos;) {
      const __LOG__STRUCT__& entry = list.GetNext(pos);
      walk.entries.emplace_back(entry.nUid, entry.nType, entry.strFile);
    }
    walk.nWalkFailures = FailureTraces(u8"GetFailedFileList失败 ");
    walk.nParseFailures = FailureTraces(u8"SetLogStruct失败 ");
    walk.bFileLeft = FailedListPresent();
    return walk;
  }

  int nReads = 0;
  int nSeeks = 0;
  size_t nLargestRead = 0;
};

// A line of the list with its pieces: a text of exactly one copy (256 units) that parses as a
// line of its own, then "0\t0\t<last>\r\n".
std::string LineOfPieces(const std::vector<std::string>& pieces, const std::string& strLast) {
  std::string strText;
  for (const std::string& strPiece : pieces) {
    // The CR ends the path, and the 'z' units behind it only fill the copy up to 256. A piece of
    // 200 gives 4 + 200 + 1 = 205 units and 51 of filling. A piece may have at most 251 units, or
    // the resize would cut off its CR.
    std::string strUnit = "0\t0\t" + strPiece + "\r";
    strUnit.resize(256, 'z');
    strText += strUnit;
  }
  return Utf16Le(strText + "0\t0\t" + strLast + "\r\n");
}

std::vector<WalkCase> WindowCases() {
  const std::string a = "C:\\a\\BlackBoxFile_1.velm", b = "C:\\a\\BlackBoxFile_2.velm";
  std::vector<WalkCase> cases;
  {
    // Lines of many lengths, so that LFs, CRs and tabs fall on every side of the window's edges.
    WalkCase c{"LinesCrossTheEdges", kByteOrderMark, {}, 0, 0};
    for (size_t i = 0; i < 60; ++i) {
      // The added length runs through 0, 7, 14 and on to 91, then wraps to 1, 8 and so forth, so
      // line ends drift against the window's edge.
      const std::string strPath = "C:\\d\\BlackBoxFile_" + std::to_string(i) + Path(i * 7 % 97);
      c.strBytes += FailedLine(strPath);
      c.files.push_back(strPath);
    }
    cases.push_back(c);
  }
  // The mark and the first line fill the first window up to its last unit, an LF.
  cases.push_back({"LfIsTheWindowsLastUnit",
                   kByteOrderMark + FailedLine(Path(20)) + FailedLine(Path(223)) + FailedLine(a),
                   {Path(20), Path(223), a},
                   0,
                   0});
  {
    // A line of three copies and a rest, longer than the window: each piece is a line.
    const std::vector<std::string> pieces = {std::string(200, 'q'), std::string(250, 'r'),
                                             std::string(10, 's')};
    // The three pieces take 768 units before the last part even begins, so the LF that ends the
    // line lies beyond a 512-byte window and has to be searched for.
    cases.push_back({"LongLineCrossesTheWindow",
                     kByteOrderMark + FailedLine(a) + LineOfPieces(pieces, b) + FailedLine(a),
                     {a, pieces[0], pieces[1], pieces[2], b, a},
                     0,
                     0});
  }
  // The first copy is 4 + 249 + 1 = 254 units and parses up to its CR. Of the 302 units left, the
  // next copy takes 256 without a CR and fails; the last 46 have a CR but no tabs and fail too,
  // hence two parse failures.
  cases.push_back({"LongFirstLine",
                   kByteOrderMark +
                       Utf16Le("0\t0\t" + Path(249) + "\r" + std::string(300, 'y') + "\r\n") +
                       FailedLine(b),
                   {Path(249), b},
                   0,
                   2});
  // The unfinished line has 1505 units, several windows long. Its absent LF must be noticed before
  // any copy is taken, or its first 256 units would already count as a failed line.
  cases.push_back({"MissingLfAfterAFullWindow",
                   kByteOrderMark + FailedLine(a) + Utf16Le("0\t0\t" + Path(1500) + "\r"),
                   {a},
                   1,
                   0});
  // The NUL sits behind 1504 units of the line and ahead of its LF. It ends the walk there, so
  // neither this line nor the good one after it gives an entry.
  cases.push_back({"NulAfterAFullWindow",
                   kByteOrderMark + FailedLine(a) + Utf16Le("0\t0\t" + Path(1500)) +
                       std::string(2, '\0') + Utf16Le("\r\n") + FailedLine(b),
                   {a},
                   1,
                   0});
  {
    WalkCase c{"OddByteAfterSeveralWindows", kByteOrderMark, {}, 1, 0};
    for (size_t i = 0; i < 20; ++i) {
      c.strBytes += FailedLine(a);
      c.files.push_back(a);
    }
    // Twenty lines of 60 bytes and the mark make 1202 bytes; this one makes 1203. Half a unit
    // can't form a line, so it counts as one walk failure while the twenty entries are kept.
    c.strBytes += "A";
    cases.push_back(c);
  }
  return cases;
}

class FailedListWindowWalkTest
    : public FailedListWindowTest,
      public ::testing::WithParamInterface<std::tuple<WalkCase, size_t>> {};

// The same entries and traces whatever the window, and no read larger than the window.
TEST_P(FailedListWindowWalkTest, ReadsTheSameEntriesAsAWholeFileWould) {
  const WalkCase& c = std::get<0>(GetParam());
  const size_t nWindow = std::get<1>(GetParam());
  const Walk walk = WalkWith(c.strBytes, nWindow);
  EXPECT_TRUE(walk.bRead);
  std::vector<std::string> files;
  for (const auto& entry : walk.entries) files.push_back(std::get<2>(entry));
  EXPECT_EQ(files, c.files);
  EXPECT_FALSE(walk.bFileLeft);
  EXPECT_EQ(walk.nWalkFailures, c.nWalkFailures);
  EXPECT_EQ(walk.nParseFailures, c.nParseFailures);
  EXPECT_LE(nLargestRead, nWindow);
}

// Each case runs with windows of 512, 514 and 1001 bytes; the odd one can't be filled with whole
// units. The size is part of the name, as in LongFirstLine_514, because test names in a suite must
// differ.
INSTANTIATE_TEST_SUITE_P(Files, FailedListWindowWalkTest,
                         ::testing::Combine(::testing::ValuesIn(WindowCases()),
                                            ::testing::Values(kSmallWindow, kSmallWindow + 2,
                                                              size_t{1001})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).pszName) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Files of random lines, long and short, with and without their CR, LF or tabs, read through
// small windows: the same as through one window that holds the whole file.
TEST_F(FailedListWindowTest, SmallWindowsReadWhatOneWholeWindowReads) {
  std::mt19937 random(20261222);
  const char kUnits[] = {'0', '7', '-', ' ', '\t', '\t', '\r', '\n', 'p', 'p', 'p', 'p'};
  for (int nFile = 0; nFile < 40; ++nFile) {
    std::string strText;
    const int nLines = static_cast<int>(random() % 12);
    for (int i = 0; i < nLines; ++i) {
      switch (random() % 4) {
        case 0:
        case 1:
          strText += "0\t0\t" + Path(random() % 300) + "\r\n";
          break;
        case 2:
          strText += std::to_string(random() % 100) + "\t" + std::to_string(random() % 9) + "\t" +
                     Path(random() % 1200) + (random() % 2 ? "\r\n" : "\n");
          break;
        default:
          for (size_t n = random() % 400; n > 0; --n) strText += kUnits[random() % sizeof kUnits];
      }
    }
    std::string strBytes = (random() % 8 ? kByteOrderMark : Utf16Le("0")) + Utf16Le(strText);
    if (random() % 6 == 0) strBytes.insert(2 * (random() % (strBytes.size() / 2)), 2, '\0');
    if (random() % 4 == 0) strBytes += "x";
    SCOPED_TRACE("file " + std::to_string(nFile) + " of " + std::to_string(strBytes.size()) +
                 " bytes");

    const Walk whole = WalkWith(strBytes, strBytes.size() + 2);
    ASSERT_EQ(nSeeks, 0);
    for (size_t nWindow : {kSmallWindow, kSmallWindow + 2, size_t{777}}) {
      SCOPED_TRACE("window " + std::to_string(nWindow));
      const Walk walk = WalkWith(strBytes, nWindow);
      EXPECT_EQ(walk.bRead, whole.bRead);
      EXPECT_EQ(walk.entries, whole.entries);
      EXPECT_EQ(walk.nWalkFailures, whole.nWalkFailures);
      EXPECT_EQ(walk.nParseFailures, whole.nParseFailures);
      EXPECT_EQ(walk.bFileLeft, whole.bFileLeft);
    }
  }
}

// A stop that comes while the list is read window by window, or a read or seek that fails,
// ends the walk before the next read and leaves the file whole.
TEST_F(FailedListWindowTest, AStopOrAFailedReadBetweenWindowsLeavesTheFileWhole) {
  std::string strShortLines = kByteOrderMark;
  for (size_t i = 0; i < 60; ++i) strShortLines += FailedLine("C:\\a\\BlackBoxFile_" + Path(30));
  const std::string strLongLine = kByteOrderMark + FailedLine("C:\\a\\BlackBoxFile_1.velm") +
                                  LineOfPieces({Path(100), Path(100), Path(100), Path(100)}, "x") +
                                  FailedLine("C:\\a\\BlackBoxFile_2.velm");
  const struct {
    const char* pszName;
    const std::string& strBytes;
    int nAtRead;  // the read after which the stop comes, or which fails
    bool bStop;   // else the read fails
    bool bFailSeek;
    int nReads;  // the reads made in all
  } cases[] = {
      {"stop after the first window", strShortLines, 1, true, false, 1},
      {"stop after the second window", strShortLines, 2, true, false, 2},
      {"stop while a long line is looked through", strLongLine, 3, true, false, 3},
      {"the second read fails", strShortLines, 2, false, false, 2},
      {"the look through a long line fails", strLongLine, 4, false, false, 4},
      {"the seek back to a long line fails", strLongLine, 0, false, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    CQXTransFileThrd thrd(nullptr, kSmallWindow);
    std::vector<test::RuleCount*> faults;
    if (c.bFailSeek) {
      faults.push_back(&platform.Add(
          test::Rule(test::Call::FileSeek).Where(IsWalkRead).Fail(kErrInvalidParameter)));
    } else if (c.bStop) {
      faults.push_back(&platform.Add(test::Rule(test::Call::FileRead)
                                         .Where(IsWalkRead)
                                         .Nth(c.nAtRead)
                                         .After([&](const test::CallSite&) {
                                           thrd.StopEvent().Set();
                                         })));
    } else {
      faults.push_back(&platform.Add(
          test::Rule(test::Call::FileRead).Where(IsWalkRead).Nth(c.nAtRead).FailAfter(kErrDiskFull)));
    }
    const Walk walk = WalkWith(c.strBytes, kSmallWindow, &thrd);
    for (test::RuleCount* pFault : faults) pFault->Remove();
    EXPECT_FALSE(walk.bRead);
    EXPECT_TRUE(walk.entries.empty());
    EXPECT_EQ(walk.nWalkFailures, 0u);
    EXPECT_EQ(nReads, c.nReads);
    EXPECT_EQ(nSeeks, c.bFailSeek ? 1 : 0);
    EXPECT_TRUE(FailedListBytes() == c.strBytes) << "the failed-file list was changed";
  }
}

}  // namespace
}  // namespace velm
