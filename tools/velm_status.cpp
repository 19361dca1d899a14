// velm_status: the module's state on disk and in the registry at a glance, in 80 columns.
// `velm_status --help` says what it shows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/known_settings.h"
#include "platform/platform.h"
#include "store/blackbox_name.h"
#include "tools/common_options.h"
#include "tools/record_decoder.h"
#include "velmlog.h"
#if !defined(_WIN32)
#include "platform/posix/posix_platform.h"
#endif

namespace {

namespace fs = std::filesystem;
using velm::Sys;

// Prints the state of one installation from top to bottom, each line after the title going through
// Line to fit the width. main takes the directory from the argument or from the registry, then
// looks at the ini file, the trace and log directories, the audit log, the waiting BlackBox files,
// the failed uploads and the free space, and ends with ShowSettings. Registry values come through
// ReadValue, whose raw bytes the caller must check for type before using them. A missing part of
// the installation becomes a line of the report; a missing installation directory ends the program
// with status 1.
constexpr size_t kWidth = 80;
// 250 * 1024 * 1024 bytes. The help text and the "Free space" line spell out 250 MiB and must
// change with it.
constexpr uint64_t kLowSpace = 262144000;  // below it a rotation deletes the oldest BlackBox file
// Upper bound for BlackBoxSize, in units of 1024 bytes: 10240 is 10 MiB.
constexpr uint32_t kMaxBlackBoxKb = 10240;

constexpr const char* kHelp =
    "NAME\n"
    "    velm_status - show the state of a VELMLog installation\n"
    "\n"
    "SYNOPSIS\n"
    "    velm_status [INSTALL_DIR]\n"
    "    velm_status --help | --version\n"
    "\n"
    "DESCRIPTION\n"
    "    Shows, in 80 columns, for the installation directory INSTALL_DIR or, without it,\n"
    "    for the one the registry value InstallPath names:\n"
    "      - the registry in use (Linux: the directory of the emulated registry);\n"
    "      - the server and terminal id of velmclient.ini;\n"
    "      - the size of the audit log VELMLog/PluginLog.txt against its limit;\n"
    "      - the BlackBox files waiting for upload: count, bytes, the oldest;\n"
    "      - the entries of VELMLog/file.txt (uploads that failed and wait to be retried);\n"
    "      - the free space against the 250 MiB below which each rotation deletes the\n"
    "        oldest BlackBox file;\n"
    "      - each setting of the module with its type, and the default in use where it\n"
    "        is missing or of a type the module does not read. Of the FTP password only\n"
    "        whether it is set is shown, never the password.\n"
    "    It reads only: nothing is changed.\n"
    "\n"
    "EXIT STATUS\n"
    "    0  shown\n"
    "    1  no installation is configured, or its directory does not exist\n"
    "    2  wrong usage\n";

// A line of at most 80 columns: a long value loses its beginning ("...<end>"), where a path
// keeps the part that tells it apart.
void Line(const std::string& strLabel, const std::string& strValue) {
  std::string strLine = strLabel;
  // Values start at column 14. The max keeps a longer label whole, since resize would otherwise
  // cut it.
  strLine.resize(std::max<size_t>(strLine.size(), 14), ' ');
  std::string strRest = strValue;
  if (strLine.size() + strRest.size() > kWidth) {
    // Three columns go to the dots: behind a 14-column label the last 63 characters of a long
    // value remain. A label that fills the line leaves 0, not a wrapped-around unsigned number.
    const size_t nKeep = kWidth > strLine.size() + 3 ? kWidth - strLine.size() - 3 : 0;
    strRest = "..." + strRest.substr(strRest.size() - nKeep);
  }
  printf("%s%s\n", strLine.c_str(), strRest.c_str());
}

// Changes unit at powers of 1024 and keeps one decimal from KiB up: 1023 is "1023 B" and 1536 is
// "1.5 KiB".
std::string Bytes(uint64_t n) {
  char buf[32];
  if (n < 1024) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024ull * 1024) {
    snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  } else if (n < 1024ull * 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024));
  } else {
    snprintf(buf, sizeof buf, "%.1f GiB", n / (1024.0 * 1024 * 1024));
  }
  return buf;
}

std::string Time(fs::file_time_type t) {
  // The file clock may count from another epoch than the system clock, so the file's distance from
  // "now" on its own clock is applied to the system's "now".
  const auto sys = std::chrono::time_point_cast<std::chrono::seconds>(
      t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
  const time_t tt = std::chrono::system_clock::to_time_t(sys);
  // The question mark stays when localtime cannot convert the time.
  char buf[32] = "?";
  if (const struct tm* pTm = localtime(&tt)) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", pTm);
  return buf;
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as many characters from b as a has.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// A registry value as raw bytes; a string may still carry its closing NUL. bPresent tells a
// missing value from an empty one.
struct Value {
  bool bPresent = false;
  uint32_t dwType = 0;
  std::string data;
};

// Finds the value by listing the whole key and comparing names without case. A key that cannot be
// opened or listed gives the same result as a missing value: bPresent is false.
Value ReadValue(const char* pszKey, const char* pszName) {
  Value value;
  velm::RegKey hKey = 0;
  if (Sys().RegOpenKey(velm::kHKeyLocalMachine, pszKey, &hKey) != velm::kErrSuccess) return value;
  std::vector<velm::Platform::RegValue> values;
  if (Sys().RegEnumValues(hKey, &values) == velm::kErrSuccess) {
    for (velm::Platform::RegValue& v : values) {
      if (EqualNoCase(v.strName, pszName)) {
        value.bPresent = true;
        value.dwType = v.dwType;
        value.data = std::move(v.data);
      } else {
        // The listing also brings in values nobody asked for, possibly a secret one, so their
        // bytes are overwritten before the memory is released.
        std::fill(v.data.begin(), v.data.end(), '\0');
      }
    }
  }
  Sys().RegCloseKey(hKey);
  return value;
}

// The number in the first four bytes; missing bytes count as zero.
uint32_t Dword(const std::string& data) {
  unsigned char bytes[velm::kDwordSize] = {};
  // Copies at most four bytes, so shorter data does not read past its end and longer data is cut.
  memcpy(bytes, data.data(), std::min(data.size(), sizeof bytes));
  return velm::DwordFromBytes(bytes);
}

std::string TypeName(uint32_t dwType) {
  const char* pszName = velm::RegTypeName(dwType);
  // A type without a name is shown by its number.
  return pszName ? pszName : "type " + std::to_string(dwType);
}

std::string Pad(std::string str, size_t n) {
  // The max keeps resize from cutting a text already longer than n; such a text pushes the next
  // column to the right.
  str.resize(std::max(str.size(), n), ' ');
  return str;
}

// Shows the settings that live under the one key in the heading, in table order, and skips the
// others. The tests run from secret to missing to wrong type, so by the time a value is turned
// into text it is known to be present, of a fitting type and not a secret.
void ShowSettings() {
  printf("\nSettings (HKLM\\%s)\n", velm::KNOWN_SETTING_KEY);
  for (const velm::KnownSetting& setting : velm::KNOWN_SETTINGS) {
    if (!EqualNoCase(setting.pszKey, velm::KNOWN_SETTING_KEY)) continue;
    Value value = ReadValue(setting.pszKey, setting.pszName);
    std::string strType = value.bPresent ? TypeName(value.dwType) : "-";
    std::string strShown;
    if (setting.bSecret) {
      std::string strSecret;
      const velm::WinError dwErr = Sys().LoadSecret(setting.pszKey, setting.pszName, &strSecret);
      // Only the result code is needed, so the plain text is overwritten at once.
      std::fill(strSecret.begin(), strSecret.end(), '\0');
      strType = "secret";
      if (dwErr == velm::kErrSuccess) {
        strShown = "set";
      } else if (dwErr == velm::kErrAccessDenied) {
        // Access was refused rather than the value not found, so it is reported as set.
        strShown = "set (not readable by this user)";
      } else if (value.bPresent) {
        // The value exists but LoadSecret failed for another reason, so the default is shown as
        // the one in use.
        strShown = "not a protected secret: " + std::string(setting.pszDefault);
      } else {
        strShown = std::string("missing: ") + setting.pszDefault;
      }
    } else if (!value.bPresent) {
      strShown = std::string("missing: ") + setting.pszDefault;
    } else if (!velm::SettingTypeFits(setting, value.dwType,
                                      static_cast<uint32_t>(value.data.size()))) {
      strShown = "wrong type: " + velm::MistypedSettingEffect(setting, value.data);
    } else if (setting.dwType == velm::kRegDword) {
      strShown = std::to_string(Dword(value.data));
    } else {
      // Cuts at the closing NUL. Without one, find returns npos and substr takes everything.
      strShown = value.data.substr(0, value.data.find('\0'));
    }
    std::fill(value.data.begin(), value.data.end(), '\0');
    // The label takes 2 + 17 + 10 = 29 columns, which leaves 51 for the value; a longer one keeps
    // its last 48 characters.
    Line("  " + Pad(setting.pszName, 17) + Pad(strType, 10), strShown);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string strInstall;
    bool bFromRegistry = true;
    for (int i = 1; i < argc; ++i) {
      const std::string strArg = argv[i];
      if (velm::tools::AnswerCommonOption(strArg, kHelp, "velm_status")) return 0;
      // Refuses unknown options and a second directory, which shows by strInstall being filled
      // already.
      if ((!strArg.empty() && strArg[0] == '-') || !strInstall.empty()) {
        fprintf(stderr,
                "velm_status: %s: unexpected argument\nusage: velm_status [INSTALL_DIR]\n"
                "Try 'velm_status --help' for more information.\n",
                strArg.c_str());
        return 2;
      }
      strInstall = strArg;
      bFromRegistry = false;
    }

    printf("VELMLog %s status\n", VELMLOG_VERSION_STRING);
#if defined(_WIN32)
    Line("Registry", "the system's (HKEY_LOCAL_MACHINE)");
#else
    Line("Registry", velm::posix::RegistryRoot() + (getenv(velm::posix::kRegistryRootVariable)
                                                        ? " ($VELM_REGISTRY_ROOT)"
                                                        : " (default)"));
#endif
    if (bFromRegistry) {
      const Value install = ReadValue(velm::KNOWN_SETTING_INSTALL_KEY, "InstallPath");
      // A value of another type is refused like a missing one, because its bytes could not be read
      // as a path; the message says which of the two it was.
      if (!install.bPresent || install.dwType != velm::kRegSz) {
        fprintf(stderr,
                "velm_status: no installation is configured: HKLM\\%s value InstallPath is %s\n",
                velm::KNOWN_SETTING_INSTALL_KEY,
                install.bPresent ? "not of type REG_SZ" : "missing");
        return 1;
      }
      strInstall = install.data.substr(0, install.data.find('\0'));
    }
    std::error_code ec;
    // With an error_code a failed lookup counts as "no directory" and does not throw into the
    // catch below.
    if (!fs::is_directory(strInstall, ec)) {
      fprintf(stderr, "velm_status: %s: the installation directory does not exist\n",
              strInstall.c_str());
      return 1;
    }
    Line("Installation", strInstall + (bFromRegistry ? " (InstallPath)" : ""));

    const fs::path install(strInstall);
    const fs::path ini = install / "velmclient.ini";
    if (fs::is_regular_file(ini, ec)) {
      char szServer[256] = {};
      char szId[8] = {};
      // The default is empty, so a missing entry and an empty one both show as "(no server ip)".
      Sys().GetPrivateProfileString("LocalKey", "server ip", "", szServer, sizeof szServer,
                                    ini.string().c_str());
      Sys().GetPrivateProfileString("terminal id", "id", "", szId, sizeof szId,
                                    ini.string().c_str());
      Line("Server", (*szServer ? std::string(szServer) : std::string("(no server ip)")) +
                         ", terminal id " + (*szId ? szId : "(none)") + " (velmclient.ini)");
    } else {
      Line("Server", "velmclient.ini is missing: nothing can be uploaded");
    }
    if (!fs::is_directory(install / "VELMRun", ec)) {
      Line("Trace", "VELMRun is missing: the module writes no trace");
    }

    const fs::path logDir = install / "VELMLog";
    if (!fs::is_directory(logDir, ec)) {
      Line("Log directory", "VELMLog is missing: every record is lost");
      // The settings come from the registry and not from the log directory, so they are still
      // shown, and the status stays 0.
      ShowSettings();
      return 0;
    }

    // The limit the service host applies; other hosts keep 100 KB.
    const velm::KnownSetting& sizeSetting = *std::find_if(
        std::begin(velm::KNOWN_SETTINGS), std::end(velm::KNOWN_SETTINGS),
        [](const velm::KnownSetting& s) { return EqualNoCase(s.pszName, "BlackBoxSize"); });
    const Value size = ReadValue(sizeSetting.pszKey, sizeSetting.pszName);
    uint32_t dwKb = 100;
    if (size.bPresent &&
        velm::SettingTypeFits(sizeSetting, size.dwType, static_cast<uint32_t>(size.data.size()))) {
      // Larger values are capped: 20000 counts as 10240. A missing or unfit value leaves the 100
      // above.
      dwKb = std::min(Dword(size.data), kMaxBlackBoxKb);
    }
    // A size of 0 is measured against 10 MiB, the same as the cap; 100 gives 102400 bytes. nLimit
    // is therefore never 0.
    const uint64_t nLimit = dwKb == 0 ? 10485760 : uint64_t{dwKb} * 1024;
    const fs::path audit = logDir / "PluginLog.txt";
    std::string strAudit = "none yet";
    if (fs::is_regular_file(audit, ec)) {
      const uint64_t nSize = fs::file_size(audit, ec);
      strAudit = Bytes(nSize) + " of " + Bytes(nLimit) + " (" +
                 std::to_string(nLimit ? nSize * 100 / nLimit : 0) + "%)";
    }
    if (dwKb == 0) strAudit += ", BlackBoxSize 0: deleted, not rotated";
    Line("Audit log", strAudit);

    uint64_t nCount = 0, nBytes = 0, nOldest = 0;
    std::string strOldest;
    for (const fs::directory_entry& entry : fs::directory_iterator(logDir, ec)) {
      uint64_t nNumber = 0;
      const std::string strName = entry.path().filename().string();
      std::error_code ecEntry;
      // Skips other names, and directories that merely have a fitting name.
      if (!velm::ParseBlackBoxNumber(strName.c_str(), &nNumber) || !entry.is_regular_file(ecEntry)) continue;
      ++nCount;
      nBytes += entry.file_size(ecEntry);
      // The oldest is the file with the lowest number in its name, not the earliest modification
      // time, which is only displayed. The empty strOldest marks the first hit, since nOldest
      // starts at 0 and no number is below that.
      if (strOldest.empty() || nNumber < nOldest) {
        nOldest = nNumber;
        strOldest = strName + ", " + Time(entry.last_write_time(ecEntry));
      }
    }
    Line("BlackBox", nCount == 0 ? "none waiting"
                                 : std::to_string(nCount) + " waiting, " + Bytes(nBytes) +
                                       ", oldest " + strOldest);

    const fs::path failed = logDir / "file.txt";
    std::string strFailed = "none";
    if (fs::is_regular_file(failed, ec)) {
      velm::tools::RecordFile file;
      std::string strError;
      if (velm::tools::ReadRecordFile(failed.string(), &file, &strError)) {
        // Counts complete lines only; text after the last CR LF sits in strTail and is not
        // included.
        strFailed = std::to_string(file.records.size()) + " failed upload(s) to offer again";
      } else {
        strFailed = strError;
      }
    }
    Line("file.txt", strFailed);

    // A successful call clears ec, so a failure left by an earlier step does not show up here.
    const fs::space_info space = fs::space(logDir, ec);
    if (ec) {
      Line("Free space", "unknown: " + ec.message());
    } else {
      // Uses the space available to an ordinary user, which can be less than what is free. Exactly
      // 262144000 bytes counts as above the limit.
      Line("Free space", Bytes(space.available) +
                             (space.available < kLowSpace
                                  ? ", below 250 MiB: each rotation deletes the oldest BlackBox"
                                  : ", above the 250 MiB where rotations delete BlackBoxes"));
    }
    ShowSettings();
    return 0;
  } catch (...) {
    fprintf(stderr, "velm_status: out of memory\n");
    return 1;
  }
}
