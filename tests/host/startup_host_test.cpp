// Start-up as a host process sees it: the built library loaded by a program named otherhost.exe
// or OXSERVICE.EXE, with the registry and velmclient.ini set up as a tester would. The trace must
// hold the start-up lines byte for byte (GBK for the Chinese ones) and the registry what the
// service host leaves in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::InstallDir;
using test::TraceLine;

struct Ids {
  uint32_t dwPid = 0;
  uint32_t dwTid = 0;
};

// The "ids" command's line in the host's output.
bool ParseIds(const std::string& strOutput, Ids* pIds) {
  const size_t nPos = strOutput.find("pid ");
  unsigned long nPid = 0, nTid = 0;
  if (nPos == std::string::npos ||
      sscanf(strOutput.c_str() + nPos, "pid %lu tid %lu", &nPid, &nTid) != 2) {
    return false;
  }
  pIds->dwPid = static_cast<uint32_t>(nPid);
  pIds->dwTid = static_cast<uint32_t>(nTid);
  return true;
}

std::tuple<int, int, int, int, int> TimeOf(const LocalTime& t) {
  return {t.nMonth, t.nDay, t.nHour, t.nMinute, t.nSecond};
}

class StartupHostTest : public ::testing::Test {
 protected:
  // Runs the host under strExeName and returns the loading thread's entries, after checking that
  // each of them carries the host's ids and a time of the run in the trace format.
  std::vector<TraceLine> RunAndTrace(const char* pszExeName) {
    const LocalTime before = Sys().Now();
    const test::HostResult result = test::RunTestHost(m_host.Path(), pszExeName, {"ids"});
    const LocalTime after = Sys().Now();
    EXPECT_EQ(0, result.nExitCode) << result.strOutput;
    EXPECT_FALSE(result.bTimedOut);
    Ids ids;
    EXPECT_TRUE(ParseIds(result.strOutput, &ids)) << result.strOutput;

    std::vector<TraceLine> mine;
    for (const TraceLine& entry : test::ParseTraceEntries(m_install.ReadTrace())) {
      EXPECT_FALSE(entry.strHeader.empty()) << "text before the first entry";
      EXPECT_EQ(ids.dwPid, entry.dwProcessId);
      EXPECT_EQ(test::TraceHeader(entry.bInfo, entry.nMonth, entry.nDay, entry.nHour, entry.nMinute,
                                  entry.nSecond, entry.dwThreadId, entry.dwProcessId),
                entry.strHeader);
      const auto time =
          std::make_tuple(entry.nMonth, entry.nDay, entry.nHour, entry.nMinute, entry.nSecond);
      EXPECT_LE(TimeOf(before), time);
      EXPECT_LE(time, TimeOf(after));
      if (entry.dwThreadId == ids.dwTid) mine.push_back(entry);
    }
    return mine;
  }

  // The entries every host writes first, as the whole bytes of the trace file would hold them
  // after the header: the five paths, the ini file, the server and its URL.
  std::vector<std::string> CommonMessages() const {
    const std::string& r = m_install.Root();
    return {r + "\\VELMLog\\",
            r + "\\VELMRun\\QXLog.txt",
            r + "\\VELMLog\\PluginLog.txt",
            r + "\\VELMLog\\file.txt",
            r + "\\VELMLog\\PluginAlarm.txt",
            r + "\\velmclient.ini",
            "10.20.30.40",
            "https://10.20.30.40:4443"};
  }

  static std::vector<std::string> MessagesOf(const std::vector<TraceLine>& entries) {
    std::vector<std::string> messages;
    for (const TraceLine& entry : entries) {
      messages.push_back((entry.bInfo ? "[I]" : "[F]") + entry.strMessage);
    }
    return messages;
  }

  static std::vector<std::string> Info(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const std::string& s : messages) out.push_back("[I]" + s);
    return out;
  }

  InstallDir m_install;
  test::TempDir m_host;
};

TEST_F(StartupHostTest, OtherHostTracesTheStartUpLinesAndStops) {
  m_install.WriteClientConfig("10.20.30.40", "-42");
  m_install.SetSetting("BlackBoxSize", 2048);

  const std::vector<TraceLine> entries = RunAndTrace("otherhost.exe");

  std::vector<std::string> expected = CommonMessages();
  expected.push_back(test::AnsiBytes(u8"不是OXService.exe调用，不要起轮询线程"));
  EXPECT_EQ(Info(expected), MessagesOf(entries));
  if (test::ActiveCodePage() == 936 && !entries.empty()) {
    EXPECT_EQ(
        "\xB2\xBB\xCA\xC7OXService.exe\xB5\xF7\xD3\xC3\xA3\xAC\xB2\xBB\xD2\xAA\xC6\xF0\xC2\xD6"
        "\xD1\xAF\xCF\xDF\xB3\xCC",
        entries.back().strMessage);
  }
  // The whole file, byte for byte: one CR LF after each entry, nothing else.
  std::string strExpected;
  for (const TraceLine& entry : entries) strExpected += entry.strHeader + entry.strMessage + "\r\n";
  EXPECT_EQ(strExpected, m_install.ReadTrace());
  // Only the service host reads or creates the SETTING values.
  EXPECT_FALSE(test::RegValueExists(SETTING_KEY, "BlackBoxGUID"));
}

TEST_F(StartupHostTest, ServiceHostReadsItsSettingsAndStartsItsThreads) {
  const std::string strSettingFailure =
      "[F]" + test::AnsiBytes(u8"打开注册表") + SETTING_KEY + test::AnsiBytes(u8" 失败 2");
  const struct {
    const char* pszWhat;
    bool bKey;
    bool bSize;
    bool bGuid;
    std::vector<std::string> settingLines;
    uint32_t dwGuidAfter;  // 0: the value must not exist
    // Settings stored as REG_SZ, as `reg add` does without /t.
    std::vector<std::pair<const char*, std::string>> textSettings = {};
  } cases[] = {
      {"size 20480 and GUID 41",
       true,
       true,
       true,
       {"[I]The specified size of BlackBox file is:10240K\n", "[I]The BlackBox GUID is:42\n"},
       41},
      {"empty SETTING key", true, false, false, {"[I]The BlackBox GUID is:1\n"}, 1},
      {"no SETTING key", false, false, false, {strSettingFailure, "[I]Open Regedit Error..."}, 0},
      {"settings of the wrong type",
       true,
       false,
       false,
       {"[I]The BlackBox GUID is:1\n",
        "[I]Setting BlackBoxSize has type REG_SZ, not REG_DWORD: not read: default 100 (KB) in "
        "use\n",
        "[I]Setting FtpPort has type REG_SZ, not REG_DWORD: not read: default 21 in use\n"},
       1,
       {{"BlackBoxSize", "2048"}, {"FtpPort", "2121"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    m_install.ClearTrace();
    test::RegDeleteKeyTree("SOFTWARE\\ZYB VELM AGENT\\QXLog");
    m_install.WriteClientConfig("10.20.30.40", "123456789");
    if (c.bKey) m_install.CreateSettingKey();
    if (c.bSize) m_install.SetSetting("BlackBoxSize", 20480);
    if (c.bGuid) m_install.SetSetting("BlackBoxGUID", 41);
    for (const auto& setting : c.textSettings) {
      test::RegSetString(SETTING_KEY, setting.first, setting.second);
    }

    const std::vector<TraceLine> entries = RunAndTrace("OXSERVICE.EXE");
    const std::vector<std::string> messages = MessagesOf(entries);

    std::vector<std::string> expected = Info(CommonMessages());
    expected.insert(expected.end(), c.settingLines.begin(), c.settingLines.end());
    expected.push_back("[I]Create Thread Now!");
    const size_t nThreadId = expected.size();
    expected.push_back("");  // "线程ID <n>", checked below
    expected.push_back("[I]Start thread Now!\n");
    expected.push_back("[I]" + m_install.LogDir() + "*.*");
    expected.push_back("[I]VELMLog.dll is loaded successfully...\n");
    ASSERT_GE(messages.size(), expected.size());
    std::vector<std::string> startup(messages.begin(),
                                     messages.begin() + static_cast<ptrdiff_t>(expected.size()));
    const std::string strIdPrefix = "[I]" + test::AnsiBytes(u8"线程ID ");
    EXPECT_EQ(strIdPrefix, startup[nThreadId].substr(0, strIdPrefix.size()));
    startup[nThreadId].clear();
    EXPECT_EQ(expected, startup);
    // Nothing went wrong on the loading thread afterwards (the unload stopped the threads).
    for (size_t i = expected.size(); i < messages.size(); ++i) {
      EXPECT_EQ(std::string::npos, messages[i].find("did not")) << messages[i];
    }

    uint32_t dwGuid = 0;
    EXPECT_EQ(c.dwGuidAfter != 0, m_install.GetSetting("BlackBoxGUID", &dwGuid));
    if (c.dwGuidAfter != 0) {
      EXPECT_EQ(c.dwGuidAfter, dwGuid);
    }
  }
}

}  // namespace
}  // namespace velm
