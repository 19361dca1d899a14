// Test helpers shared by the unit and host test programs: temporary directories, an installation
// directory with its registry values and velmclient.ini, file bytes, ANSI expectations, and host
// processes started under a chosen executable name.
//
// The process-wide test environment (test_env.cpp) gives every test program its own emulated
// registry on POSIX (VELM_REGISTRY_ROOT) with the ANSI code page 936, as on the target systems.
// Under Wine the registry is Wine's own and the code page comes from LC_ALL=zh_CN.UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/install_layout.h"
#include "base/known_settings.h"
#include "platform/platform.h"
#include "tests/support/fault_platform.h"

namespace velm::test {

// The value of a call that succeeded, nothing for one that failed: a test compares it with the
// value expected, so that a failure never passes for a value.
template <typename T>
std::optional<T> ValueOf(const Result<T>& result) {
  if (result.Failed()) return std::nullopt;
  return result.Value();
}

// A build-time path as the running program must spell it: under Wine an absolute Unix path
// becomes a path on drive Z: with backslashes.
std::string HostPath(const std::string& strPath);

// A path the module built (backslashes) in the system's own form, for the tests' file access.
std::string NativePath(const std::string& strModulePath);

// A fresh, empty directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // In the system's own form (backslashes on Windows).
  const std::string& Path() const { return m_strPath; }
  // Path() followed by the system's separator and strName.
  std::string Join(const std::string& strName) const;

 private:
  std::string m_strPath;
};

// Whole files as bytes. ReadFileBytes gives "" for a missing file.
std::string ReadFileBytes(const std::string& strPath);
void WriteFileBytes(const std::string& strPath, const std::string& strBytes);
bool FileExists(const std::string& strPath);
void MakeDirectory(const std::string& strPath);
void RemovePath(const std::string& strPath);

// The bytes a UTF-8 text has in the system's ANSI code page (GBK under 936), converted by the
// platform, independently of the module's own message cache.
std::string AnsiBytes(const char8_t* pszUtf8);
uint32_t ActiveCodePage();

// Registry set-up as an installer or a tester does it, under HKEY_LOCAL_MACHINE. Keys are created
// as needed.
void RegSetString(const std::string& strKey, const char* pszName, const std::string& strValue);
void RegSetDword(const std::string& strKey, const char* pszName, uint32_t dwValue);
void RegSetRaw(const std::string& strKey, const char* pszName, uint32_t dwType,
               const std::string& strBytes);
// false when the key or value is missing or not 4 bytes.
bool RegGetDword(const std::string& strKey, const char* pszName, uint32_t* pdwValue);
bool RegValueExists(const std::string& strKey, const char* pszName);
void RegDeleteValue(const std::string& strKey, const char* pszName);
void RegDeleteKeyTree(const std::string& strKey);

// An installation directory as the agent's installer leaves it: <tmp>\VELMRun and <tmp>\VELMLog,
// "InstallPath" pointing at <tmp>, and on request velmclient.ini and the SETTING values. The
// agent's registry key is removed when the object is made and when it goes away, so each test
// starts from a machine without the agent.
class InstallDir {
 public:
  struct Options {
    bool bRunDir = true;
    bool bLogDir = true;
    bool bInstallPath = true;
    // When set, the installation directory is this directory inside the temporary one.
    std::string strSubDir;
  };
  InstallDir();
  explicit InstallDir(const Options& options);
  ~InstallDir();
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;

  // The installation directory, as "InstallPath" holds it.
  const std::string& Root() const { return m_strRoot; }
  // The paths the module builds from it.
  const CInstallLayout& Layout() const { return m_layout; }
  std::string LogDir() const { return m_layout.LogDir(); }
  std::string TracePath() const { return m_layout.DebugLogFile(); }
  std::string AuditLogPath() const { return m_layout.AuditLogFile(); }
  std::string IniPath() const { return m_layout.ClientConfigFile(); }
  // The same in the system's own form, for the tests' own file access.
  std::string NativeLogDir() const;
  std::string NativeTracePath() const;
  std::string NativeIniPath() const;
  std::string NativeRunDir() const;

  std::string ReadTrace() const { return ReadFileBytes(NativeTracePath()); }
  void ClearTrace() const { RemovePath(NativeTracePath()); }

  void WriteIni(const std::string& strText) const { WriteFileBytes(NativeIniPath(), strText); }
  // velmclient.ini with "server ip" in [LocalKey] and "id" in [terminal id].
  void WriteClientConfig(const std::string& strServer, const std::string& strId) const;

  void SetSetting(const char* pszName, uint32_t dwValue) const {
    RegSetDword(SETTING_KEY, pszName, dwValue);
  }
  void ClearSetting(const char* pszName) const { RegDeleteValue(SETTING_KEY, pszName); }
  bool GetSetting(const char* pszName, uint32_t* pdwValue) const {
    return RegGetDword(SETTING_KEY, pszName, pdwValue);
  }
  // The SETTING key with no value in it.
  void CreateSettingKey() const;

 private:
  TempDir m_dir;
  std::string m_strRoot;
  CInstallLayout m_layout;
};

// The one way tests install a platform: for the current scope, after which the one installed
// before (or the real backend) comes back. Declare it after the platform it installs, so that it
// is gone before the platform is.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform& platform) : m_pPrevious(SetPlatformForTest(&platform)) {}
  ~ScopedPlatform() { SetPlatformForTest(m_pPrevious); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform* m_pPrevious;
};

// The test clock: 09:05:07 on 3 September 2026 for everything and, when bFixIds, thread id 77
// and process id 4321 for every caller.
constexpr LocalTime kTestClock{2026, 9, 3, 9, 5, 7};
inline void UseTestClock(FaultPlatform& platform, bool bFixIds = true) {
  platform.SetClock(kTestClock);
  if (bFixIds) platform.FixIds(77, 4321);
}

// One trace entry of QXLog.txt, split at the header.
struct TraceLine {
  bool bInfo = false;
  int nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
  uint32_t dwThreadId = 0;
  uint32_t dwProcessId = 0;
  std::string strHeader;   // "[I] 9/ 3, 9: 5: 7 (t 12;p 34)," as written
  std::string strMessage;  // the rest up to the CR LF that ends the line
};
// Splits a trace file into its CR LF lines; a line that does not begin with a well-formed header
// (an empty line after a message that ended in "\n", or a message holding "\n") becomes a line
// with an empty header.
std::vector<TraceLine> ParseTrace(const std::string& strBytes);
// The same, with every line that has no header (the empty line after a message that ended in
// "\n", the rest of a message holding "\n") joined to the entry before it with "\n": so each
// entry's message is the text the caller formatted.
std::vector<TraceLine> ParseTraceEntries(const std::string& strBytes);
// The header the trace format gives for these values.
std::string TraceHeader(bool bInfo, int nMonth, int nDay, int nHour, int nMinute, int nSecond,
                        uint32_t dwThreadId, uint32_t dwProcessId);

// A host program run as a separate process under a chosen executable name.
struct HostResult {
  int nExitCode = -1;
  bool bTimedOut = false;
  bool bCrashed = false;  // ended by a signal (POSIX) or an exception code (Windows)
  std::string strOutput;  // standard output and error
};

class HostProcess {
 public:
  // Copies strProgram to strDir under strExeName and starts it with args. The environment is
  // inherited (so the emulated registry is shared with the test), and so is standard input,
  // unless strInputPath names a file to read it from.
  HostProcess(const std::string& strProgram, const std::string& strDir,
              const std::string& strExeName, const std::vector<std::string>& args,
              const std::string& strInputPath = std::string());
  ~HostProcess();  // kills a process that still runs
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  bool Started() const { return m_bStarted; }
  uint32_t ProcessId() const { return m_dwPid; }
  // Waits up to dwTimeoutMs; a process still running then is killed and reported as timed out.
  HostResult Wait(uint32_t dwTimeoutMs);
  // Standard output and error as far as the process has written them.
  std::string OutputSoFar() const;

 private:
  bool m_bStarted = false;
  uint32_t m_dwPid = 0;
  std::string m_strOutputPath;
  void* m_hProcess = nullptr;  // Windows process handle
};

// Runs the test host program (VELM_TEST_HOST_PATH) on the built library (VELM_LIBRARY_PATH):
//   <strDir>/<strExeName> <library> <args...>
// See tests/host_program/main.cpp for the commands.
HostResult RunHost(const std::string& strProgram, const std::string& strLibrary,
                   const std::string& strDir, const std::string& strExeName,
                   const std::vector<std::string>& args, uint32_t dwTimeoutMs = 60000);

#if defined(VELM_TEST_HOST_PATH) && defined(VELM_LIBRARY_PATH)
inline std::string TestHostProgram() { return HostPath(VELM_TEST_HOST_PATH); }
inline std::string BuiltLibrary() { return HostPath(VELM_LIBRARY_PATH); }
inline HostResult RunTestHost(const std::string& strDir, const std::string& strExeName,
                              const std::vector<std::string>& args, uint32_t dwTimeoutMs = 60000) {
  return RunHost(TestHostProgram(), BuiltLibrary(), strDir, strExeName, args, dwTimeoutMs);
}
#endif

}  // namespace velm::test
