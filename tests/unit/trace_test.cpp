// WriteDebug: the entry format to the byte, the message bounds, the results, concurrent callers;
// and the ANSI texts of the module's own Chinese messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/ansi_text.h"
#include "module/startup.h"
#include "tests/support/test_env.h"
#include "velmlog.h"

namespace velm {
namespace {

using test::ScopedPlatform;
using test::TempDir;

// The header of every entry written under the test clock (09:05:07 on 3 September).
const std::string kInfoHeader = "[I]  9/ 3, 9: 5: 7 (t 77;p 4321),";
// Differs from kInfoHeader only in its letter, so a test can tell which flag an entry was written
// with.
const std::string kFailHeader = "[F]  9/ 3, 9: 5: 7 (t 77;p 4321),";

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseTestClock(m_clock);
    SetTracePath(m_dir.Join("QXLog.txt"));
  }
  void TearDown() override { g_DebugLogFile[0] = '\0'; }

  static void SetTracePath(const std::string& strPath) {
    // Strictly less, so that the terminating zero fits into the array as well.
    ASSERT_LT(strPath.size(), sizeof g_DebugLogFile);
    strcpy(g_DebugLogFile, strPath.c_str());
  }
  std::string Trace() const { return test::ReadFileBytes(m_dir.Join("QXLog.txt")); }

  TempDir m_dir;
  test::FaultPlatform m_clock;
  ScopedPlatform m_platform{m_clock};
};

TEST_F(TraceTest, HeaderMarksInformationForEveryNonZeroFlag) {
  const struct {
    int bInfo;
    const std::string& strHeader;
  } cases[] = {{1, kInfoHeader}, {2, kInfoHeader}, {-1, kInfoHeader}, {0, kFailHeader}};
  std::string strExpected;
  for (const auto& c : cases) {
    EXPECT_EQ(0, WriteDebug(c.bInfo, "flag %d", c.bInfo));
    strExpected += c.strHeader + "flag " + std::to_string(c.bInfo) + "\r\n";
  }
  EXPECT_EQ(strExpected, Trace());
}

TEST_F(TraceTest, TwoDigitFieldsAndIdsAreWrittenInFull) {
  m_clock.SetClock(LocalTime{2026, 12, 31, 23, 59, 58});
  EXPECT_EQ(0, WriteDebug(1, "x"));
  EXPECT_EQ("[I] 12/31,23:59:58 (t 77;p 4321),x\r\n", Trace());
}

TEST_F(TraceTest, ThePublicHeaderShowsTheLineAsWritten) {
  // velmlog.h shows the line of thread 77 of process 4321 at 09:05:07 on 3 September.
  EXPECT_EQ(0, WriteDebug(1, "%s", "<message>"));
  const std::string strLine = Trace().substr(0, Trace().find("\r\n"));
  const std::string strHeader =
      test::ReadFileBytes(test::HostPath(VELM_SOURCE_DIR "/include/velmlog.h"));
  ASSERT_FALSE(strHeader.empty());
  EXPECT_NE(strHeader.find("\"" + strLine + "\""), std::string::npos) << strLine;
}

TEST_F(TraceTest, RealIdsOfTheCallingThreadAndProcess) {
  test::FaultPlatform realIds;
  test::UseTestClock(realIds, false);
  ScopedPlatform platform(realIds);
  EXPECT_EQ(0, WriteDebug(1, "ids"));
  const std::vector<test::TraceLine> lines = test::ParseTrace(Trace());
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(NativePlatform().ThreadId(), lines[0].dwThreadId);
  EXPECT_EQ(NativePlatform().ProcessId(), lines[0].dwProcessId);
  EXPECT_EQ("ids", lines[0].strMessage);
}

TEST_F(TraceTest, LineEndsAreStoredAsCrLf) {
  // A newline inside the message becomes CR LF, and the entry adds its own line end after it. A
  // message that ends in a newline therefore leaves an empty line in the file.
  const struct {
    const char* pszFormat;
    std::string strStored;
  } cases[] = {
      {"", ""},                                      // header and line end only
      {"ends in newline\n", "ends in newline\r\n"},  // followed by an empty line
      {"two\nlines", "two\r\nlines"},
      {"\n\n", "\r\n\r\n"},
  };
  std::string strExpected;
  for (const auto& c : cases) {
    EXPECT_EQ(0, WriteDebug(1, c.pszFormat));
    strExpected += kInfoHeader + c.strStored + "\r\n";
  }
  EXPECT_EQ(strExpected, Trace());
}

TEST_F(TraceTest, ArgumentsFollowPrintfRules) {
  // "%04X" pads 3 to "0003", "%5d" pads 42 to five columns, and "%%" gives a single sign.
  EXPECT_EQ(0, WriteDebug(1, "%s%d%s|%04X|%5d|%%", "size:", -12, "K", 0x3, 42));
  EXPECT_EQ(kInfoHeader + "size:-12K|0003|   42|%\r\n", Trace());
}

TEST_F(TraceTest, TextPassedAsArgumentKeepsItsPerCentSigns) {
  EXPECT_EQ(0, WriteDebug(1, "%s", "C:\\50%s%n%d\\VELMLog\\"));
  EXPECT_EQ(kInfoHeader + "C:\\50%s%n%d\\VELMLog\\\r\n", Trace());
}

TEST_F(TraceTest, MessageOf4199BytesIsWrittenAndLongerOnesAreLeftOut) {
  // The longest message that is kept. One byte more and the text is dropped as a whole, not cut,
  // while the header and line end are still written and the result is still 0.
  const std::string strFits(4199, 'a');
  const std::string strTooLong(4200, 'b');
  EXPECT_EQ(0, WriteDebug(1, "%s", strFits.c_str()));
  EXPECT_EQ(0, WriteDebug(1, "%s", strTooLong.c_str()));
  EXPECT_EQ(0, WriteDebug(0, strTooLong.c_str()));  // a format that alone is too long
  // The limit counts the formatted text, not its parts: 4199 + 1 bytes are too many although each
  // argument fits.
  EXPECT_EQ(0, WriteDebug(1, "%s%s", strFits.c_str(), "c"));
  EXPECT_EQ(kInfoHeader + strFits + "\r\n" + kInfoHeader + "\r\n" + kFailHeader + "\r\n" +
                kInfoHeader + "\r\n",
            Trace());
}

TEST_F(TraceTest, NullFormatGivesHeaderAndLineEnd) {
  EXPECT_EQ(0, WriteDebug(1, nullptr));
  EXPECT_EQ(kInfoHeader + "\r\n", Trace());
}

TEST_F(TraceTest, EntriesAreAppendedToExistingText) {
  test::WriteFileBytes(m_dir.Join("QXLog.txt"), "earlier\r\n");
  EXPECT_EQ(0, WriteDebug(1, "later"));
  EXPECT_EQ("earlier\r\n" + kInfoHeader + "later\r\n", Trace());
}

TEST_F(TraceTest, TheTraceMayBeRenamedOrDeletedBetweenLines) {
  EXPECT_EQ(0, WriteDebug(1, "first"));
  ASSERT_TRUE(
      NativePlatform()
          .MoveFile(m_dir.Join("QXLog.txt").c_str(), m_dir.Join("QXLog.old.txt").c_str(), false)
          .Ok());
  EXPECT_EQ(0, WriteDebug(1, "second"));
  EXPECT_EQ(test::ReadFileBytes(m_dir.Join("QXLog.old.txt")), kInfoHeader + "first\r\n");
  EXPECT_EQ(Trace(), kInfoHeader + "second\r\n");
  ASSERT_TRUE(NativePlatform().DeleteFile(m_dir.Join("QXLog.txt").c_str()).Ok());
  EXPECT_EQ(0, WriteDebug(1, "third"));
  EXPECT_EQ(Trace(), kInfoHeader + "third\r\n");
}

#if !defined(_WIN32)
TEST_F(TraceTest, TheShippedLogrotateRulesRotateTheTraceByRename) {
  std::string strLogrotate;
  for (const char* pszPath : {"/usr/sbin/logrotate", "/sbin/logrotate"}) {
    if (test::FileExists(pszPath)) strLogrotate = pszPath;
  }
  if (strLogrotate.empty()) GTEST_SKIP() << "logrotate is not installed";
  // The shipped rules, pointed at this test's trace.
  std::string strRules = test::ReadFileBytes(VELM_SOURCE_DIR "/packaging/velmlog.logrotate");
  const std::string strShippedPath = "/opt/velm/VELMRun/QXLog.txt";
  const size_t nAt = strRules.find(strShippedPath + " {");
  ASSERT_NE(nAt, std::string::npos) << strRules;
  strRules.replace(nAt, strShippedPath.size(), m_dir.Join("QXLog.txt"));
  test::WriteFileBytes(m_dir.Join("rules"), strRules);

  EXPECT_EQ(0, WriteDebug(1, "before %d", 1));
  EXPECT_EQ(0, WriteDebug(1, "before %d", 2));
  TempDir bin;
  test::HostProcess logrotate(strLogrotate, bin.Path(), "logrotate",
                              {"--force", "--state", m_dir.Join("state"), m_dir.Join("rules")});
  ASSERT_TRUE(logrotate.Started());
  const test::HostResult result = logrotate.Wait(60000);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_FALSE(test::FileExists(m_dir.Join("QXLog.txt")));
  EXPECT_EQ(0, WriteDebug(1, "after"));

  // Every line is in one file or the other, whole; the old file is not compressed yet.
  EXPECT_EQ(test::ReadFileBytes(m_dir.Join("QXLog.txt.1")),
            kInfoHeader + "before 1\r\n" + kInfoHeader + "before 2\r\n");
  EXPECT_EQ(Trace(), kInfoHeader + "after\r\n");
}
#endif

TEST_F(TraceTest, UnopenableTraceFileReturnsTheOpenErrorAndWritesNothing) {
  const struct {
    const char* pszWhat;
    std::string strPath;
  } cases[] = {
      {"empty path before start-up", ""},
      {"missing directory", m_dir.Join("VELMRun") + "\\QXLog.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    SetTracePath(c.strPath);
    // Only a non-zero result is required, because the error number depends on why the open failed.
    EXPECT_NE(0, WriteDebug(1, "lost"));
  }
  // Neither the directory nor a file in the test directory came into being.
  EXPECT_FALSE(test::FileExists(m_dir.Join("VELMRun")));
  EXPECT_FALSE(test::FileExists(m_dir.Join("QXLog.txt")));
}

TEST_F(TraceTest, AnEntryNotWrittenInFullReturnsMinusOne) {
  const struct {
    const char* pszWhat;
    bool bFailWrite;
    bool bFailClose;
    int nResult;
  } cases[] = {
      {"written and closed", false, false, 0},
      {"write failed", true, false, -1},
      {"close failed", false, true, -1},
      {"both failed", true, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    // The write refused at once, or the buffered bytes refused when the file is closed, as on a
    // full disk.
    test::FaultPlatform faulty;
    test::UseTestClock(faulty);
    if (c.bFailWrite) faulty.Add(test::Rule(test::Call::TraceWrite).Fail(kErrDiskFull));
    if (c.bFailClose) faulty.Add(test::Rule(test::Call::TraceClose).FailAfter(kErrDiskFull));
    ScopedPlatform platform(faulty);
    EXPECT_EQ(c.nResult, WriteDebug(1, "x"));
  }
}

TEST_F(TraceTest, ConcurrentCallersNeverSplitAnEntry) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  // Long enough that an entry written in pieces would probably be interleaved with another
  // thread's text.
  const std::string strPayload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it; the payload may be a
    // reference since the threads are joined before it goes away.
    threads.emplace_back([t, &strPayload] {
      for (int i = 0; i < kEntries; ++i) WriteDebug(1, "%d:%d:%s\n", t, i, strPayload.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<test::TraceLine> lines = test::ParseTrace(Trace());
  // Each message ends in a newline, so an entry takes two lines: 8 * 200 * 2 = 3200.
  ASSERT_EQ(static_cast<size_t>(kThreads * kEntries * 2), lines.size());
  std::vector<int> seen(kThreads * kEntries, 0);
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(kInfoHeader, lines[i].strHeader) << "line " << i;
    int t = -1, n = -1;
    char szRest[400] = {};
    // The width 399 leaves room for the terminating zero in szRest. The payload has no spaces, so
    // "%s" reads it whole.
    ASSERT_EQ(3, sscanf(lines[i].strMessage.c_str(), "%d:%d:%399s", &t, &n, szRest));
    ASSERT_EQ(strPayload, szRest);
    // One counter for each thread and entry: thread 2, entry 5 counts at 2 * 200 + 5 = 405.
    ++seen[t * kEntries + n];
    EXPECT_EQ("", lines[i + 1].strMessage);
  }
  // Exactly once each, so nothing was lost or written twice. The order between threads is left
  // open.
  for (int nSeen : seen) EXPECT_EQ(1, nSeen);
}

TEST(AnsiTextTest, ChineseMessagesAreGbkUnderCodePage936) {
  // The expected bytes hold only for this code page; elsewhere the conversion rightly gives
  // others.
  if (test::ActiveCodePage() != 936) GTEST_SKIP() << "code page " << test::ActiveCodePage();
  EXPECT_STREQ("\xB4\xF2\xBF\xAA\xD7\xA2\xB2\xE1\xB1\xED", AnsiText(u8"打开注册表"));
  EXPECT_STREQ(
      "\xB2\xBB\xCA\xC7OXService."
      "exe\xB5\xF7\xD3\xC3\xA3\xAC\xB2\xBB\xD2\xAA\xC6\xF0\xC2\xD6\xD1\xAF"
      "\xCF\xDF\xB3\xCC",
      AnsiText(u8"不是OXService.exe调用，不要起轮询线程"));
}

TEST(AnsiTextTest, SameLiteralGivesTheSameTextFromEveryThread) {
  static const char8_t kText[] = u8"枚举黑匣子文件%s";
  const std::string strExpected = test::AnsiBytes(kText);
  std::vector<const char*> results(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes its own element and the vector is not resized meanwhile, so the results
    // need no lock.
    threads.emplace_back([&results, i] { results[i] = AnsiText(kText); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const char* psz : results) {
    // Compares addresses, not characters: each thread must get the same converted text, even when
    // the first calls coincide. The next check compares the contents.
    EXPECT_EQ(results[0], psz);
    EXPECT_EQ(strExpected, psz);
  }
  EXPECT_STREQ("plain ASCII %d", AnsiText("plain ASCII %d"));
  EXPECT_STREQ("", AnsiText(""));
}

}  // namespace
}  // namespace velm
