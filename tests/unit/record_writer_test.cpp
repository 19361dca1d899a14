// The audit record writer: record bytes, URL decoding, the byte-order mark, the cut of an
// oversized record, waiting for another writer, and faults of the file services.
#include "store/record_writer.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "include/velmlog.h"
#include "base/locks.h"
#include "module/startup.h"
#include "platform/platform.h"
#include "store/bounded_retry.h"
#include "store/record_format.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "tools/record_decoder.h"

namespace velm {
namespace {

using test::kByteOrderMark;
using test::Utf16Le;

class RecordWriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(test::IsLockFree(g_LogWriteLock));
    EXPECT_TRUE(test::IsLockFree(g_BlackBoxListLock));
  }

  std::string AuditLogPath() const {
    return test::NativeJoin(install.NativeLogDir(), "PluginLog.txt");
  }
  std::string AuditLogBytes() const { return test::ReadFileBytes(AuditLogPath()); }

  test::InstallDir install;
  test::StoreState state{install};
};

TEST_F(RecordWriterTest, WorkedExampleIsByteExact) {
  WriteNormalLog(5, 7, "a+b%41");
  const std::string expected(
      "\xFF\xFE\x35\x00\x7C\x00\x61\x00\x75\x00\x64\x00\x69\x00\x74\x00"
      "\x7C\x00\x61\x00\x20\x00\x62\x00\x41\x00\x0D\x00\x0A\x00",
      30);
  EXPECT_EQ(AuditLogBytes(), expected);
}

TEST_F(RecordWriterTest, ByteOrderMarkOnlyWhenTheFileIsCreated) {
  WriteNormalLog(1, 0, "first");
  WriteNormalLog(2, 0, "second");
  EXPECT_EQ(AuditLogBytes(),
            kByteOrderMark + Utf16Le("1|audit|first\r\n") + Utf16Le("2|audit|second\r\n"));

  // A file that exists already is appended to as it is, even when it has no mark.
  test::WriteFileBytes(AuditLogPath(), Utf16Le("x\r\n"));
  WriteNormalLog(3, 0, "third");
  EXPECT_EQ(AuditLogBytes(), Utf16Le("x\r\n") + Utf16Le("3|audit|third\r\n"));

  // An empty one (its creator never got to write) gets the mark before the first record.
  test::WriteFileBytes(AuditLogPath(), "");
  WriteNormalLog(4, 0, "fourth");
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("4|audit|fourth\r\n"));
}

TEST_F(RecordWriterTest, RecordLinesAsDecoded) {
  struct Case {
    int nUid;
    const char* pszText;
    const char* pszLine;  // what the file holds, before UTF-16
  } const cases[] = {
      {-5, "x", "-5|audit|x\r\n"},
      {0, "a+b+c", "0|audit|a b c\r\n"},
      {1, "%41%42", "1|audit|AB\r\n"},
      {2, "1%2B1", "2|audit|1+1\r\n"},
      {3, "%4z%7e", "3|audit|?~\r\n"},
      {2147483647, "", "2147483647|audit|\r\n"},
      {-2147483647 - 1, "t", "-2147483648|audit|t\r\n"},
  };
  std::string expected = kByteOrderMark;
  for (const Case& c : cases) {
    WriteNormalLog(c.nUid, 99, c.pszText);
    expected += Utf16Le(c.pszLine);
  }
  EXPECT_EQ(AuditLogBytes(), expected);
}

TEST_F(RecordWriterTest, OneCallWritesExactlyOneLine) {
  // Whatever the text holds or decodes to, the record stays on its own line: a decoded or raw
  // CR, LF or zero byte is stored as a space, an escape the text ends in before its two digits
  // is kept as it stands, and an unfinished character at the end is stored as "?".
  struct Case {
    const char* pszText;
    const char* pszStored;
  } const cases[] = {
      {"inj%0D%0A999|audit|forged", "inj  999|audit|forged"},
      {"inj%0d%0a999|warning|x", "inj  999|warning|x"},
      {"raw\r\nsplit", "raw  split"},
      {"cr\ronly", "cr only"},
      {"lf\nonly", "lf only"},
      {"end%", "end%"},
      {"end%4", "end%4"},
      {"100%25", "100%"},
      {"ab%00cd", "ab cd"},
      {"%00", " "},
      {"%0D", " "},
      // A double-byte character without its second byte would take the CR.
      {"lead%81", "lead?"},
      {"lead\x81", "lead?"},
  };
  std::string expected = kByteOrderMark;
  for (const Case& c : cases) {
    WriteNormalLog(1, 0, c.pszText);
    expected += Utf16Le(std::string("1|audit|") + c.pszStored + "\r\n");
  }
  WriteNormalLog(2, 0, "next");
  expected += Utf16Le("2|audit|next\r\n");
  EXPECT_EQ(AuditLogBytes(), expected);
  const test::DecodedLog log = test::DecodeLogBytes(AuditLogBytes());
  EXPECT_EQ(log.records.size(), std::size(cases) + 1);
  EXPECT_TRUE(log.strTail.empty());
}

TEST_F(RecordWriterTest, NormalAndAlarmDifferOnlyInCategoryAndTrace) {
  WriteNormalLog(4, 8, "same");
  WriteAlarmLog(4, 8, "same");
  EXPECT_EQ(AuditLogBytes(),
            kByteOrderMark + Utf16Le("4|audit|same\r\n") + Utf16Le("4|warning|same\r\n"));
  const std::vector<test::TraceLine> lines = test::ParseTrace(install.ReadTrace());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].strMessage, "Write Normal...");
  EXPECT_EQ(lines[1].strMessage, "Write Alarm...");
  EXPECT_TRUE(lines[0].bInfo);
  EXPECT_TRUE(lines[1].bInfo);
}

// The tools split a record back into its fields as the writer joined them: a text that holds the
// separator stays whole, and so does an empty one.
TEST_F(RecordWriterTest, TheDecoderSplitsEveryRecordIntoTheFieldsWritten) {
  struct Case {
    bool bAlarm;
    int nUid;
    const char* pszText;
    const char* pszStored;
  } const cases[] = {
      {false, 12, "a|b|c", "a|b|c"},
      {true, -3, "", ""},
      {false, 0, "x%7Cy", "x|y"},
      {true, 2147483647, "%7C|", "||"},
  };
  for (const Case& c : cases) (c.bAlarm ? WriteAlarmLog : WriteNormalLog)(c.nUid, 0, c.pszText);
  const std::string strBytes = AuditLogBytes();
  const tools::RecordFile file = tools::DecodeRecords(strBytes.data(), strBytes.size());
  ASSERT_EQ(file.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string strLine = tools::ToUtf8(file.records[i]);
    LineFields fields;
    ASSERT_TRUE(SplitLineFields(strLine, RECORD_FIELD_SEPARATOR, &fields)) << strLine;
    EXPECT_EQ(fields.strFirst, std::to_string(c.nUid)) << strLine;
    EXPECT_EQ(fields.strSecond, c.bAlarm ? "warning" : "audit") << strLine;
    EXPECT_EQ(fields.strRest, c.pszStored) << strLine;
  }
}

TEST_F(RecordWriterTest, NullTextIsAnEmptyRecord) {
  WriteNormalLog(6, 0, nullptr);
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("6|audit|\r\n"));
}

TEST_F(RecordWriterTest, AnsiTextIsStoredAsUtf16) {
  const std::string strText = test::AnsiBytes(u8"审计记录");
  WriteNormalLog(7, 0, strText.c_str());
  const test::DecodedLog log = test::DecodeLogBytes(AuditLogBytes());
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0], "7|audit|审计记录");
}

TEST(UrlDecodeInPlace, DecodesPairsAndPlusSigns) {
  struct Case {
    const char* pszIn;
    std::string out;
  } const cases[] = {
      {"a+b", "a b"},
      {"%41", "A"},
      {"%2B", "+"},
      {"%2b%2F", "+/"},
      {"%4z", "\x3F"},
      {"%z4", "\xF4"},
      {"%zz", "\xEF"},
      {"x%\r\n", "x\xEF"},
      {"x%4\r\n", "x\x3F\n"},
      {"%00tail", ""},
      {"%%41",
       "\xF4"
       "1"},
      {"100%", "100%"},  // not a record line: an unfinished escape stays as it is
      {"100%4", "100%4"},
  };
  for (const Case& c : cases) {
    char szBuf[64] = {};
    strcpy(szBuf, c.pszIn);
    EXPECT_EQ(UrlDecodeInPlace(szBuf), szBuf);
    EXPECT_EQ(std::string(szBuf), c.out) << "input " << c.pszIn;
  }
  EXPECT_EQ(UrlDecodeInPlace(nullptr), nullptr);
}

TEST(AnsiToUtf16, ConvertsWithItsTerminatorOrRefuses) {
  const std::string strText = test::AnsiBytes(u8"中a");
  char16_t dst[8];
  for (char16_t& c : dst) c = u'#';
  ASSERT_EQ(AnsiToUtf16(strText.c_str(), dst, static_cast<uint32_t>(strText.size())), 1);
  EXPECT_EQ(dst[0], u'\u4E2D');
  EXPECT_EQ(dst[1], u'a');
  EXPECT_EQ(dst[2], u'\0');

  // A length too small for the text: nothing is touched.
  for (char16_t& c : dst) c = u'#';
  EXPECT_EQ(AnsiToUtf16("abc", dst, 1), 0);
  EXPECT_EQ(dst[0], u'#');
  // srcLen + 1 wraps round to 0 units.
  EXPECT_EQ(AnsiToUtf16("abc", dst, 0xFFFFFFFFu), 0);
  EXPECT_EQ(dst[0], u'#');
}

// The line buffer holds 10239 bytes; "5|audit|" and CR LF leave this much for the text.
constexpr size_t TEXT_ROOM = 10239 - 8 - 2;

TEST_F(RecordWriterTest, OversizedRecordIsCutAndKeepsItsLineEnd) {
  struct Case {
    const char* pszName;
    std::string strText;
    std::string strKept;  // the text as stored
    bool bCut;
  };
  const std::string strRoom(TEXT_ROOM, 'a');
  const std::string strHan = test::AnsiBytes(u8"中");
  ASSERT_EQ(strHan.size(), 2u);
  const Case cases[] = {
      {"fits exactly", strRoom, strRoom, false},
      {"one byte more", strRoom + "b", strRoom, true},
      {"far too long", std::string(50000, 'c'), std::string(TEXT_ROOM, 'c'), true},
      // The escape would reach past the cut, where it would swallow the CR.
      {"escape across the cut", std::string(TEXT_ROOM - 2, 'a') + "%41" + "zz",
       std::string(TEXT_ROOM - 2, 'a'), true},
      {"escape inside", std::string(TEXT_ROOM - 3, 'a') + "%41" + "zz",
       std::string(TEXT_ROOM - 3, 'a') + "A", true},
      // A double-byte character is not split.
      {"character across the cut", std::string(TEXT_ROOM - 1, 'a') + strHan + "zz",
       std::string(TEXT_ROOM - 1, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::RemovePath(AuditLogPath());
    install.ClearTrace();
    WriteNormalLog(5, 0, c.strText.c_str());
    const std::string strBytes = AuditLogBytes();
    ASSERT_GE(strBytes.size(), 6u);
    EXPECT_EQ(strBytes.substr(strBytes.size() - 4), std::string("\r\0\n\0", 4));
    const test::DecodedLog log = test::DecodeLogBytes(strBytes);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_TRUE(log.strTail.empty());
    EXPECT_EQ(log.records[0], "5|audit|" + c.strKept);
    const std::string strTrace = install.ReadTrace();
    EXPECT_EQ(strTrace.find("Record too long") != std::string::npos, c.bCut);
  }
}

TEST_F(RecordWriterTest, WaitsForAnotherWriterThenWrites) {
  test::FaultPlatform faults;
  test::ScopedPlatform scoped(faults);
  const test::RuleCount& shared = faults.Add(
      test::Rule(test::Call::OpenFile).Path("PluginLog.txt").Times(5).Fail(kErrSharingViolation));
  WriteNormalLog(1, 0, "after wait");
  EXPECT_EQ(shared.Applied(), 5);
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("1|audit|after wait\r\n"));
}

// The wait for another writer is a series of pauses through the platform, each twice as long as
// the one before up to 10 ms, the last one cut at the bound; the platform lets them pass at once.
TEST_F(RecordWriterTest, TheWaitForAnotherWriterPausesThroughThePlatformUpToItsBound) {
  struct Case {
    const char* pszName;
    int nHeldAttempts;
    uint32_t dwBoundMs;
    std::vector<uint32_t> pauses;  // microseconds
    bool bWritten;
  };
  const Case cases[] = {
      {"free at the fourth attempt", 3, 20000, {100, 200, 400}, true},
      {"held past a bound of 5 ms", 1000, 5, {100, 200, 400, 800, 1600, 1900}, false},
      {"held past a bound of 30 ms", 1000, 30, {100, 200, 400, 800, 1600, 3200, 6400, 10000, 7300},
       false},
      {"no bound", 1000, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::WriteFileBytes(AuditLogPath(), "");
    CBoundedRetry::SetBoundMs(c.dwBoundMs);
    test::FaultPlatform faults;
    std::vector<uint32_t> pauses;
    faults.Add(test::Rule(test::Call::Pause).Succeed().Before([&](const test::CallSite& site) {
      pauses.push_back(site.dwMicroseconds);
    }));
    const test::RuleCount& held = faults.Add(test::Rule(test::Call::OpenFile)
                                                 .Path("PluginLog.txt")
                                                 .Times(c.nHeldAttempts)
                                                 .Fail(kErrSharingViolation));
    test::ScopedPlatform scoped(faults);
    WriteNormalLog(1, 0, "after wait");
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(held.Applied(), static_cast<int>(c.pauses.size()) + (c.bWritten ? 0 : 1));
    EXPECT_EQ(AuditLogBytes(),
              c.bWritten ? kByteOrderMark + Utf16Le("1|audit|after wait\r\n") : std::string());
    EXPECT_TRUE(test::IsLockFree(g_LogWriteLock));
  }
}

TEST_F(RecordWriterTest, WaitsForARealHolderOfTheFile) {
  CBoundedRetry::SetBoundMs(20000);
  WriteNormalLog(1, 0, "one");
  test::FaultPlatform faults;
  std::atomic<int> nRealSharing{0};
  faults.Add(test::Rule(test::Call::OpenFile).After([&](const test::CallSite& site) {
    if (!site.bOk && site.dwErr == kErrSharingViolation) ++nRealSharing;
  }));
  test::ScopedPlatform scoped(faults);
  Result<std::unique_ptr<File>> held = Sys().OpenFile(
      g_AuditLogFile, FileAccess::Write, FileShare::None, FileDisposition::OpenExisting);
  ASSERT_TRUE(held.Ok()) << held.Error();
  std::unique_ptr<File> pHeld = held.Take();
  std::thread writer([] { WriteNormalLog(2, 0, "two"); });
  // Released only once the writer has met the file held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (nRealSharing.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GT(nRealSharing.load(), 0);
  pHeld.reset();
  writer.join();
  EXPECT_EQ(AuditLogBytes(),
            kByteOrderMark + Utf16Le("1|audit|one\r\n") + Utf16Le("2|audit|two\r\n"));
}

TEST_F(RecordWriterTest, GivesUpAfterTheBoundAndRecovers) {
  CBoundedRetry::SetBoundMs(50);
  WriteNormalLog(1, 0, "one");
  {
    Result<std::unique_ptr<File>> held = Sys().OpenFile(
        g_AuditLogFile, FileAccess::Write, FileShare::None, FileDisposition::OpenExisting);
    ASSERT_TRUE(held.Ok()) << held.Error();
    WriteNormalLog(2, 0, "lost");
    EXPECT_TRUE(test::IsLockFree(g_LogWriteLock));
  }
  WriteNormalLog(3, 0, "three");
  EXPECT_EQ(AuditLogBytes(),
            kByteOrderMark + Utf16Le("1|audit|one\r\n") + Utf16Le("3|audit|three\r\n"));
}

TEST_F(RecordWriterTest, WriteFailingHalfWayLosesOnlyThatRecord) {
  // Half of the record reaches the file (a disk that fills up) and the write fails: the file is
  // cut back to what it held before, so the next record is not joined to a torn one.
  test::FaultPlatform faults;
  test::ScopedPlatform scoped(faults);
  WriteNormalLog(1, 0, "one");
  test::FailNextWriteHalfway(faults);
  WriteNormalLog(2, 0, "2222");  // 14 units: 14 of its 28 bytes reach the file
  EXPECT_TRUE(test::IsLockFree(g_LogWriteLock));
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("1|audit|one\r\n"));
  WriteNormalLog(3, 0, "three");
  EXPECT_EQ(AuditLogBytes(),
            kByteOrderMark + Utf16Le("1|audit|one\r\n") + Utf16Le("3|audit|three\r\n"));

  // Into a new file: the mark is written, the record fails half-way, and the file is left as
  // empty as it was made; the next record puts the mark in again, once.
  test::RemovePath(AuditLogPath());
  test::FailNextWriteHalfway(faults);
  WriteNormalLog(4, 0, "4444");
  EXPECT_EQ(AuditLogBytes(), "");
  WriteNormalLog(5, 0, "five");
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("5|audit|five\r\n"));
}

#if !defined(_WIN32)
TEST_F(RecordWriterTest, RealShortWriteLeavesTheFileAsItWas) {
  // A file size limit lets 10 bytes of the record reach the file and then refuses the rest,
  // as a full disk does (SIGXFSZ ignored, so the write fails with EFBIG instead).
  WriteNormalLog(1, 0, "one");
  const std::string strBefore = AuditLogBytes();
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  struct rlimit limited = unlimited;
  limited.rlim_cur = strBefore.size() + 10;
  void (*pfnOldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  WriteNormalLog(2, 0, "2222");
  setrlimit(RLIMIT_FSIZE, &unlimited);
  signal(SIGXFSZ, pfnOldHandler);
  EXPECT_EQ(AuditLogBytes(), strBefore);
  WriteNormalLog(3, 0, "three");
  EXPECT_EQ(AuditLogBytes(), strBefore + Utf16Le("3|audit|three\r\n"));
}
#endif

TEST_F(RecordWriterTest, MissingLogDirectoryDropsTheRecordQuietly) {
  test::RemovePath(install.NativeLogDir());
  WriteNormalLog(1, 0, "nowhere");
  EXPECT_FALSE(test::FileExists(AuditLogPath()));
  test::MakeDirectory(install.NativeLogDir());
  WriteNormalLog(2, 0, "back");
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("2|audit|back\r\n"));
}

TEST_F(RecordWriterTest, ThreadsOfOneProcessKeepEveryRecordOnceAndWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecordsEach = 300;
  install.CreateSettingKey();  // where the rotations count their BlackBox numbers
  test::SetBlackBoxSize(install, 20);  // 20 KB: a rotation every few hundred records
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kRecordsEach; ++i) {
        const std::string strText = "writer " + std::to_string(t) + " record " + std::to_string(i);
        WriteNormalLog(t * 1000 + i, 0, strText.c_str());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  // The records fill more than one BlackBox size: the rotations among them lose nothing either.
  std::vector<std::string> files = test::BlackBoxFileNames(install.NativeLogDir());
  files.push_back("PluginLog.txt");
  std::map<std::string, int> seen;
  size_t nRecords = 0;
  for (const std::string& strName : files) {
    const test::DecodedLog log = test::DecodeLog(test::NativeJoin(install.NativeLogDir(), strName));
    EXPECT_TRUE(log.bByteOrderMark) << strName;
    EXPECT_EQ(log.strTail, "") << strName;
    for (const std::string& strRecord : log.records) {
      ++seen[strRecord];
      ++nRecords;
    }
  }
  EXPECT_GT(files.size(), 1u) << "no rotation among the records";
  EXPECT_EQ(nRecords, static_cast<size_t>(kThreads * kRecordsEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecordsEach; ++i) {
      const std::string strRecord = std::to_string(t * 1000 + i) + "|audit|writer " +
                                    std::to_string(t) + " record " + std::to_string(i);
      EXPECT_EQ(seen[strRecord], 1) << strRecord;
    }
  }
}

// What other processes, or tools, do to the audit log file between two records of this one:
// the second record goes to the file the name means then, as if each record opened the name.
enum class Piece { Mark, First, Second, Other, OtherWriter };

struct BetweenRecordsCase {
  const char* pszName;
  // Done to the audit log file, which holds the first record; other holds the file Other and is
  // in the log directory, as is moved, which does not exist yet. Native paths.
  void (*change)(const std::string& strLog, const std::string& strOther,
                 const std::string& strMoved);
  std::vector<Piece> logAfter;  // the audit log file after the second record
  bool bFirstMoved;             // moved holds the mark and the first record
};

std::string Bytes(Piece piece) {
  switch (piece) {
    case Piece::Mark:
      return kByteOrderMark;
    case Piece::First:
      return Utf16Le("1|audit|first\r\n");
    case Piece::Second:
      return Utf16Le("2|audit|second\r\n");
    case Piece::Other:
      return kByteOrderMark + Utf16Le("other\r\n");
    case Piece::OtherWriter:
      return Utf16Le("9|audit|other process\r\n");
  }
  return std::string();
}

const BetweenRecordsCase kBetweenRecordsCases[] = {
    {"MovedAsAnotherProcessRotates",
     [](const std::string& strLog, const std::string&, const std::string& strMoved) {
       EXPECT_TRUE(Sys().MoveFile(strLog.c_str(), strMoved.c_str(), false).Ok());
     },
     {Piece::Mark, Piece::Second},
     true},
    {"RenamedByAnotherTool",
     [](const std::string& strLog, const std::string&, const std::string& strMoved) {
       std::filesystem::rename(strLog, strMoved);
     },
     {Piece::Mark, Piece::Second},
     true},
    {"DeletedAsWithoutBlackBoxSize",
     [](const std::string& strLog, const std::string&, const std::string&) {
       EXPECT_TRUE(Sys().DeleteFile(strLog.c_str()).Ok());
     },
     {Piece::Mark, Piece::Second},
     false},
    {"ReplacedByAnotherFile",
     [](const std::string& strLog, const std::string& strOther, const std::string&) {
       std::filesystem::rename(strOther, strLog);
     },
     {Piece::Other, Piece::Second},
     false},
    {"AppendedByAnotherWriter",
     [](const std::string& strLog, const std::string&, const std::string&) {
       std::unique_ptr<File> pOther = Sys()
                                          .OpenFile(strLog.c_str(), FileAccess::Write,
                                                    FileShare::None, FileDisposition::OpenExisting)
                                          .Take();
       ASSERT_TRUE(pOther);
       ASSERT_TRUE(pOther->SeekToEnd().Ok());
       const std::string strRecord = Bytes(Piece::OtherWriter);
       ASSERT_TRUE(pOther->Write(strRecord.data(), strRecord.size()).Ok());
     },
     {Piece::Mark, Piece::First, Piece::OtherWriter, Piece::Second},
     false},
};

void PrintTo(const BetweenRecordsCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class RecordWriterBetweenRecordsTest : public RecordWriterTest,
                                       public ::testing::WithParamInterface<BetweenRecordsCase> {};

TEST_P(RecordWriterBetweenRecordsTest, TheNextRecordGoesWhereTheNameSays) {
  const BetweenRecordsCase& c = GetParam();
  const std::string strOther = test::NativeJoin(install.NativeLogDir(), "other.txt");
  const std::string strMoved = test::NativeJoin(install.NativeLogDir(), "moved.velm");
  test::WriteFileBytes(strOther, Bytes(Piece::Other));
  WriteNormalLog(1, 0, "first");
  c.change(AuditLogPath(), strOther, strMoved);
  WriteNormalLog(2, 0, "second");

  std::string strExpected;
  for (Piece piece : c.logAfter) strExpected += Bytes(piece);
  EXPECT_EQ(AuditLogBytes(), strExpected);
  if (c.bFirstMoved) {
    EXPECT_EQ(test::ReadFileBytes(strMoved), Bytes(Piece::Mark) + Bytes(Piece::First));
  }
}

INSTANTIATE_TEST_SUITE_P(RecordWriter, RecordWriterBetweenRecordsTest,
                         ::testing::ValuesIn(kBetweenRecordsCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace velm
