// The tools as an operator runs them: the decoder, the logger, the status view and the registry
// tool, on files the built module wrote and on broken files made by hand; their output, their
// errors and their exit status.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/known_settings.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "store/rotation.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "velmlog.h"

namespace velm {
namespace {

// Encodes each code unit as two bytes, low byte first, and adds no byte-order mark. Nothing checks
// the text, so a lone surrogate passes through unchanged, which the broken-file cases rely on.
std::string Utf16Le(const std::u16string& strText) {
  std::string out;
  for (char16_t c : strText) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The UTF-16 little-endian byte-order mark. Byte offsets in the expected messages count its two
// bytes, so the first record of a file starts at offset 2.
const std::string kMark("\xFF\xFE", 2);

// Fixture shared by the tool tests. GoogleTest builds a new one for each test, so every test has
// its own installation, program directory and scratch directory; cases looped over inside one test
// share them and must clear what the case before left behind.
class ToolsTest : public ::testing::Test {
 protected:
  // strInput: the text the tool reads as its standard input; without it, the test's own.
  test::HostResult Tool(const char* pszPath, const char* pszExe,
                        const std::vector<std::string>& args, const std::string* pInput = nullptr) {
    std::string strInputPath;
    // A null pInput and an empty string differ: the empty string still gives the tool a file with
    // nothing in it as its input, while null leaves it the input of the test program.
    if (pInput) {
      // The counter gives each run of one test its own input file, so a later call does not
      // overwrite an earlier one.
      strInputPath = m_files.Join("stdin." + std::to_string(m_nInputs++));
      test::WriteFileBytes(strInputPath, *pInput);
    }
    test::HostProcess process(test::HostPath(pszPath), m_bin.Path(), pszExe, args, strInputPath);
    EXPECT_TRUE(process.Started()) << pszExe;
    test::HostResult result = process.Wait(60000);
    // These checks cover every run made through the helpers, so a test that expects a nonzero exit
    // status does not take a crash or a hang for it. They are not fatal, and the caller still gets
    // the output.
    EXPECT_FALSE(result.bCrashed) << pszExe << "\n" << result.strOutput;
    EXPECT_FALSE(result.bTimedOut) << pszExe;
    return result;
  }
  test::HostResult Decode(const std::vector<std::string>& args,
                          const std::string* pInput = nullptr) {
    return Tool(VELM_DECODE_TOOL_PATH, "velm_decode.exe", args, pInput);
  }
  test::HostResult Logger(std::vector<std::string> args) {
    // The module option goes before the caller's arguments, so the tool loads the module under
    // test and the option cannot end up among the words of the record. The vector is taken by
    // value because it is changed here.
    args.insert(args.begin(), {"--module", test::BuiltLibrary()});
    return Tool(VELM_LOGGER_TOOL_PATH, "velm_logger.exe", args);
  }
  test::HostResult Status(const std::vector<std::string>& args) {
    return Tool(VELM_STATUS_TOOL_PATH, "velm_status.exe", args);
  }
  test::HostResult Reg(const std::vector<std::string>& args, const std::string* pInput = nullptr) {
    return Tool(VELM_REG_TOOL_PATH, "velmreg.exe", args, pInput);
  }
  std::string LogFile(const std::string& strName) const {
    return test::NativeJoin(m_install.NativeLogDir(), strName);
  }
  // Writes the bytes exactly as given, with no mark or line end added, and returns the path so
  // that a test can look for it in the tool's messages.
  std::string Broken(const std::string& strName, const std::string& strBytes) const {
    const std::string strPath = m_files.Join(strName);
    test::WriteFileBytes(strPath, strBytes);
    return strPath;
  }

  test::InstallDir m_install;
  test::TempDir m_bin;
  test::TempDir m_files;
  int m_nInputs = 0;
};

// The free space the module's rotation sees in a log directory, as the status view must show it;
// true when it is below the low-space threshold.
bool LogDiskFreeSpaceForTest(const std::string& strLogDir, uint64_t* pnFree) {
  // The check is not fatal: if the query fails, the threshold test runs on whatever the caller put
  // in *pnFree, which is why the caller sets it to 0 first.
  EXPECT_TRUE(LogDiskFreeSpace(strLogDir.c_str(), pnFree));
  return IsLowSpace(*pnFree);
}

// Drops each CR, not just those before a LF, so one expected text fits tools that end lines with
// CR LF or with LF. It is no use for checking the line ends themselves.
std::string WithoutCr(std::string str) {
  str.erase(std::remove(str.begin(), str.end(), '\r'), str.end());
  return str;
}

// The status view's lines with each wrapped value put together again: a line that begins with
// blanks up to a value's column goes on the line before it, after a blank.
std::string Unwrapped(const std::string& strOutput) {
  std::istringstream lines(WithoutCr(strOutput));
  std::string out;
  for (std::string strLine; std::getline(lines, strLine);) {
    // For an empty or all-blank line this is npos, which is also greater than 14; the separate
    // npos test below keeps such a line from being joined to the one before.
    const size_t nText = strLine.find_first_not_of(' ');
    // A line is a continuation when it has at least 14 leading blanks and the line before it is
    // not empty. The character before the last LF tells: if that is a LF too, the previous line
    // was empty and the indented line stands alone.
    if (nText >= 14 && nText != std::string::npos && !out.empty() && out.back() == '\n' &&
        out.size() > 1 && out[out.size() - 2] != '\n') {
      // The LF that ended the previous line becomes the joining blank: "BlackBox      2 waiting,"
      // followed by 14 blanks and "48 B" gives "BlackBox      2 waiting, 48 B". A value broken in
      // the middle of a word therefore gets a blank it did not have.
      out.back() = ' ';
      out += strLine.substr(nText) + "\n";
    } else {
      out += strLine + "\n";
    }
  }
  return out;
}

// Checks what the four tools have in common: help and version exit with 0, and an unknown option
// exits with 2, which the other tests tell apart from 1 for a failed operation.
TEST_F(ToolsTest, EveryToolAnswersHelpVersionAndWrongUsage) {
  const struct {
    const char* pszPath;
    const char* pszExe;
    const char* pszName;
  } tools[] = {
      {VELM_DECODE_TOOL_PATH, "velm_decode.exe", "velm_decode"},
      {VELM_LOGGER_TOOL_PATH, "velm_logger.exe", "velm_logger"},
      {VELM_STATUS_TOOL_PATH, "velm_status.exe", "velm_status"},
      {VELM_REG_TOOL_PATH, "velmreg.exe", "velmreg"},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.pszName);
    test::HostResult result = Tool(tool.pszPath, tool.pszExe, {"--help"});
    EXPECT_EQ(result.nExitCode, 0);
    // The LF put in front lets a section title on the very first line match the same "\nNAME\n"
    // pattern as the later ones; the CRs are removed below for the same reason.
    std::string strHelp = "\n" + result.strOutput;
    strHelp.erase(std::remove(strHelp.begin(), strHelp.end(), '\r'), strHelp.end());
    for (const char* pszSection : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS"}) {
      EXPECT_NE(strHelp.find(std::string("\n") + pszSection + "\n"), std::string::npos)
          << pszSection << "\n"
          << strHelp;
    }
    result = Tool(tool.pszPath, tool.pszExe, {"--version"});
    EXPECT_EQ(result.nExitCode, 0);
    // Just the first line is compared, so a tool may print more after its version. If there is no
    // line end, find_first_of gives npos and substr returns the whole output.
    EXPECT_EQ(result.strOutput.substr(0, result.strOutput.find_first_of("\r\n")),
              std::string(tool.pszName) + " " + VELMLOG_VERSION_STRING);
    result = Tool(tool.pszPath, tool.pszExe, {"--no-such-option"});
    EXPECT_EQ(result.nExitCode, 2) << result.strOutput;
  }
  // velmreg also has to accept these two spellings of the help option; the other tools are not
  // asked for them here.
  for (const char* pszHelp : {"-h", "/?"}) {
    const test::HostResult result = Reg({pszHelp});
    EXPECT_EQ(result.nExitCode, 0) << pszHelp;
    EXPECT_NE(result.strOutput.find("SYNOPSIS"), std::string::npos) << pszHelp;
  }
}

TEST_F(ToolsTest, DecoderRefusesBrokenFilesNamingFileOffsetAndFault) {
  // Eleven characters, so 22 bytes. After the 2-byte mark, whatever follows this record begins at
  // offset 24, the base of most offsets in the table.
  const std::string strGood = Utf16Le(u"1|audit|a\r\n");
  // An offset is 2 for the mark plus 2 for each character before the fault. In "lone-lf" nine
  // characters come before the LF: 2 + 18 = 20. In "lone-cr" three follow the good record: 24 + 6
  // = 30. A missing line end is reported at the start of the unfinished line, 24, not at the end
  // of the file.
  const struct {
    const char* pszName;
    std::string strBytes;
    const char* pszError;  // after "<file>: error at byte offset "
  } cases[] = {
      {"empty", "", "0: empty file"},
      {"ascii", "1|audit|plain text\r\n", "0: no byte-order mark"},
      {"no-mark", strGood, "0: no byte-order mark"},
      {"odd", kMark + strGood + "x", "24: odd length"},
      {"lone-lf", kMark + Utf16Le(u"1|audit|a\n2|audit|b\r\n"), "20: LF without CR"},
      {"lone-cr", kMark + strGood + Utf16Le(u"2|a\rb\r\n"), "30: CR not followed by LF"},
      {"nul-char", kMark + Utf16Le(u"1|au") + std::string(2, '\0') + Utf16Le(u"dit\r\n"),
       "10: NUL character"},
      {"surrogate", kMark + strGood + Utf16Le(std::u16string(u"2|") + char16_t(0xD800) + u"x\r\n"),
       "28: high surrogate without its low half"},
      {"no-line-end", kMark + strGood + Utf16Le(u"2|audit|cut"), "24: last line has no line end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The case name serves as the file name, so each case has its own file and a message about the
    // wrong file cannot match.
    const std::string strPath = Broken(c.pszName, c.strBytes);
    const test::HostResult result = Decode({strPath});
    EXPECT_EQ(result.nExitCode, 1);
    EXPECT_NE(result.strOutput.find(strPath + ": error at byte offset " + c.pszError),
              std::string::npos)
        << result.strOutput;
  }
  // The records before the fault are printed; --lenient prints the rest and succeeds.
  const std::string strPath = Broken("cut", kMark + strGood + Utf16Le(u"2|audit|cut"));
  test::HostResult result = Decode({strPath});
  EXPECT_NE(result.strOutput.find("1|audit|a"), std::string::npos) << result.strOutput;
  // Without --lenient the unfinished line is held back: it appears in the error by its offset, not
  // as a record.
  EXPECT_EQ(result.strOutput.find("2|audit|cut"), std::string::npos) << result.strOutput;
  result = Decode({"--lenient", strPath});
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("2|audit|cut"), std::string::npos) << result.strOutput;
  // The same fault at the same offset as in the strict run, now a warning, so the exit status can
  // be 0 while the damage is still reported.
  EXPECT_NE(result.strOutput.find("warning at byte offset 24"), std::string::npos);

  // A directory and a missing file are errors of their own, never a crash.
  result = Decode({m_files.Path()});
  EXPECT_EQ(result.nExitCode, 1);
  EXPECT_NE(result.strOutput.find(m_files.Path() + ": is a directory"), std::string::npos)
      << result.strOutput;
  const std::string strMissing = m_files.Join("missing.velm");
  result = Decode({strMissing});
  EXPECT_EQ(result.nExitCode, 1);
  // Just the path and the colon are compared, because the wording of the reason is not fixed by
  // this test.
  EXPECT_NE(result.strOutput.find(strMissing + ": "), std::string::npos) << result.strOutput;
  // Wrong usage, so 2 and not 1: --records is refused without --follow, and --follow is refused
  // without a file. The follower test below gives both together with a file.
  EXPECT_EQ(Decode({"--records", "2", strPath}).nExitCode, 2);
  EXPECT_EQ(Decode({"--follow"}).nExitCode, 2);
}

TEST_F(ToolsTest, DecoderReadsStandardInputWithoutFileAndMarksACutRecord) {
  const std::string strInput = kMark + Utf16Le(u"1|audit|a\r\n2|audit|b\r\n");
  test::HostResult result = Decode({}, &strInput);
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  // The whole output is compared, not searched, so any extra message printed for sound input would
  // fail the test.
  EXPECT_EQ(WithoutCr(result.strOutput), "1|audit|a\n2|audit|b\n");

  // The first record takes bytes 2 to 23, so the cut one starts at 24, the offset expected in the
  // JSON below.
  const std::string strCut = Broken("cut", kMark + Utf16Le(u"1|audit|a\r\n2|audit|cu"));
  result = Decode({"--json", "--lenient", strCut});
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  // The brace directly after the text shows that a complete record carries no "partial" member;
  // just the cut one gets it.
  EXPECT_NE(result.strOutput.find("\"text\":\"a\"}"), std::string::npos) << result.strOutput;
  EXPECT_NE(result.strOutput.find("\"offset\":24,\"uid\":2,\"category\":\"audit\",\"text\":\"cu\","
                                  "\"partial\":true}"),
            std::string::npos)
      << result.strOutput;
}

// The follower run as an operator runs it on a log being written and rotated; each step waits
// until the records before it are printed, so what it sees never depends on when it looks.
TEST_F(ToolsTest, DecoderFollowsTheLogAcrossAppendsAndRotation) {
  const std::string strLog = m_files.Join("PluginLog.txt");
  // The log starts with a third record that has no line end yet, as a reader may find it in the
  // middle of a write. The follower has to hold it back until the rest arrives.
  test::WriteFileBytes(strLog, kMark + Utf16Le(u"1|audit|a\r\n2|audit|b\r\n3|audit|half"));
  // The limit of five records is what ends the follower. The fifth is written after the rotation,
  // so the program can exit with 0 only if it found the new file.
  test::HostProcess follower(test::HostPath(VELM_DECODE_TOOL_PATH), m_bin.Path(),
                             "velm_decode.exe", {"--follow", "--records", "5", strLog});
  ASSERT_TRUE(follower.Started());
  // Looks at the output every 20 ms for up to a minute. The wanted text may span several lines,
  // and then they must stand next to each other in that order; a follower that stops early makes
  // this return false at the deadline.
  auto printed = [&](const std::string& strWanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (WithoutCr(follower.OutputSoFar()).find(strWanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  ASSERT_TRUE(printed("1|audit|a\n2|audit|b\n")) << follower.OutputSoFar();
  // Writes the old bytes again with the tail after them, so what the follower has already read
  // stays at the same offsets. The tail completes record 3, which must come out as one record and
  // not as two pieces.
  test::WriteFileBytes(strLog, test::ReadFileBytes(strLog) + Utf16Le(u" done\r\n4|audit|d\r\n"));
  // Records 3 and 4 must be out before the file is renamed. Otherwise the result would depend on
  // whether the follower still reads the rest of a file that has been moved away.
  ASSERT_TRUE(printed("3|audit|half done\n4|audit|d\n")) << follower.OutputSoFar();
  // The rotation moves the file away; the next record creates it anew.
  std::filesystem::rename(strLog, m_files.Join("BlackBoxFile_2.velm"));
  // The new file has its own mark and is shorter than the old one, 38 bytes against 106, so a
  // follower that kept its old position would be past the end and miss record 5.
  test::WriteFileBytes(strLog, kMark + Utf16Le(u"5|audit|new file\r\n"));
  const test::HostResult result = follower.Wait(60000);
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  // The tool's own messages begin with its name and are left out, as their number and timing are
  // not under test. What remains must be the five records, each once and in order.
  std::string strRecords;
  std::istringstream lines(WithoutCr(result.strOutput));
  for (std::string strLine; std::getline(lines, strLine);)
    if (strLine.find("velm_decode: ") != 0) strRecords += strLine + "\n";
  EXPECT_EQ(strRecords, "1|audit|a\n2|audit|b\n3|audit|half done\n4|audit|d\n5|audit|new file\n");
}

TEST_F(ToolsTest, LoggerWritesRecordsTheDecoderPrints) {
  // Mixes the line ends on purpose: CR LF, LF, an empty line and a last line with none. That makes
  // four records, the empty line included, with no CR left in the text.
  const std::string strLines = Broken("lines.txt", "from a file\r\nsecond+line\n\nlast");
  // Separate words are joined with one blank into a single record. The type given here does not
  // show in the decoded line, which holds the uid, the category and the text.
  ASSERT_EQ(Logger({"--uid", "42", "--type", "7", "user", "logged", "in"}).nExitCode, 0);
  // In the record text "+" and "%20" both become a blank, and --alarm makes the category
  // "warning". The uid shows that a value may begin with a minus sign without being taken for an
  // option.
  ASSERT_EQ(Logger({"--alarm", "--uid", "-3", "disk+almost%20full"}).nExitCode, 0);
  // With --literal the text must be stored as typed. Without it the "+" would be decoded, as it is
  // in the lines read from the file in the next call.
  ASSERT_EQ(Logger({"--literal", "--uid", "5", "100%+1"}).nExitCode, 0);
  ASSERT_EQ(Logger({"--uid", "6", "--file", strLines}).nExitCode, 0);

  const std::string strLog = LogFile("PluginLog.txt");
  test::HostResult result = Decode({strLog});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  // The order is that of the four calls above, since each run of the logger appends to the same
  // log.
  std::string strExpected =
      "42|audit|user logged in\n"
      "-3|warning|disk almost full\n"
      "5|audit|100%+1\n"
      "6|audit|from a file\n"
      "6|audit|second line\n"
      "6|audit|\n"
      "6|audit|last\n";
  std::string strOutput = result.strOutput;
  strOutput.erase(std::remove(strOutput.begin(), strOutput.end(), '\r'), strOutput.end());
  EXPECT_EQ(strOutput, strExpected);

  result = Decode({"--json", strLog});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("\"offset\":2,\"uid\":42,\"category\":\"audit\","
                                  "\"text\":\"user logged in\"}"),
            std::string::npos)
      << result.strOutput;
  EXPECT_NE(result.strOutput.find("\"uid\":-3,\"category\":\"warning\""), std::string::npos);
}

TEST_F(ToolsTest, LoggerTakesLongOptionsWithValuesAndLoggersShortOptions) {
  const std::string strLines = Broken("lines.txt", "line one\nline two\n");
  // Each row gives the arguments and the complete log they must produce; without --uid the uid is
  // 0. The numeric priorities follow the syslog scheme of facility times 8 plus severity: 11 is 8
  // + 3, an error, and becomes "warning", while 14 is 8 + 6, informational, and becomes "audit".
  const struct {
    std::vector<std::string> args;
    const char* pszRecords;
  } cases[] = {
      {{"--uid=5", "--type=2", "equals"}, "5|audit|equals\n"},
      {{"-t", "backup", "--uid", "6", "tagged"}, "6|audit|backup: tagged\n"},
      {{"-tcron", "joined"}, "0|audit|cron: joined\n"},
      {{"--tag=web", "-p", "user.err", "failed"}, "0|warning|web: failed\n"},
      {{"-p", "warning", "warned"}, "0|warning|warned\n"},
      {{"--priority=local0.info", "informed"}, "0|audit|informed\n"},
      {{"-p", "11", "numbered"}, "0|warning|numbered\n"},
      {{"-p", "14", "numbered"}, "0|audit|numbered\n"},
      {{"-f", strLines, "--uid=8"}, "8|audit|line one\n8|audit|line two\n"},
      {{"--file=" + strLines}, "0|audit|line one\n0|audit|line two\n"},
  };
  const std::string strLog = LogFile("PluginLog.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The logger appends, so without this each case would also decode the records of the cases
    // before it.
    test::RemovePath(strLog);
    const test::HostResult result = Logger(c.args);
    ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
    EXPECT_EQ(WithoutCr(Decode({strLog}).strOutput), c.pszRecords);
  }
  // Wrong usage in six forms: an unknown level, an unknown facility, --alarm together with -p, a
  // value for an option that takes none, an empty uid, and an option whose value is missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "user.loud", "x"}, {"-p", "nofacility.err", "x"},
        {"--alarm", "-p", "err", "x"}, {"--alarm=1", "x"}, {"--uid=", "x"}, {"-t"}}) {
    SCOPED_TRACE(args.front());
    EXPECT_EQ(Logger(args).nExitCode, 2);
  }
}

TEST_F(ToolsTest, LoggerFailsWithoutModuleOrInstallation) {
  // Goes through Tool and not Logger, because Logger would put the built module in front of the
  // missing one.
  test::HostResult result = Tool(VELM_LOGGER_TOOL_PATH, "velm_logger.exe",
                                 {"--module", m_files.Join("no-such-module"), "text"});
  EXPECT_EQ(result.nExitCode, 1);
  EXPECT_NE(result.strOutput.find("cannot load the module " + m_files.Join("no-such-module")),
            std::string::npos)
      << result.strOutput;

  // An installation without its VELMRun directory. (Without InstallPath the module would look
  // for it at the root of the drive, which is not this test's to decide.)
  test::RegSetString(INSTALL_KEY, "InstallPath", m_files.Path());
  result = Logger({"text"});
  EXPECT_EQ(result.nExitCode, 1);
  EXPECT_NE(result.strOutput.find("the installation is not configured"), std::string::npos)
      << result.strOutput;

  // The installation is still unusable here, yet the status is 2 and not 1: a fault in the
  // arguments takes precedence over a failing environment. In the second line the named file does
  // not exist either, but the clash between --file and text words decides.
  EXPECT_EQ(Logger({"--uid", "12x", "text"}).nExitCode, 2);
  EXPECT_EQ(Logger({"--file", m_files.Join("a"), "text"}).nExitCode, 2);
}

TEST_F(ToolsTest, DecoderReadsFailedListEntries) {
  // Entries of this list are separated by tabs, not by "|", and the decoder has to tell the two
  // layouts apart by itself, as no option says which it is. The fields come out as uid, type and
  // path.
  const std::string strPath = Broken(
      "file.txt", kMark + Utf16Le(u"0\t0\tC:\\a\\BlackBoxFile_3.velm\r\n0\t0\tC:\\b.velm\r\n"));
  test::HostResult result = Decode({"--json", strPath});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  // The JSON text doubles each backslash of the path, and the C++ literal doubles each of those
  // again.
  EXPECT_NE(result.strOutput.find("\"offset\":2,\"uid\":0,\"type\":0,"
                                  "\"path\":\"C:\\\\a\\\\BlackBoxFile_3.velm\"}"),
            std::string::npos)
      << result.strOutput;
}

TEST_F(ToolsTest, StatusShowsTheInstallationIn80Columns) {
  // Stored as the upload password and then searched for in the output: the view may say that a
  // password is set but must not print it.
  const std::string strSecret = "s3cret-Pw";
  m_install.WriteClientConfig("10.20.30.40", "12");
  m_install.SetSetting("BlackBoxSize", 4);
  // Stored as text although the module expects a number. This is the wrong type that makes the
  // status degraded, and the view must say that 21 is used and not 2121.
  test::RegSetString(SETTING_KEY, "FtpPort", "2121");
  test::RegSetString(SETTING_KEY, "FtpUser", "upload");
  ASSERT_EQ(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", strSecret).Error(), kErrSuccess);
  // Each file is 24 bytes, 2 for the mark and 22 for the record, which gives the 48 B expected
  // below. The numbers 9 and 12 are chosen because sorting the names as text would put 12 first
  // and show the wrong file as the oldest.
  test::WriteFileBytes(LogFile("BlackBoxFile_9.velm"), kMark + Utf16Le(u"1|audit|a\r\n"));
  test::WriteFileBytes(LogFile("BlackBoxFile_12.velm"), kMark + Utf16Le(u"2|audit|b\r\n"));
  // Not a name the module uploads (its case differs), so not counted as waiting.
  test::WriteFileBytes(LogFile("blackboxfile_5.velm"), kMark + Utf16Le(u"3|audit|c\r\n"));
  test::WriteFileBytes(LogFile("file.txt"),
                       kMark + Utf16Le(u"0\t0\tx\\BlackBoxFile_1.velm\r\n0\t0\tx\\y.velm\r\n"));
  ASSERT_EQ(Logger({"one record"}).nExitCode, 0);

  // The same log directory under a path too long for one line.
  const std::string strLong = m_files.Join(std::string(90, 'd') + "-end");
  test::MakeDirectory(strLong);
  test::MakeDirectory(test::NativeJoin(strLong, "VELMLog"));
  for (const char* pszName : {"BlackBoxFile_9.velm", "BlackBoxFile_12.velm", "file.txt"}) {
    test::WriteFileBytes(test::NativeJoin(test::NativeJoin(strLong, "VELMLog"), pszName),
                         test::ReadFileBytes(LogFile(pszName)));
  }

  // Three ways to name the installation: none, so that the registry decides; its root given as an
  // argument; and the long path, which checks the wrapping.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{m_install.Root()},
        std::vector<std::string>{strLong}}) {
    const test::HostResult result = Status(args);
    // A setting of the wrong type and the failed files make it degraded.
    ASSERT_EQ(result.nExitCode, 1) << result.strOutput;
    // No line is wider than 80 columns, and none is cut: a long one goes on in the next lines
    // at the value's column.
    std::istringstream lines(WithoutCr(result.strOutput));
    for (std::string strLine; std::getline(lines, strLine);) EXPECT_LE(strLine.size(), 80u) << strLine;
    const std::string out = Unwrapped(result.strOutput);
    if (args.size() == 1 && args[0] == strLong) {
      // A path broken inside has no blank: put together again it is whole.
      std::string strJoined = WithoutCr(result.strOutput);
      // Removes the line end and the 14 blanks, 15 characters in all, without putting a blank in
      // their place. Each pass shortens the text and the search starts over, so the loop ends when
      // no continuation is left.
      for (size_t n; (n = strJoined.find("\n" + std::string(14, ' '))) != std::string::npos;)
        strJoined.erase(n, 15);
      EXPECT_NE(strJoined.find("Installation  " + strLong), std::string::npos) << result.strOutput;
      // The long directory holds just a copy of three log files and no velmclient.ini, so the
      // server and the other facts below are not expected of it.
      continue;
    }
    EXPECT_NE(out.find("10.20.30.40, terminal id 12"), std::string::npos) << out;
    EXPECT_NE(out.find("of 4.0 KiB"), std::string::npos) << out;
    // Had blackboxfile_5.velm been counted, this would read 3 waiting and 72 B, with number 5 as
    // the oldest.
    EXPECT_NE(out.find("BlackBox      2 waiting, 48 B, oldest BlackBoxFile_9.velm"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("file.txt      2 failed file(s) to offer again (2 entries)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("FtpPort          REG_SZ    wrong type: not read: default 21 in use"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("FtpPassword      secret    set"), std::string::npos) << out;
    EXPECT_NE(out.find("ProcessInterval  -         missing: default 60000 (ms) in use"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(strSecret), std::string::npos) << out;
  }

  // With the registry value gone and no directory given, the view cannot know where to look. It
  // must name the missing value; a given directory that does not exist gets a message of its own
  // below.
  test::RegDeleteValue(INSTALL_KEY, "InstallPath");
  test::HostResult result = Status({});
  EXPECT_EQ(result.nExitCode, 1);
  EXPECT_NE(result.strOutput.find("InstallPath is missing"), std::string::npos) << result.strOutput;
  result = Status({m_files.Join("nowhere")});
  EXPECT_EQ(result.nExitCode, 1);
  EXPECT_NE(result.strOutput.find(m_files.Join("nowhere") + ": the installation directory"),
            std::string::npos)
      << result.strOutput;
}

// What the status view predicts is what the module does with the same settings.
TEST_F(ToolsTest, StatusPredictsWhatTheModuleMakesOfItsSettings) {
  // Each case lists settings in raw and dwords, whether an upload account exists, and pieces of
  // the view that must appear. The first stores the bytes of "abc" with the closing NUL; read as a
  // little-endian number they are 0x00636261 = 6513249, which is above the limit, so 10240 KB,
  // shown as 10.0 MiB, is in use.
  const struct {
    const char* pszWhat;
    std::vector<std::pair<const char*, std::string>> raw;  // name, REG_SZ data as stored
    std::vector<std::pair<const char*, uint32_t>> dwords;
    bool bAccount;
    std::vector<std::string> shown;
  } cases[] = {
      {"a 4-byte REG_SZ BlackBoxSize and no account",
       {{"BlackBoxSize", std::string("abc", 4)}},
       {},
       false,
       {"of 10.0 MiB",
        "BlackBoxSize     REG_SZ    wrong type: its 4 bytes are read as the number 6513249, "
        "above 10240: 10240 (KB) in use",
        "Uploads       no upload: no account (FtpUser and FtpPassword); the service never connects",
        "FtpUser          -         missing: no upload: no account"}},
      {"sizes and a port the module does not use as given",
       {},
       {{"BlackBoxSize", 20480}, {"FtpPort", 0}, {"ProcessInterval", 0}},
       true,
       {"of 10.0 MiB", "BlackBoxSize     REG_DWORD 20480, above 10240: 10240 (KB) in use",
        "FtpPort          REG_DWORD 0, no port: default 21 in use",
        "Uploads       as upload, port 21, a pass every 60000 ms"}},
      {"BlackBoxSize 0",
       {},
       {{"BlackBoxSize", 0}},
       true,
       {"of 10.0 MiB (0%), BlackBoxSize 0: deleted, not rotated",
        "BlackBoxSize     REG_DWORD 0, 0: each rotation deletes the audit log"}},
  };
  // Gives the log directory an audit log before the first case, so the view has a file to measure
  // against the limit.
  ASSERT_EQ(Logger({"one record"}).nExitCode, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    // Removes the whole key, so a value that one case sets cannot stay behind and alter what the
    // next one shows.
    test::RegDeleteKeyTree(SETTING_KEY);
    m_install.CreateSettingKey();
    for (const auto& value : c.raw) test::RegSetRaw(SETTING_KEY, value.first, kRegSz, value.second);
    for (const auto& value : c.dwords) m_install.SetSetting(value.first, value.second);
    // The account needs both the user name and the password; the case without it must be shown as
    // not uploading at all.
    if (c.bAccount) {
      test::RegSetString(SETTING_KEY, "FtpUser", "upload");
      ASSERT_EQ(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", "pw").Error(), kErrSuccess);
    }
    const test::HostResult result = Status({});
    for (const std::string& strShown : c.shown) {
      // Compared after unwrapping, since these sentences are longer than a line; the raw output is
      // printed on failure to show where the lines broke.
      EXPECT_NE(Unwrapped(result.strOutput).find(strShown), std::string::npos)
          << strShown << "\n"
          << result.strOutput;
    }
  }
}

// The trace lines of one upload attempt as the send-file thread writes them.
std::string TraceLine(bool bInfo, int nSecond, uint32_t dwThread, const std::string& strMessage) {
  // The date, the hour and process 40 are fixed and just the second varies, so an attempt made
  // with nSecond 2 must be reported with the time "1/ 2, 8: 0: 2".
  return test::TraceHeader(bInfo, 1, 2, 8, 0, nSecond, dwThread, 40) + strMessage + "\r\n";
}
std::string Attempt(int nSecond, uint32_t dwThread, const std::string& strFile, bool bFailed) {
  // Both outcomes start alike, and the second of these lines is the one that names the file. Later
  // lines of the attempt do not repeat it, so a reader has to tie them to it by the thread id in
  // their headers.
  std::string strLines = TraceLine(true, nSecond, dwThread, "Send File Thread Start!") +
                         TraceLine(true, nSecond, dwThread, "Start Send Log C:\\a\\VELMLog\\" +
                                                                strFile + "....");
  // A failed attempt ends with an [F] line. The text after "FTP upload failed: " is what the
  // status view must give as the cause.
  if (bFailed) {
    return strLines + TraceLine(true, nSecond, dwThread, test::AnsiBytes(u8"FTP 服务器断开...\n")) +
           TraceLine(false, nSecond, dwThread,
                     "FTP upload failed: the server refused the login as upload (error 12014)");
  }
  // A successful attempt ends with the line saying that the upload is finished and the renaming on
  // the server begins. No line confirms the rename, so success is the absence of a later failure
  // from the same thread.
  return strLines +
         TraceLine(true, nSecond, dwThread, test::AnsiBytes(u8"开始通过FTP上传审计日志...\n")) +
         TraceLine(true, nSecond, dwThread,
                   test::AnsiBytes(u8"FTP审计日志上传结束，开始修改服务器的文件名...\n"));
}

// The exit status a monitor reads, and the same facts as JSON.
TEST_F(ToolsTest, StatusAnswersHealthyOrDegradedWithTheReasons) {
  // Three entries but two different files, as the first is listed twice. The view must count both
  // ways: 2 failed files and 3 failed entries.
  const std::string strFailedList =
      kMark + Utf16Le(u"0\t0\tx\\BlackBoxFile_1.velm\r\n0\t0\tx\\BlackBoxFile_2.velm\r\n"
                      u"0\t0\tx\\BlackBoxFile_1.velm\r\n");
  // Each row combines a trace, a failed list and perhaps a wrong setting with the exit status and
  // the JSON they must produce. The rows with two attempts use threads 11 and 12, and the later
  // attempt decides: an earlier failure does not keep the status degraded once another upload
  // succeeded, and an earlier success does not hide a failure.
  const struct {
    const char* pszWhat;
    std::string strTrace;
    std::string strFailedList;  // "" for none
    bool bWrongType;
    int nExit;
    std::vector<std::string> json;
  } cases[] = {
      {"a successful upload",
       Attempt(1, 11, "BlackBoxFile_3.velm", true) + Attempt(2, 12, "BlackBoxFile_4.velm", false),
       "",
       false,
       0,
       {"\"healthy\":true,\"degraded\":[]",
        "\"last_upload\":{\"result\":\"succeeded\",\"file\":\"BlackBoxFile_4.velm\","
        "\"time\":\"1/ 2, 8: 0: 2\",\"cause\":null}",
        "\"failed_files\":0"}},
      {"the last upload failed, another thread's success before it",
       Attempt(1, 11, "BlackBoxFile_3.velm", false) + Attempt(2, 12, "BlackBoxFile_4.velm", true),
       "",
       false,
       1,
       {"\"healthy\":false,\"degraded\":[\"the last upload failed\"]",
        "\"last_upload\":{\"result\":\"failed\",\"file\":\"BlackBoxFile_4.velm\","
        "\"time\":\"1/ 2, 8: 0: 2\",\"cause\":\"the server refused the login as upload "
        "(error 12014)\"}"}},
      {"a rename that failed after its note was not kept",
       Attempt(1, 11, "BlackBoxFile_3.velm", false) +
           TraceLine(false, 2, 11, "Remote name of C:\\a\\VELMLog\\BlackBoxFile_3.velm not noted") +
           TraceLine(true, 2, 11, test::AnsiBytes(u8"FTP Rename失败....")) +
           TraceLine(false, 2, 11,
                     "FTP upload failed: the server holds a file of the final name already "
                     "(error 183)"),
       "",
       false,
       1,
       {"\"last_upload\":{\"result\":\"failed\",\"file\":\"BlackBoxFile_3.velm\","
        "\"time\":\"1/ 2, 8: 0: 2\",\"cause\":\"the server holds a file of the final name "
        "already (error 183)\"}"}},
      {"a rename whose note was not kept, then nothing more",
       Attempt(1, 11, "BlackBoxFile_3.velm", false) +
           TraceLine(false, 2, 11, "Remote name of C:\\a\\VELMLog\\BlackBoxFile_3.velm not noted"),
       "",
       false,
       0,
       {"\"last_upload\":{\"result\":\"succeeded\",\"file\":\"BlackBoxFile_3.velm\""}},
      {"three entries of two failed files",
       "",
       strFailedList,
       false,
       1,
       {"\"degraded\":[\"2 failed file(s) in file.txt\"]", "\"failed_files\":2,\"failed_entries\":3",
        "\"last_upload\":null"}},
      {"a setting of the wrong type",
       "",
       "",
       true,
       1,
       {"\"degraded\":[\"FtpPort has the wrong type\"]",
        "{\"name\":\"FtpPort\",\"type\":\"REG_SZ\",\"wrong_type\":true,"
        "\"shown\":\"wrong type: not read: default 21 in use\"}"}},
  };
  // The free space is the machine's: where it is low, that is one more reason.
  uint64_t nFree = 0;
  const std::string strLogDir = m_install.LogDir();
  const bool bLow = LogDiskFreeSpaceForTest(strLogDir, &nFree);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    // The installation is shared by the cases, so the failed list, the trace and the port setting
    // are each reset here, and a degraded state in one row cannot carry over to the next.
    test::RemovePath(LogFile("file.txt"));
    if (!c.strFailedList.empty()) test::WriteFileBytes(LogFile("file.txt"), c.strFailedList);
    // Also written when the row has no trace; the file is then empty and the last upload must be
    // null.
    test::WriteFileBytes(m_install.NativeTracePath(), c.strTrace);
    test::RegDeleteValue(SETTING_KEY, "FtpPort");
    if (c.bWrongType) test::RegSetString(SETTING_KEY, "FtpPort", "2121");

    const test::HostResult text = Status({});
    // On a machine with little free space the view is rightly degraded in every row, so 1 is
    // expected whatever the row says. The text and the JSON form must agree on the status.
    EXPECT_EQ(text.nExitCode, bLow ? 1 : c.nExit) << text.strOutput;
    const test::HostResult json = Status({"--json"});
    EXPECT_EQ(json.nExitCode, bLow ? 1 : c.nExit) << json.strOutput;
    // The first line end must be the last character, so the JSON is one line that a monitor can
    // read as a unit.
    EXPECT_EQ(json.strOutput.find('\n'), json.strOutput.size() - 1) << json.strOutput;
    for (const std::string& strFact : c.json) {
      // With low space the list of reasons holds one more entry, so the exact texts about it
      // cannot match and are skipped; the other facts are still checked.
      if (bLow && strFact.find("degraded") != std::string::npos) continue;
      EXPECT_NE(json.strOutput.find(strFact), std::string::npos) << strFact << "\n"
                                                                 << json.strOutput;
    }
    EXPECT_NE(json.strOutput.find("\"free_space\":"), std::string::npos) << json.strOutput;
    // 262144000 bytes are 250 MiB, 250 x 1024 x 1024.
    EXPECT_NE(json.strOutput.find("\"low_space_threshold\":262144000"), std::string::npos)
        << json.strOutput;
  }
  // Wrong usage stays at 2, so a monitor can tell a faulty call from a degraded installation,
  // which gives 1.
  EXPECT_EQ(Status({"--json", "--bogus"}).nExitCode, 2);
  EXPECT_EQ(Status({m_install.Root(), m_install.Root()}).nExitCode, 2);
}

TEST_F(ToolsTest, RegistryToolListsSubkeysAndWarnsOnWrongTypes) {
  const std::string strAgent = std::string("HKLM\\") + INSTALL_KEY;
  const std::string strSetting = std::string("HKLM\\") + SETTING_KEY;
  m_install.CreateSettingKey();
  // Without /t the tool stores text. The warning does not stop it: the value is written and the
  // status is 0.
  test::HostResult result = Reg({"add", strSetting, "/v", "FtpPort", "/d", "2121", "/f"});
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("WARNING: the module reads FtpPort as REG_DWORD, not REG_SZ: "
                                  "not read: default 21 in use"),
            std::string::npos)
      << result.strOutput;
  // Replaces the text value by a number, and the warning must be gone. The query below then shows
  // 2121 as 0x849, that is 8 x 256 + 4 x 16 + 9.
  result = Reg({"add", strSetting, "/v", "FtpPort", "/t", "REG_DWORD", "/d", "2121", "/f"});
  EXPECT_EQ(result.strOutput.find("WARNING"), std::string::npos) << result.strOutput;
  result = Reg({"add", strSetting, "/v", "BlackBoxSize", "/d", "abc", "/f"});
  EXPECT_NE(result.strOutput.find("its 4 bytes are read as the number 6513249"), std::string::npos)
      << result.strOutput;

  result = Reg({"query", strAgent});
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("InstallPath    REG_SZ"), std::string::npos) << result.strOutput;
  EXPECT_NE(result.strOutput.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\ZYB VELM AGENT\\QXLog"),
            std::string::npos)
      << result.strOutput;
  // Without /s the subkey is listed by name, but its values are not shown.
  EXPECT_EQ(result.strOutput.find("FtpPort"), std::string::npos) << result.strOutput;

  result = Reg({"query", strAgent, "/s"});
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("QXLog\\SETTING"), std::string::npos) << result.strOutput;
  EXPECT_NE(result.strOutput.find("FtpPort    REG_DWORD    0x849"), std::string::npos)
      << result.strOutput;
  // The three matches are the values InstallPath, FtpPort and BlackBoxSize; the keys on the way
  // are not counted.
  EXPECT_NE(result.strOutput.find("End of search: 3 match(es) found."), std::string::npos)
      << result.strOutput;

  result = Reg({"query", strAgent + "\\Nope"});
  EXPECT_EQ(result.nExitCode, 1);
  // The key is named in full in the error, although the command gave it with the short root HKLM.
  EXPECT_NE(result.strOutput.find("(HKEY_LOCAL_MACHINE\\SOFTWARE\\ZYB VELM AGENT\\Nope)"),
            std::string::npos)
      << result.strOutput;
  EXPECT_EQ(Reg({"query"}).nExitCode, 2);
}

TEST_F(ToolsTest, RegistryToolWarnsOnWhatTheModuleDoesNotUseAndNamesBadData) {
  const std::string strAgent = std::string("HKLM\\") + INSTALL_KEY;
  const std::string strSetting = std::string("HKLM\\") + SETTING_KEY;
  const std::string strShownSetting = std::string("HKEY_LOCAL_MACHINE\\") + SETTING_KEY;
  // A warning leaves the status at 0, bad data gives 1 and an unknown type gives 2. The rows
  // include the edges: 10240 is the largest size taken without a warning, and a name unlike any
  // known one is reported under the settings key but not under the agent's key, where OtherModule
  // passes silently.
  const struct {
    std::vector<std::string> args;
    int nExit;
    std::string strMessage;  // "" for no WARNING and no ERROR
  } cases[] = {
      {{strSetting, "/v", "BlackBoxSize", "/t", "REG_DWORD", "/d", "0"},
       0,
       "WARNING: BlackBoxSize 0: each rotation deletes the audit log, its records are lost"},
      {{strSetting, "/v", "BlackBoxSize", "/t", "REG_DWORD", "/d", "20480"},
       0,
       "WARNING: BlackBoxSize above 10240: 10240 (KB) in use."},
      {{strSetting, "/v", "BlackBoxSize", "/t", "REG_DWORD", "/d", "10240"}, 0, ""},
      {{strSetting, "/v", "BlackBoxSize", "/d", "abc"},
       0,
       "its 4 bytes are read as the number 6513249, above 10240: 10240 (KB) in use"},
      {{strSetting, "/v", "FtpPort", "/t", "REG_DWORD", "/d", "0"},
       0,
       "WARNING: FtpPort no port: default 21 in use."},
      {{strSetting, "/v", "FtpUsr", "/d", "upload"},
       0,
       "WARNING: the module reads no value FtpUsr under " + strShownSetting +
           "; did you mean FtpUser?"},
      {{strSetting, "/v", "Colour", "/d", "red"},
       0,
       "WARNING: the module reads no value Colour under " + strShownSetting +
           "; it reads BlackBoxSize, BlackBoxGUID, FtpUser,"},
      {{strSetting + "S", "/v", "FtpUser", "/d", "upload"},
       0,
       "WARNING: the module reads no key " + strShownSetting + "S; its settings are under " +
           strShownSetting + "."},
      {{strSetting + "S"},
       0,
       "WARNING: the module reads no key " + strShownSetting + "S; its settings are under " +
           strShownSetting + "."},
      {{strAgent, "/v", "InstalPath", "/d", "x"}, 0, "did you mean InstallPath?"},
      {{strAgent, "/v", "OtherModule", "/d", "x"}, 0, ""},
      {{strSetting, "/v", "FtpPort", "/t", "REG_DWORD", "/d", "21x"},
       1,
       "ERROR: Invalid data \"21x\" for the value FtpPort of type REG_DWORD: give a number"},
      {{strSetting, "/v", "FtpPort", "/t", "REG_BIN", "/d", "21"},
       2,
       "ERROR: Invalid type \"REG_BIN\" for the value FtpPort: give REG_SZ,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Rows set the same values again and nothing is deleted between them, so the overwrite has to
    // be forced or the tool might stop to ask.
    args.push_back("/f");
    const test::HostResult result = Reg(args);
    EXPECT_EQ(result.nExitCode, c.nExit) << result.strOutput;
    if (c.strMessage.empty()) {
      EXPECT_EQ(result.strOutput.find("WARNING"), std::string::npos) << result.strOutput;
    } else {
      EXPECT_NE(WithoutCr(result.strOutput).find(c.strMessage), std::string::npos)
          << result.strOutput;
    }
  }

  // The help lists every setting the module reads, with the type it reads it as.
  const std::string strHelp = WithoutCr(Reg({"--help"}).strOutput);
  // Takes the names and types from the module's own table, so a setting added there without a line
  // in the help makes this test fail.
  for (const KnownSetting& setting : KNOWN_SETTINGS) {
    std::string strLine = std::string("      ") + setting.pszName;
    // Six blanks and the name are padded to 24 characters, where the type begins. This leaves 18
    // for the name; a longer one would be cut here and not match.
    strLine.resize(24, ' ');
    strLine += setting.bSecret ? "secret" : RegTypeName(setting.dwType);
    EXPECT_NE(strHelp.find("\n" + strLine), std::string::npos) << strLine << "\n" << strHelp;
  }
  EXPECT_NE(strHelp.find("BlackBoxSize and BlackBoxGUID are read from any value\n    of 4 bytes"),
            std::string::npos)
      << strHelp;
}

TEST_F(ToolsTest, ExampleHostReportsTheRecordAsStored) {
#if defined(_WIN32)
  // Found beside the program, as an installed host finds it.
  std::filesystem::copy_file(test::BuiltLibrary(), m_bin.Join("VELMLog.dll"));
#endif
  // The text is decoded once: "+" becomes a blank, "%2B" a plus and "%41" an A. The plus that
  // comes from "%2B" must not be turned into a blank in a second pass.
  const test::HostResult result = Tool(VELM_EXAMPLE_PATH, "velm_example.exe", {"a+b%2Bc%41"});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  EXPECT_NE(result.strOutput.find("wrote the record \"7|audit|a b+cA\""), std::string::npos)
      << result.strOutput;
  // Reads the log independently, so the record the example claims to have written is compared with
  // what the file holds.
  const test::HostResult decoded = Decode({LogFile("PluginLog.txt")});
  EXPECT_EQ(WithoutCr(decoded.strOutput), "7|audit|a b+cA\n");
}

TEST_F(ToolsTest, RegistrySecretFromAPipeIsTheFirstLineWithoutPrompt) {
  const std::string strSetting = std::string("HKLM\\") + SETTING_KEY;
  // The first line ends with CR LF and a second line follows: neither the CR nor the second line
  // may become part of the secret.
  const std::string strInput = "piped-Pw\r\nsecond line\n";
  const test::HostResult result = Reg({"secret", strSetting, "/v", "FtpPassword"}, &strInput);
  EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  // The comparison is exact, so a prompt printed although the input is no terminal would fail
  // here.
  EXPECT_EQ(WithoutCr(result.strOutput), "The operation completed successfully.\n");
  std::string strStored;
  // Reads the secret back through the platform layer and not through the tool, so a tool that
  // merely reports success is caught.
  EXPECT_EQ(Sys().LoadSecret(SETTING_KEY, "FtpPassword", &strStored).Error(), kErrSuccess);
  EXPECT_EQ(strStored, "piped-Pw");
  // An input that ends before any line is a failure and must not count as an empty password.
  const std::string strEmpty;
  EXPECT_EQ(Reg({"secret", strSetting, "/v", "FtpPassword"}, &strEmpty).nExitCode, 1);
}

#if !defined(_WIN32)
// velmreg secret run on a pseudo-terminal, as an operator types at it: what the terminal shows.
class SecretOnTerminal {
 public:
  SecretOnTerminal() {
    const std::string strKey = std::string("HKLM\\") + SETTING_KEY;
    // In the child the new terminal is standard input, output and error; the parent gets the other
    // end in m_fdMaster, where it reads what is shown and writes what is typed.
    m_pid = forkpty(&m_fdMaster, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      execl(VELM_REG_TOOL_PATH, VELM_REG_TOOL_PATH, "secret", strKey.c_str(), "/v", "FtpPassword",
            static_cast<char*>(nullptr));
      // Reached only if the program could not be started. _exit leaves without running the exit
      // handlers or flushing the buffers that the child inherited from the test program.
      _exit(127);
    }
  }
  ~SecretOnTerminal() {
    // Finish sets m_pid to -1, so this runs only when a failed assertion left the test early. The
    // program may then still be waiting at a prompt; it is killed and waited for so that no
    // process stays behind.
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_fdMaster >= 0) close(m_fdMaster);
  }
  bool Started() const { return m_pid > 0; }
  // Reads what the terminal shows until it holds strWanted; false when the program ends first
  // (or, as a guard against a hang, after a minute).
  bool ShowsWithin(const std::string& strWanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (m_strShown.find(strWanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd pfd{m_fdMaster, POLLIN, 0};
      // Nothing to read within 100 ms, or an interrupted wait: go round again, so the deadline is
      // checked even when the program is silent.
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(m_fdMaster, buf, sizeof buf);
      // Once the program has ended and its side of the terminal is closed, read fails on Linux
      // instead of returning 0, so both count as the end.
      if (n <= 0) return false;
      // The text is kept from the start and searched as a whole, so a prompt shown earlier matches
      // at once. The two prompts differ in the capital S, and waiting for one is not satisfied by
      // the other.
      m_strShown.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // To be called after the prompt has been seen: the prompt is the sign that the program is ready
  // for the secret, and keys sent earlier could still be echoed. A failed ASSERT leaves just this
  // function, not the test.
  void Type(const std::string& strKeys) const {
    ASSERT_EQ(write(m_fdMaster, strKeys.data(), strKeys.size()),
              static_cast<ssize_t>(strKeys.size()));
  }
  // Reads the rest of what it shows and its exit status.
  int Finish() {
    // Waits for a NUL character, which the program is not expected to show, so that the call reads
    // on until the program ends. This collects the final message before the exit status is taken.
    ShowsWithin(std::string(1, '\0'));
    int nStatus = 0;
    waitpid(m_pid, &nStatus, 0);
    // The process has been waited for and its number may be used again by the system, so the
    // destructor must not signal it.
    m_pid = -1;
    // -1 stands for an end by a signal, which matches none of the statuses the test expects.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }
  const std::string& Shown() const { return m_strShown; }

 private:
  int m_fdMaster = -1;
  pid_t m_pid = -1;
  std::string m_strShown;
};

TEST_F(ToolsTest, RegistrySecretOnATerminalPromptsTwiceWithoutEcho) {
  // Equal entries must be stored, and different ones must leave nothing. The secrets differ
  // between the rows, so a value left over from the first could not pass for the second.
  const struct {
    const char* pszFirst;
    const char* pszSecond;
    int nExit;
    const char* pszMessage;
  } cases[] = {
      {"typed-Pw1", "typed-Pw1", 0, "The operation completed successfully."},
      {"typed-Pw2", "other-Pw2", 1, "ERROR: The two entries differ; nothing was stored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszFirst);
    // Removes what the previous row stored, so the failed load at the end of the second row shows
    // that nothing was written.
    test::RegDeleteValue(SETTING_KEY, "FtpPassword");
    SecretOnTerminal terminal;
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.ShowsWithin("Secret for FtpPassword: ")) << terminal.Shown();
    terminal.Type(std::string(c.pszFirst) + "\n");
    ASSERT_TRUE(terminal.ShowsWithin("Retype the secret for FtpPassword: ")) << terminal.Shown();
    terminal.Type(std::string(c.pszSecond) + "\n");
    EXPECT_EQ(terminal.Finish(), c.nExit) << terminal.Shown();
    EXPECT_NE(terminal.Shown().find(c.pszMessage), std::string::npos) << terminal.Shown();
    // Neither entry may appear anywhere in what the terminal showed, from the first prompt to the
    // last message.
    EXPECT_EQ(terminal.Shown().find(c.pszFirst), std::string::npos) << terminal.Shown();
    EXPECT_EQ(terminal.Shown().find(c.pszSecond), std::string::npos) << terminal.Shown();
    std::string strStored;
    const WinError dwErr = Sys().LoadSecret(SETTING_KEY, "FtpPassword", &strStored).Error();
    if (c.nExit == 0) {
      EXPECT_EQ(dwErr, kErrSuccess);
      EXPECT_EQ(strStored, c.pszFirst);
    } else {
      // The load itself has to fail: after two different entries there must be no secret at all,
      // not an empty one or the first entry.
      EXPECT_NE(dwErr, kErrSuccess);
    }
  }
}
#endif

}  // namespace
}  // namespace velm
