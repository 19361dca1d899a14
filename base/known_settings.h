// The registry values the module reads, with the type it reads each one as and what it does
// when one is missing or of another type. The registry tool warns with it, the status view shows
// it, and the service host's start-up traces a value of the wrong type with it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace velm {

struct KnownSetting {
  const char* pszKey;  // under HKEY_LOCAL_MACHINE
  const char* pszName;
  // kRegSz or kRegDword; a secret is kept in the platform's protected form.
  uint32_t dwType;
  bool bSecret;
  // Read as the four bytes of a number whatever its type (a value of another size is not read).
  bool bAnyFourBytes;
  // What the module does without a usable value.
  const char* pszDefault;
  // What the value is, for the tools' help.
  const char* pszMeaning;
};

inline constexpr const char* KNOWN_SETTING_INSTALL_KEY = "SOFTWARE\\ZYB VELM AGENT";
inline constexpr const char* KNOWN_SETTING_KEY = "SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING";
// The key above the settings: the module's own, with no value of its own.
inline constexpr const char* KNOWN_SETTING_PARENT_KEY = "SOFTWARE\\ZYB VELM AGENT\\QXLog";

// The service host's BlackBox size in KB: its default, and the most it takes.
inline constexpr uint32_t BLACKBOX_SIZE_DEFAULT = 100;
inline constexpr uint32_t BLACKBOX_SIZE_MAX = 10240;

inline constexpr KnownSetting KNOWN_SETTINGS[] = {
    {KNOWN_SETTING_INSTALL_KEY, "InstallPath", kRegSz, false, false, "the module writes nothing",
     "installation directory (its first 200 bytes)"},
    {KNOWN_SETTING_KEY, "BlackBoxSize", kRegDword, false, true, "default 100 (KB) in use",
     "audit log size limit in KB, 0 to 10240"},
    {KNOWN_SETTING_KEY, "BlackBoxGUID", kRegDword, false, true, "the service writes 1 at start-up",
     "number of the last BlackBox file"},
    {KNOWN_SETTING_KEY, "FtpUser", kRegSz, false, false, "no upload: no account",
     "FTP account name"},
    {KNOWN_SETTING_KEY, "FtpPassword", kRegBinary, true, false, "no upload: no account",
     "FTP password, set with velmreg secret"},
    {KNOWN_SETTING_KEY, "FtpPort", kRegDword, false, false, "default 21 in use",
     "FTP port of the server, 1 to 65535"},
    {KNOWN_SETTING_KEY, "ProcessInterval", kRegDword, false, false, "default 60000 (ms) in use",
     "ms between two upload passes, above 0"},
    {KNOWN_SETTING_KEY, "RotationInterval", kRegDword, false, false, "default 180000 (ms) in use",
     "ms between two timed rotations, above 0"},
};

// The BlackBox size in KB the service host uses for the number it read.
inline uint32_t BlackBoxSizeInUse(uint32_t dwRead) {
  return dwRead > BLACKBOX_SIZE_MAX ? BLACKBOX_SIZE_MAX : dwRead;
}

class CRegistry;
// The service host's read of "BlackBoxSize" from the open SETTING key: any value of 4 bytes, as
// the size it uses. 0, and *pdwKb unchanged, when there is none.
int ReadBlackBoxSize(CRegistry& reg, uint32_t* pdwKb);

// The setting of that name under that key (names compared without regard to case), or nullptr.
const KnownSetting* FindKnownSetting(const std::string& strKey, const std::string& strName);

// What the module makes of a number that a setting read as a number holds, when it does not use
// it as it is ("above 10240: 10240 (KB) in use", "0 is not used: default 21 in use", ...); empty
// when it does.
std::string SettingNumberEffect(const KnownSetting& setting, uint32_t dwValue);

// "REG_SZ", "REG_DWORD", ...; nullptr for a number without a name.
inline const char* RegTypeName(uint32_t dwType) {
  switch (dwType) {
    case kRegNone:
      return "REG_NONE";
    case kRegSz:
      return "REG_SZ";
    case 2:
      return "REG_EXPAND_SZ";
    case kRegBinary:
      return "REG_BINARY";
    case kRegDword:
      return "REG_DWORD";
    case 7:
      return "REG_MULTI_SZ";
    case 11:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

// Whether the module reads a value stored with this type and size.
inline bool SettingTypeFits(const KnownSetting& setting, uint32_t dwType, uint32_t nSize) {
  if (setting.dwType == kRegDword) return dwType == kRegDword && nSize == 4;
  return dwType == setting.dwType;
}

// What the module makes of a value stored with a type it does not read as: "not read: <what it
// does instead>", or, for a setting read as any four bytes, the number it takes and what it
// makes of it.
std::string MistypedSettingEffect(const KnownSetting& setting, const std::string& data);

// Service host start-up: one information line for each setting under the SETTING key that is
// stored with another type than the module reads, with what the module does instead.
void TraceMistypedSettings();

}  // namespace velm
