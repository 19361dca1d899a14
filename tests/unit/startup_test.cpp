// The start-up sequence and shutdown: paths from "InstallPath", the client configuration, the host
// test, the BlackBox settings of the service host, the failures that must not stop start-up, and
// the load and unload hooks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ansi_text.h"
#include "base/locks.h"
#include "module/startup.h"
#include "platform/module_entry.h"
#include "store/blackbox_list.h"
#include "tests/support/module_state.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "upload/qxthread.h"

namespace velm {
namespace {

using test::InstallDir;
using test::ScopedPlatform;
using test::TraceLine;

// Runs the module's start-up inside the test process and checks the trace and the globals it
// leaves behind. A platform object between the module and the real system picks the host's
// executable, keeps file calls inside temporary directories, refuses threads unless asked and
// throws where a test wants a failure. Tests prepare the ini file and registry settings, start the
// module, then compare the parsed trace with an expected list. The module's state is global and
// the trace file grows with each start, so tests that loop over cases clear the trace and stop the
// module between them.
const char* const kOtherHost = "C:\\Program Files\\Other\\otherhost.exe";
const char* const kServiceHost = "C:\\Program Files\\ZYB\\oxservice.exe";
// The fixed clock and ids make the header constant. One-digit fields are padded with a space to
// two columns, which the byte-exact comparison depends on.
const std::string kInfoHeader = "[I]  9/ 3, 9: 5: 7 (t 77;p 4321),";

// One fault is active at a time. Each value makes a different override throw, so the exception
// surfaces in a different step of the start-up sequence.
enum class Fault { None, ExecutablePath, InstallKey, ProfileReader };

// The host's executable and the faults of these tests. Worker threads cannot be created unless
// a test asks for them, so the service host's sequence runs to its end without background work.
class StartupPlatform : public test::FaultPlatform {
 public:
  explicit StartupPlatform(bool bFixIds = true) {
    test::UseTestClock(*this, bFixIds);
    executablePath = [this] { return strExePath; };
    m_pNoThreads = &Add(test::Rule(test::Call::CreateThread).Fail(kErrNotEnoughMemory));
  }
  // An exception thrown by the call the fault names (none for Fault::None); the one set before
  // is taken out.
  void SetFault(Fault fault) {
    if (m_pFault) m_pFault->Remove();
    m_pFault = nullptr;
    if (fault == Fault::ExecutablePath) {
      m_pFault = &Add(test::Rule(test::Call::ExecutablePath).Throw());
    } else if (fault == Fault::InstallKey) {
      m_pFault = &Add(test::Rule(test::Call::RegOpenKey)
                          .Where([](const test::CallSite& site) {
                            return strcmp(site.pszPath, INSTALL_KEY) == 0;
                          })
                          .Throw());
    } else if (fault == Fault::ProfileReader) {
      m_pFault = &Add(test::Rule(test::Call::GetPrivateProfileString).Throw());
    }
  }
  void AllowThreads() { m_pNoThreads->Remove(); }

  // The test's directories: the installation and a directory that stands for the root of the
  // drive. A path that begins with one backslash (the paths built without "InstallPath") is
  // taken in the drive's directory; a file call outside both fails the test and is not made.
  void SetDirectories(const std::string& strInstallRoot, const std::string& strDriveRoot) {
    // Must run before the module makes its first file call: while both directories are empty,
    // Inside() accepts nothing and a call with a path fails the test.
    m_strInstallRoot = strInstallRoot;
    m_strDriveRoot = strDriveRoot;
  }

  Result<std::unique_ptr<File>> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                         FileDisposition disposition) override {
    const std::string strPath = Local(pszPath);
    if (strPath.empty()) return Status(kErrAccessDenied);
    return FaultPlatform::OpenFile(strPath.c_str(), access, share, disposition);
  }
  Result<std::unique_ptr<TraceFile>> OpenTraceFile(const char* pszPath) override {
    // The empty path of a module whose start-up did not set one is not a file call.
    if (!pszPath || pszPath[0] == '\0') return FaultPlatform::OpenTraceFile(pszPath);
    const std::string strPath = Local(pszPath);
    if (strPath.empty()) return Status(EACCES);
    return FaultPlatform::OpenTraceFile(strPath.c_str());
  }
  Status GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) override {
    const std::string strPath = Local(pszPath);
    if (strPath.empty()) return Status(kErrAccessDenied);
    return FaultPlatform::GetFileStatus(strPath.c_str(), pSize, pDirectory);
  }
  Status SetFileAttributesNormal(const char* pszPath) override {
    const std::string strPath = Local(pszPath);
    if (strPath.empty()) return Status(kErrAccessDenied);
    return FaultPlatform::SetFileAttributesNormal(strPath.c_str());
  }
  Status DeleteFile(const char* pszPath) override {
    const std::string strPath = Local(pszPath);
    if (strPath.empty()) return Status(kErrAccessDenied);
    return FaultPlatform::DeleteFile(strPath.c_str());
  }
  Status MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) override {
    const std::string strFrom = Local(pszFrom);
    const std::string strTo = Local(pszTo);
    if (strFrom.empty() || strTo.empty()) return Status(kErrAccessDenied);
    return FaultPlatform::MoveFile(strFrom.c_str(), strTo.c_str(), bReplace);
  }
  Status DeleteFileAtRestart(const char* pszPath) override {
    ADD_FAILURE() << "deletion at the next restart of " << pszPath;
    return Status(kErrAccessDenied);
  }
  Status FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) override {
    const std::string strPattern = Local(pszPattern);
    if (strPattern.empty()) return Status(kErrAccessDenied);
    return FaultPlatform::FindFiles(strPattern.c_str(), pEntries);
  }
  uint32_t GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                   const char* pszDefault, char* pBuf, uint32_t nSize,
                                   const char* pszFile) override {
    const std::string strFile = Local(pszFile);
    if (strFile.empty()) {
      // Nothing is read: the default, as for a missing file.
      snprintf(pBuf, nSize, "%s", pszDefault ? pszDefault : "");
      return static_cast<uint32_t>(strlen(pBuf));
    }
    return FaultPlatform::GetPrivateProfileString(pszSection, pszKey, pszDefault, pBuf, nSize,
                                            strFile.c_str());
  }

  std::string strExePath = kOtherHost;

 private:
  // The path to use for the module's path, or "" (with a test failure) when it lies outside the
  // test's directories.
  std::string Local(const char* pszPath) const {
    // Null is treated like the empty path: it lies in neither directory, so it is refused with a
    // test failure.
    const std::string strModule = pszPath ? pszPath : "";
    std::string strPath = strModule;
    // One leading backslash means the root of the drive, two begin a network path and stay as they
    // are. For example "\VELMRun\QXLog.txt" becomes the drive directory followed by
    // "\VELMRun\QXLog.txt", while "\\host\share" is left alone and then refused.
    if (strPath.size() >= 1 && strPath[0] == '\\' && (strPath.size() < 2 || strPath[1] != '\\')) {
      strPath = m_strDriveRoot + strPath;
    }
    if (Inside(strPath, m_strInstallRoot) || Inside(strPath, m_strDriveRoot)) return strPath;
    // Reports the path as the module passed it, not the mapped one, so the message points at the
    // call that built it.
    ADD_FAILURE() << "file call outside the test's directories: " << strModule;
    return std::string();
  }
  static bool Inside(const std::string& strPath, const std::string& strDir) {
    // The separator after the prefix matters: with the directory "/tmp/a", the path "/tmp/a/x" is
    // inside but "/tmp/ab/x" is not. The directory itself is not inside either, since the path
    // must be longer. The comparison is case-sensitive.
    return !strDir.empty() && strPath.size() > strDir.size() &&
           strPath.compare(0, strDir.size(), strDir) == 0 &&
           (strPath[strDir.size()] == '\\' || strPath[strDir.size()] == '/');
  }

  std::string m_strInstallRoot;
  std::string m_strDriveRoot;
  test::RuleCount* m_pNoThreads = nullptr;
  test::RuleCount* m_pFault = nullptr;
};

// A trace entry without its time and ids, so expected lists can be written as plain brace
// initializers and compared whole.
struct Entry {
  bool bInfo;
  std::string strMessage;
};

// Fixture for a host that is not the service. SetUp leaves a default installation without starting
// the module, so a test can still change the executable, the ini file or the registry before it
// calls Start() or StartModule().
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A controller left over from an earlier test would mean that this one does not begin from a
    // stopped module.
    ASSERT_EQ(nullptr, g_pCtr);
    test::ResetModuleState();
    Install(InstallDir::Options());
  }
  void TearDown() override {
    // Runs even when the test has already stopped the module, so StopModule() has to accept a
    // second call. Stopping comes before the resets because the controller may still be using that
    // state.
    StopModule();
    test::ResetStoreState();
    test::ResetModuleState();
  }

  void Install(const InstallDir::Options& options) {
    // The old installation is destroyed first. The assignment alone would build the new one while
    // the old one still exists, and the two would overlap.
    m_pInstall.reset();
    m_pInstall = std::make_unique<InstallDir>(options);
    // The platform keeps copies of the directories, so they must be set again whenever the
    // installation is replaced.
    m_host.SetDirectories(Root(), m_drive.Path());
  }
  const std::string& Root() const { return m_pInstall->Root(); }

  // Runs the start-up sequence and returns the trace entries it wrote.
  std::vector<TraceLine> Start() {
    // The trace is read whole, including entries of earlier starts. Callers that start more than
    // once clear it first to see one run only.
    StartModule();
    return test::ParseTraceEntries(m_pInstall->ReadTrace());
  }

  static std::vector<Entry> Messages(const std::vector<TraceLine>& entries) {
    std::vector<Entry> messages;
    for (const TraceLine& entry : entries) messages.push_back({entry.bInfo, entry.strMessage});
    return messages;
  }

  // The six entries every host writes first: the five paths and the ini file's path.
  std::vector<Entry> PathEntries(const std::string& strRoot) const {
    return {{true, strRoot + "\\VELMLog\\"},
            {true, strRoot + "\\VELMRun\\QXLog.txt"},
            {true, strRoot + "\\VELMLog\\PluginLog.txt"},
            {true, strRoot + "\\VELMLog\\file.txt"},
            {true, strRoot + "\\VELMLog\\PluginAlarm.txt"},
            {true, strRoot + "\\velmclient.ini"}};
  }

  static std::string HostTestMessage() {
    // The trace holds text in the system's ANSI code page, so the UTF-8 literal is converted
    // before it is compared.
    return test::AnsiBytes(u8"不是OXService.exe调用，不要起轮询线程");
  }

  // The root of the drive, as the start-up sequence reaches it without "InstallPath".
  test::TempDir m_drive;
  StartupPlatform m_host;
  // Declared after m_host, so it is built after and destroyed before the object it refers to.
  ScopedPlatform m_platform{m_host};
  std::unique_ptr<InstallDir> m_pInstall;
};

// Lets EXPECT_EQ compare single entries and, through std::vector, whole lists in order and length.
bool operator==(const Entry& a, const Entry& b) {
  return a.bInfo == b.bInfo && a.strMessage == b.strMessage;
}

// Found by GoogleTest when a comparison fails. PrintToString quotes and escapes the text, which
// makes line ends and ANSI bytes visible in the report.
void PrintTo(const Entry& entry, std::ostream* pOut) {
  *pOut << (entry.bInfo ? "[I] " : "[F] ") << ::testing::PrintToString(entry.strMessage);
}

// Gives the index of the first match, or npos. Tests use the index to check what stands directly
// before and after an entry.
size_t Find(const std::vector<Entry>& entries, const Entry& wanted) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == wanted) return i;
  }
  return std::string::npos;
}

TEST_F(StartupTest, OtherHostTraceIsByteExact) {
  m_pInstall->WriteClientConfig("10.1.2.3", "1234567");
  // Settings that only the service host reads.
  m_pInstall->SetSetting("BlackBoxSize", 50);

  StartModule();

  const std::string& r = Root();
  const std::string strExpected =
      kInfoHeader + r + "\\VELMLog\\\r\n" + kInfoHeader + r + "\\VELMRun\\QXLog.txt\r\n" +
      kInfoHeader + r + "\\VELMLog\\PluginLog.txt\r\n" + kInfoHeader + r +
      "\\VELMLog\\file.txt\r\n" + kInfoHeader + r + "\\VELMLog\\PluginAlarm.txt\r\n" + kInfoHeader +
      r + "\\velmclient.ini\r\n" + kInfoHeader + "10.1.2.3\r\n" + kInfoHeader +
      "https://10.1.2.3:4443\r\n" + kInfoHeader + HostTestMessage() + "\r\n";
  EXPECT_EQ(strExpected, m_pInstall->ReadTrace());

  EXPECT_EQ(r, g_InstallDir);
  EXPECT_EQ(r + "\\VELMLog\\", g_LogDir);
  EXPECT_EQ(r + "\\VELMLog\\PluginLog.txt", g_AuditLogFile);
  EXPECT_EQ(r + "\\VELMLog\\PluginAlarm.txt", g_AlarmLogFile);
  EXPECT_EQ(r + "\\VELMLog\\file.txt", g_FailedListFile);
  EXPECT_EQ(r + "\\VELMRun\\QXLog.txt", g_DebugLogFile);
  EXPECT_STREQ("10.1.2.3", g_ServerIP);
  EXPECT_STREQ("https://10.1.2.3:4443", g_ServerURL);
  EXPECT_EQ(1234567, g_TerminalID);
  EXPECT_EQ(1, g_NetWorkState.load());
  EXPECT_NE(nullptr, g_pCtr);
  EXPECT_EQ(100u, g_BlackBoxSize);
  EXPECT_FALSE(test::RegValueExists(SETTING_KEY, "BlackBoxGUID"));
}

TEST_F(StartupTest, HostTestLooksAtTheFileNameOnly) {
  // The last path component must equal the service's file name in full, ignoring case, after
  // either kind of slash. A directory of that name, an added digit, a further extension or a
  // longer beginning does not count, and an empty path is not the service.
  const struct {
    const char* pszPath;
    bool bService;
  } cases[] = {
      {"C:\\Program Files\\ZYB\\oxservice.exe", true},
      {"C:\\Program Files\\ZYB\\OXSERVICE.EXE", true},
      {"D:\\OxService.Exe", true},
      {"/opt/zyb/bin/oxservice.exe", true},
      {"oxservice.exe", true},
      {"C:\\oxservice.exe\\otherhost.exe", false},
      {"C:\\ZYB\\oxservice2.exe", false},
      {"C:\\ZYB\\oxservice.exe.bak", false},
      {"C:\\ZYB\\xoxservice.exe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszPath);
    m_pInstall->ClearTrace();
    m_host.strExePath = c.pszPath;
    const std::vector<Entry> entries = Messages(Start());
    ASSERT_FALSE(entries.empty());
    // The two endings exclude each other: a service host closes with the success line, another
    // host with the host-test message. Checking both sides catches a sequence that writes neither
    // or both.
    const bool bHostTestMessage = Find(entries, {true, HostTestMessage()}) != std::string::npos;
    EXPECT_EQ(!c.bService, bHostTestMessage);
    EXPECT_EQ(c.bService,
              entries.back() == (Entry{true, "VELMLog.dll is loaded successfully...\n"}));
    if (!c.bService) {
      EXPECT_EQ(HostTestMessage(), entries.back().strMessage);
    }
    // Stops here so that the next case starts without a controller.
    StopModule();
  }
}

TEST_F(StartupTest, InstallPathIsCutAt200Bytes) {
  // The first 200 bytes name a directory that exists, so the trace shows the paths built on it.
  const std::string strPrefix = Root() + "\\";
  ASSERT_LT(strPrefix.size(), 150u);
  const std::string strCut = strPrefix + std::string(200 - strPrefix.size(), 'a');
  const std::string strTracePath = test::NativePath(strCut + "\\VELMRun\\QXLog.txt");
  test::MakeDirectory(test::NativePath(strCut + "\\VELMRun"));
  const struct {
    size_t nLength;
    bool bRead;  // false: the value is refused, the paths start at the root of the drive
  } cases[] = {{200, true}, {201, true}, {250, true}, {259, true},
               {260, true}, {300, true}, {999, true}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nLength);
    test::RegSetString(INSTALL_KEY, "InstallPath",
                       strCut + std::string(c.nLength - strCut.size(), 'b'));
    test::RemovePath(strTracePath);

    StartModule();

    const std::string strBase = c.bRead ? strCut : "";
    EXPECT_EQ(strBase, g_InstallDir);
    EXPECT_EQ(strBase + "\\VELMLog\\", g_LogDir);
    EXPECT_EQ(strBase + "\\VELMLog\\PluginLog.txt", g_AuditLogFile);
    EXPECT_EQ(strBase + "\\VELMLog\\PluginAlarm.txt", g_AlarmLogFile);
    EXPECT_EQ(strBase + "\\VELMLog\\file.txt", g_FailedListFile);
    EXPECT_EQ(strBase + "\\VELMRun\\QXLog.txt", g_DebugLogFile);
    const std::string strTrace = test::ReadFileBytes(strTracePath);
    if (c.bRead) {
      const std::vector<Entry> entries = Messages(test::ParseTraceEntries(strTrace));
      ASSERT_GE(entries.size(), 6u);
      EXPECT_EQ(PathEntries(strCut), std::vector<Entry>(entries.begin(), entries.begin() + 6));
    } else {
      EXPECT_EQ("", strTrace);
    }
    StopModule();
  }
}

TEST_F(StartupTest, MissingInstallKeyPutsThePathsAtTheRootOfTheDrive) {
  InstallDir::Options options;
  options.bInstallPath = false;
  // Replaces the installation that SetUp made, since the option takes effect when an InstallDir is
  // built.
  Install(options);
  // The root of the drive holds a trace directory and a client configuration of its own.
  test::MakeDirectory(m_drive.Join("VELMRun"));
  test::WriteFileBytes(m_drive.Join("velmclient.ini"),
                       "[LocalKey]\r\nserver ip=10.9.8.7\r\n[terminal id]\r\nid=5\r\n");
  StartModule();
  EXPECT_STREQ("", g_InstallDir);
  EXPECT_STREQ("\\VELMLog\\", g_LogDir);
  EXPECT_STREQ("\\VELMLog\\PluginLog.txt", g_AuditLogFile);
  EXPECT_STREQ("\\VELMLog\\PluginAlarm.txt", g_AlarmLogFile);
  EXPECT_STREQ("\\VELMLog\\file.txt", g_FailedListFile);
  EXPECT_STREQ("\\VELMRun\\QXLog.txt", g_DebugLogFile);
  EXPECT_NE(nullptr, g_pCtr);
  EXPECT_STREQ("10.9.8.7", g_ServerIP);
  EXPECT_EQ(5, g_TerminalID);
  // The installation directory still exists, but with no registry value pointing to it nothing may
  // be traced there.
  EXPECT_EQ("", m_pInstall->ReadTrace());
  // The module traces the paths as it built them, such as "\VELMLog\". The mapping into m_drive
  // happens inside the platform and must not show in the text.
  std::vector<Entry> expected = PathEntries("");
  expected.push_back({true, "10.9.8.7"});
  expected.push_back({true, "https://10.9.8.7:4443"});
  expected.push_back({true, HostTestMessage()});
  EXPECT_EQ(expected, Messages(test::ParseTraceEntries(test::ReadFileBytes(
                          test::NativeJoin(m_drive.Join("VELMRun"), "QXLog.txt")))));
}

TEST_F(StartupTest, PerCentSignsInTheInstallPathAreTracedLiterally) {
  InstallDir::Options options;
  // If the path were used as a format, "%s" and "%n" would read arguments that do not exist, and
  // "%n" would even write through one.
  options.strSubDir = "50%s%n%d";
  Install(options);
  m_pInstall->WriteClientConfig("10.0.0.1", "1");
  const std::vector<Entry> entries = Messages(Start());
  ASSERT_GE(entries.size(), 6u);
  EXPECT_EQ(PathEntries(Root()), std::vector<Entry>(entries.begin(), entries.begin() + 6));
  // Makes sure the signs really are in the path; without them the comparison above would prove
  // nothing.
  EXPECT_NE(std::string::npos, Root().find("50%s%n%d"));
}

TEST_F(StartupTest, ClientConfiguration) {
  // Longer than g_ServerIP keeps: the global ends up with 19 characters, while the trace and the
  // URL carry all 25.
  const std::string str25 = "abcdefghijklmnopqrstuvwxy";
  // The longest server text that is read; the case adds an "x" that must vanish. The URL would
  // need 8 + 255 characters before the port, is cut at 259, and so loses the port entirely.
  const std::string str255(255, 's');
  const struct {
    const char* pszWhat;
    bool bIni;
    std::string strIni;
    std::vector<Entry> traced;  // between the ini file's path and the host-test message
    std::string strServerIP;
    std::string strServerURL;
    // The id is cut to seven characters before it is converted, sign included: 123456789 gives
    // 1234567, and -1234567 gives -123456. Conversion stops at the first character that is not a
    // digit, so "12ab" gives 12 and "x12" gives 0.
    int32_t nTerminalID;
  } cases[] = {
      {"ini missing",
       false,
       "",
       {{true, test::AnsiBytes(u8"配置文件velmclient.ini不存在,得不到服务器IP")}},
       "",
       "",
       -77},
      {"server and id",
       true,
       "[LocalKey]\r\nserver ip=10.1.2.3\r\n[terminal id]\r\nid=1234567\r\n",
       {{true, "10.1.2.3"}, {true, "https://10.1.2.3:4443"}},
       "10.1.2.3",
       "https://10.1.2.3:4443",
       1234567},
      {"server of 25 characters",
       true,
       "[LocalKey]\r\nserver ip=" + str25 + "\r\n",
       {{true, str25}, {true, "https://" + str25 + ":4443"}},
       str25.substr(0, 19),
       "https://" + str25 + ":4443",
       0},
      {"server of 255 characters: the URL is cut",
       true,
       "[LocalKey]\r\nserver ip=" + str255 + "x\r\n",
       {{true, str255}, {true, ("https://" + str255).substr(0, 259)}},
       str255.substr(0, 19),
       ("https://" + str255).substr(0, 259),
       0},
      {"id of 9 digits",
       true,
       "[terminal id]\r\nid=123456789\r\n[LocalKey]\r\nserver ip=h\r\n",
       {{true, "h"}, {true, "https://h:4443"}},
       "h",
       "https://h:4443",
       1234567},
      {"negative id",
       true,
       "[LocalKey]\r\nserver ip=h\r\n[terminal id]\r\nid=-42\r\n",
       {{true, "h"}, {true, "https://h:4443"}},
       "h",
       "https://h:4443",
       -42},
      {"negative id of 7 digits keeps 6",
       true,
       "[LocalKey]\r\nserver ip=h\r\n[terminal id]\r\nid=-1234567\r\n",
       {{true, "h"}, {true, "https://h:4443"}},
       "h",
       "https://h:4443",
       -123456},
      {"id with a plus sign",
       true,
       "[LocalKey]\r\nserver ip=h\r\n[terminal id]\r\nid=+15\r\n",
       {{true, "h"}, {true, "https://h:4443"}},
       "h",
       "https://h:4443",
       15},
      {"id with trailing text",
       true,
       "[LocalKey]\r\nserver ip=h\r\n[terminal id]\r\nid=12ab\r\n",
       {{true, "h"}, {true, "https://h:4443"}},
       "h",
       "https://h:4443",
       12},
      {"id without a number",
       true,
       "[LocalKey]\r\nserver ip=h\r\n[terminal id]\r\nid=x12\r\n",
       {{true, "h"}, {true, "https://h:4443"}},
       "h",
       "https://h:4443",
       0},
      {"names in another case",
       true,
       "[localkey]\r\nSERVER IP=h\r\n[Terminal ID]\r\nID=8\r\n",
       {{true, "h"}, {true, "https://h:4443"}},
       "h",
       "https://h:4443",
       8},
      {"server missing, id still read",
       true,
       "[terminal id]\r\nid=5\r\n",
       {{true, test::AnsiBytes(u8"从配置文件velmclient.ini读服务器IP失败")}},
       "",
       "",
       5},
      {"per-cent signs in the server text",
       true,
       "[LocalKey]\r\nserver ip=%s%n%d\r\n",
       {{true, "%s%n%d"}, {true, "https://%s%n%d:4443"}},
       "%s%n%d",
       "https://%s%n%d:4443",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    m_pInstall->ClearTrace();
    // Removed in each case, or the missing-file case and later ones could read a file left by an
    // earlier run.
    test::RemovePath(m_pInstall->NativeIniPath());
    if (c.bIni) m_pInstall->WriteIni(c.strIni);
    g_TerminalID = c.bIni ? 0 : -77;  // a missing file leaves it as it was
    // Old values show that start-up clears both texts itself, even when the file or the server
    // entry is missing.
    strcpy(g_ServerIP, "old");
    strcpy(g_ServerURL, "old");

    std::vector<Entry> expected = PathEntries(Root());
    expected.insert(expected.end(), c.traced.begin(), c.traced.end());
    expected.push_back({true, HostTestMessage()});
    // The whole list is compared, so an extra or repeated entry fails as surely as a missing one.
    EXPECT_EQ(expected, Messages(Start()));
    EXPECT_EQ(c.strServerIP, g_ServerIP);
    EXPECT_EQ(c.strServerURL, g_ServerURL);
    EXPECT_EQ(c.nTerminalID, g_TerminalID);
    StopModule();
  }
}

class ServiceStartupTest : public StartupTest {
 protected:
  void SetUp() override {
    // The base must run first, because it creates m_pInstall, which is used below. The setting key
    // is left uncreated here; tests that need it make it themselves.
    StartupTest::SetUp();
    m_host.strExePath = kServiceHost;
    m_pInstall->WriteClientConfig("10.1.2.3", "7");
  }
};

TEST_F(ServiceStartupTest, BlackBoxSizeIsClampedTo10240) {
  // The limit is applied to an unsigned value: 0x80000000 and 0xFFFFFFFF give 10240 and are not
  // taken as negative. Zero is kept as it is, and a missing value leaves the global unchanged.
  const struct {
    bool bPresent;
    uint32_t dwStored;
    uint32_t dwSize;
  } cases[] = {{false, 0, 100},
               {true, 0, 0},
               {true, 1, 1},
               {true, 10240, 10240},
               {true, 10241, 10240},
               {true, 0x7FFFFFFFu, 10240},
               {true, 0x80000000u, 10240},
               {true, 0xFFFFFFFFu, 10240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dwStored);
    m_pInstall->ClearTrace();
    // Set again for each case, because the global keeps the size of the previous run and the
    // missing value is expected to leave 100.
    g_BlackBoxSize = 100;
    m_pInstall->SetSetting("BlackBoxGUID", 41);
    if (c.bPresent) {
      m_pInstall->SetSetting("BlackBoxSize", c.dwStored);
    } else {
      m_pInstall->ClearSetting("BlackBoxSize");
    }
    const std::vector<Entry> entries = Messages(Start());
    EXPECT_EQ(c.dwSize, g_BlackBoxSize);
    const size_t nGuid = Find(entries, {true, "The BlackBox GUID is:42\n"});
    ASSERT_NE(std::string::npos, nGuid);
    // Six paths, the server and the URL make eight entries before the black box lines. A stored
    // size adds one line ahead of the GUID, so the index is 9 with it and 8 without.
    ASSERT_EQ(8u, nGuid - (c.bPresent ? 1 : 0));
    if (c.bPresent) {
      // The traced size is the clamped one: a stored 10241 is reported as 10240K.
      EXPECT_EQ((Entry{true, "The specified size of BlackBox file is:" + std::to_string(c.dwSize) +
                                 "K\n"}),
                entries[nGuid - 1]);
    }
    StopModule();
  }
}

TEST_F(ServiceStartupTest, MissingBlackBoxGuidIsCreatedWithOne) {
  const struct {
    bool bPresent;
    uint32_t dwStored;
    uint32_t dwAfter;
    // The traced number is one above the stored value, while the registry keeps what it had: 41 is
    // traced as 42 and stays 41. Only a missing value is written, as 1, and then traced as 1.
    const char* pszTraced;
  } cases[] = {{false, 0, 1, "The BlackBox GUID is:1\n"},
               {true, 41, 41, "The BlackBox GUID is:42\n"},
               {true, 0, 0, "The BlackBox GUID is:1\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszTraced);
    m_pInstall->ClearTrace();
    if (c.bPresent) {
      m_pInstall->SetSetting("BlackBoxGUID", c.dwStored);
    } else {
      // The key must exist while the value does not. Without the key, start-up takes its error
      // path and creates no value at all.
      m_pInstall->CreateSettingKey();
      m_pInstall->ClearSetting("BlackBoxGUID");
    }
    const std::vector<Entry> entries = Messages(Start());
    EXPECT_NE(std::string::npos, Find(entries, {true, c.pszTraced}));
    uint32_t dwStored = 0;
    EXPECT_TRUE(m_pInstall->GetSetting("BlackBoxGUID", &dwStored));
    EXPECT_EQ(c.dwAfter, dwStored);
    StopModule();
  }
}

TEST_F(ServiceStartupTest, MissingSettingKeyIsTracedAndStartUpGoesOn) {
  m_pInstall->ClearTrace();
  const std::vector<Entry> entries = Messages(Start());
  std::vector<Entry> expected = PathEntries(Root());
  expected.push_back({true, "10.1.2.3"});
  expected.push_back({true, "https://10.1.2.3:4443"});
  expected.push_back(
      {false, test::AnsiBytes(u8"打开注册表") + SETTING_KEY + test::AnsiBytes(u8" 失败 2")});
  expected.push_back({true, "Open Regedit Error..."});
  ASSERT_GT(entries.size(), expected.size());
  EXPECT_EQ(expected, std::vector<Entry>(entries.begin(), entries.begin() + 10));
  EXPECT_EQ(100u, g_BlackBoxSize);
  EXPECT_FALSE(test::RegValueExists(SETTING_KEY, "BlackBoxGUID"));
  // Threads (refused here) and the scan still run, and the closing line follows.
  EXPECT_NE(std::string::npos, Find(entries, {true, m_pInstall->LogDir() + "*.*"}));
  EXPECT_EQ((Entry{true, "VELMLog.dll is loaded successfully...\n"}), entries.back());
}

TEST_F(ServiceStartupTest, ThreadsThatCannotStartAreTracedAndTheScanStillRuns) {
  m_pInstall->SetSetting("BlackBoxGUID", 3);
  // Left in the log directory before the start, as by an earlier run, so that the scan has a file
  // to find.
  test::WriteFileBytes(m_pInstall->NativeLogDir() + "BlackBoxFile_3.velm", "\xFF\xFE");
  const std::vector<Entry> entries = Messages(Start());
  const size_t nGuid = Find(entries, {true, "The BlackBox GUID is:4\n"});
  ASSERT_NE(std::string::npos, nGuid);
  size_t nFlag = std::string::npos;
  for (size_t i = nGuid; i < entries.size(); ++i) {
    const std::string& s = entries[i].strMessage;
    const std::string strPrefix = "CWBMain::Start() -- Start all threads failed(flag: 0x";
    if (s.compare(0, strPrefix.size(), strPrefix) == 0) {
      // Four hexadecimal digits and the three characters ")!\n" follow the prefix; the length
      // check also rules out a longer number.
      EXPECT_EQ(strPrefix.size() + 4 + 3, s.size()) << s;
      EXPECT_EQ(")!\n", s.substr(s.size() - 3));
      // With thread creation refused, the flag must name at least one failure.
      EXPECT_NE("0000", s.substr(strPrefix.size(), 4));
      nFlag = i;
    }
  }
  ASSERT_NE(std::string::npos, nFlag);
  const std::vector<Entry> tail(entries.begin() + static_cast<ptrdiff_t>(nFlag) + 1, entries.end());
  const std::string strFile = m_pInstall->LogDir() + "BlackBoxFile_3.velm";
  // After the failure come the search pattern, one line for the file found and the closing line,
  // with nothing in between.
  const std::vector<Entry> expected = {{true, m_pInstall->LogDir() + "*.*"},
                                       {true, test::AnsiBytes(u8"枚举黑匣子文件") + strFile},
                                       {true, "VELMLog.dll is loaded successfully...\n"}};
  EXPECT_EQ(expected, tail);
  // The list is shared with the module, so it is read under its lock. The lock ends with the test
  // body, before TearDown stops the module.
  CSingleLock lock(g_BlackBoxListLock);
  ASSERT_EQ(1u, g_BlackBoxList.GetCount());
  EXPECT_EQ(strFile, g_BlackBoxList.GetHead().strFile);
}

// The whole sequence with the worker threads running, as in the agent's service.
TEST(ServiceStartupThreadsTest, WorkerThreadsStartAndStopWithTheController) {
  ASSERT_EQ(nullptr, g_pCtr);
  InstallDir install;
  install.WriteClientConfig("127.0.0.1", "7");
  install.SetSetting("BlackBoxGUID", 10);
  install.SetSetting("BlackBoxSize", 100);
  test::TempDir drive;
  StartupPlatform host(false);
  host.SetDirectories(install.Root(), drive.Path());
  host.strExePath = kServiceHost;
  host.AllowThreads();
  ScopedPlatform platform(host);

  StartModule();
  ASSERT_NE(nullptr, g_pCtr);
  // The processing-file thread's first pass waited for the scan, and no later pass waits.
  EXPECT_TRUE(StartupScanDone().IsSet());
  StopModule();
  EXPECT_EQ(nullptr, g_pCtr);

  // Only this thread's entries: the worker threads trace as they please.
  const uint32_t dwThisThread = NativePlatform().ThreadId();
  std::vector<Entry> entries;
  for (const TraceLine& entry : test::ParseTraceEntries(install.ReadTrace())) {
    if (entry.dwThreadId == dwThisThread) entries.push_back({entry.bInfo, entry.strMessage});
  }
  const size_t nGuid = Find(entries, {true, "The BlackBox GUID is:11\n"});
  ASSERT_NE(std::string::npos, nGuid);
  ASSERT_EQ(nGuid + 6, entries.size());
  EXPECT_EQ((Entry{true, "Create Thread Now!"}), entries[nGuid + 1]);
  const std::string strIdPrefix = test::AnsiBytes(u8"线程ID ");
  EXPECT_EQ(strIdPrefix, entries[nGuid + 2].strMessage.substr(0, strIdPrefix.size()));
  EXPECT_EQ((Entry{true, "Start thread Now!\n"}), entries[nGuid + 3]);
  EXPECT_EQ((Entry{true, install.LogDir() + "*.*"}), entries[nGuid + 4]);
  EXPECT_EQ((Entry{true, "VELMLog.dll is loaded successfully...\n"}), entries[nGuid + 5]);
  CSingleLock lock(g_BlackBoxListLock);
  g_BlackBoxList.RemoveAll();
}

TEST_F(StartupTest, ExceptionsEndTheirStepAndStartUpGoesOn) {
  m_pInstall->WriteClientConfig("10.1.2.3", "7");
  {
    SCOPED_TRACE("in the host test: the sequence ends with its exception line");
    m_host.SetFault(Fault::ExecutablePath);
    const std::vector<Entry> entries = Messages(Start());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ((Entry{true, "Exception -- CWBMain::Initial()\n"}), entries.back());
    EXPECT_EQ(std::string::npos, Find(entries, {true, HostTestMessage()}));
    EXPECT_NE(nullptr, g_pCtr);  // what was set up stays
    EXPECT_STREQ("10.1.2.3", g_ServerIP);
    StopModule();
  }
  {
    SCOPED_TRACE("in the ini reader: the configuration is dropped silently");
    m_pInstall->ClearTrace();
    m_host.SetFault(Fault::ProfileReader);
    std::vector<Entry> expected = PathEntries(Root());
    expected.push_back({true, HostTestMessage()});
    EXPECT_EQ(expected, Messages(Start()));
    EXPECT_STREQ("", g_ServerIP);
    EXPECT_TRUE(g_ConfigLock.try_lock());  // released on the way out
    g_ConfigLock.unlock();
    StopModule();
  }
  {
    SCOPED_TRACE("in the registry: the paths stay empty, the rest goes on");
    m_pInstall->ClearTrace();
    m_host.SetFault(Fault::InstallKey);
    StartModule();
    EXPECT_STREQ("", g_DebugLogFile);
    EXPECT_STREQ("", g_InstallDir);
    EXPECT_NE(nullptr, g_pCtr);
    EXPECT_EQ(1, g_NetWorkState.load());
    EXPECT_EQ("", m_pInstall->ReadTrace());
  }
}

TEST_F(StartupTest, LoadAndUnloadHooks) {
  // Unloading before any controller exists does nothing.
  OnModuleUnload(false);
  EXPECT_EQ(nullptr, g_pCtr);

  // Loading runs the whole start-up sequence, which the last trace entry confirms for this host.
  OnModuleLoad();
  ASSERT_NE(nullptr, g_pCtr);
  EXPECT_EQ(HostTestMessage(),
            Messages(test::ParseTraceEntries(m_pInstall->ReadTrace())).back().strMessage);
  {
    CSingleLock lock(g_BlackBoxListLock);
    // Something for the unload to discard; otherwise the empty list checked afterwards would prove
    // nothing.
    g_BlackBoxList.AddTail(__LOG__STRUCT__{1, 2, "pending"});
  }
  OnModuleUnload(false);
  EXPECT_EQ(nullptr, g_pCtr);
  {
    CSingleLock lock(g_BlackBoxListLock);
    EXPECT_TRUE(g_BlackBoxList.IsEmpty());
  }

  // At process exit nothing is torn down: the other threads are gone already.
  OnModuleLoad();
  // Kept to show that the same controller survives, not merely that some controller exists.
  // TearDown stops it.
  CQXCtr* pCtr = g_pCtr;
  ASSERT_NE(nullptr, pCtr);
  OnModuleUnload(true);
  EXPECT_EQ(pCtr, g_pCtr);
}

}  // namespace
}  // namespace velm
