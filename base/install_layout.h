// The installation's files, named in one place: every path of an installation is built here from
// its directory, and the module, the tools and the tests all ask this file for them. The BlackBox
// files of the log directory are named by their own rule (store/blackbox_name.h).
//
// Paths are spelled as the module spells them, joined with backslashes on both systems (the POSIX
// backend takes a backslash for a separator); SystemPath gives the system's own form to code
// that reaches the files without the platform.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

namespace velm {

// The directories under the installation directory: the log directory, which holds the audit
// log, the BlackBox files and the upload's own files, and the directory of the debug trace.
// Neither is created by the module.
inline constexpr char LOG_DIR_NAME[] = "VELMLog";
inline constexpr char RUN_DIR_NAME[] = "VELMRun";

// The debug trace, in the run directory.
inline constexpr char DEBUG_LOG_FILE[] = "QXLog.txt";
// The agent's client configuration, in the installation directory; the module only reads it.
inline constexpr char CLIENT_CONFIG_FILE[] = "velmclient.ini";

// Files of the log directory.
inline constexpr char AUDIT_LOG_FILE[] = "PluginLog.txt";
// Named at start-up and traced; no record is written to it.
inline constexpr char ALARM_LOG_FILE[] = "PluginAlarm.txt";
// The failed-file list.
inline constexpr char FAILED_LIST_FILE[] = "file.txt";
// Every process that loads the module rotates the same audit log file and advances the same
// counter: a rotation takes the lock on this file from its look at the audit log file to the
// counter's last write, so that no process writes back a number another one has passed meanwhile.
// It is no BlackBox file, and nothing scans or uploads it.
inline constexpr char ROTATION_LOCK_FILE[] = "BlackBoxGUID.lock";
// The remote name claims, their lock, and the file that new claims are written to before they
// take the claims' place (upload/remote_names.h).
inline constexpr char REMOTE_NAMES_FILE[] = "RemoteNames.txt";
inline constexpr char REMOTE_NAMES_LOCK_FILE[] = "RemoteNames.lock";
inline constexpr char REMOTE_NAMES_NEW_FILE[] = "RemoteNames.new";

// Of the registry value InstallPath the module keeps this many bytes at most, so that every path
// it builds from it fits its 260-byte buffers.
inline constexpr size_t INSTALL_PATH_LIMIT = 200;

// An installation's paths, from its directory as InstallPath names it (an empty directory gives
// the paths at the root of the current drive, as the module has them without InstallPath).
class CInstallLayout {
 public:
  explicit CInstallLayout(std::string strInstallDir) : m_strInstallDir(std::move(strInstallDir)) {}

  const std::string& InstallDir() const { return m_strInstallDir; }
  // Each ends in a backslash: a file of the directory is it followed by the file's name.
  std::string LogDir() const { return m_strInstallDir + "\\" + LOG_DIR_NAME + "\\"; }
  std::string RunDir() const { return m_strInstallDir + "\\" + RUN_DIR_NAME + "\\"; }

  std::string DebugLogFile() const { return RunDir() + DEBUG_LOG_FILE; }
  std::string ClientConfigFile() const { return m_strInstallDir + "\\" + CLIENT_CONFIG_FILE; }
  std::string AuditLogFile() const { return LogDirFile(AUDIT_LOG_FILE); }
  std::string AlarmLogFile() const { return LogDirFile(ALARM_LOG_FILE); }
  std::string FailedListFile() const { return LogDirFile(FAILED_LIST_FILE); }
  std::string RotationLockFile() const { return LogDirFile(ROTATION_LOCK_FILE); }
  std::string RemoteNamesFile() const { return LogDirFile(REMOTE_NAMES_FILE); }
  std::string RemoteNamesLockFile() const { return LogDirFile(REMOTE_NAMES_LOCK_FILE); }
  std::string RemoteNamesNewFile() const { return LogDirFile(REMOTE_NAMES_NEW_FILE); }
  // The file of the log directory that has this name.
  std::string LogDirFile(const std::string& strName) const { return LogDir() + strName; }

 private:
  std::string m_strInstallDir;
};

// The module's own path of a file of its log directory: pszLogDir (g_LogDir, which ends in its
// separator) followed by pszName, in a buffer of nSize bytes. false when it does not fit: a cut
// path would name another file.
inline bool FormatLogDirFile(char* pszPath, size_t nSize, const char* pszLogDir,
                             const char* pszName) {
  const int nLen = snprintf(pszPath, nSize, "%s%s", pszLogDir, pszName);
  return nLen >= 0 && static_cast<size_t>(nLen) < nSize;
}

// A path as the module spells it in the system's own form: on POSIX every backslash a slash, as
// the backend reads it; on Windows the path itself.
inline std::string SystemPath(std::string strModulePath) {
#if !defined(_WIN32)
  for (char& c : strModulePath) {
    if (c == '\\') c = '/';
  }
#endif
  return strModulePath;
}

}  // namespace velm
