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
};

inline constexpr const char* KNOWN_SETTING_INSTALL_KEY = "SOFTWARE\\ZYB VELM AGENT";
inline constexpr const char* KNOWN_SETTING_KEY = "SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING";

inline constexpr KnownSetting KNOWN_SETTINGS[] = {
    {KNOWN_SETTING_INSTALL_KEY, "InstallPath", kRegSz, false, false, "the module writes nothing"},
    {KNOWN_SETTING_KEY, "BlackBoxSize", kRegDword, false, true, "default 100 (KB) in use"},
    {KNOWN_SETTING_KEY, "BlackBoxGUID", kRegDword, false, true, "the service writes 1 at start-up"},
    {KNOWN_SETTING_KEY, "FtpUser", kRegSz, false, false, "uploads fail as a refused login"},
    {KNOWN_SETTING_KEY, "FtpPassword", kRegBinary, true, false, "uploads fail as a refused login"},
    {KNOWN_SETTING_KEY, "FtpPort", kRegDword, false, false, "default 21 in use"},
    {KNOWN_SETTING_KEY, "ProcessInterval", kRegDword, false, false, "default 60000 (ms) in use"},
    {KNOWN_SETTING_KEY, "RotationInterval", kRegDword, false, false, "default 180000 (ms) in use"},
};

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
// does instead>", or, for a setting read as any four bytes, the number it takes.
std::string MistypedSettingEffect(const KnownSetting& setting, const std::string& data);

// Service host start-up: one information line for each setting under the SETTING key that is
// stored with another type than the module reads, with what the module does instead.
void TraceMistypedSettings();

}  // namespace velm
