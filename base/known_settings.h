// The registry values the module reads, with the type it reads each one as and what it does
// when one is missing or of another type. The registry tool warns with it, the status view shows
// it, and the service host's start-up traces a value of the wrong type with it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace velm {

class CRegistry;

// The module's registry keys, under HKEY_LOCAL_MACHINE: the agent's key, which names the
// installation directory, and the key of the module's settings, with the module's own key above
// it, which holds no value.
inline constexpr const char* INSTALL_KEY = "SOFTWARE\\ZYB VELM AGENT";
inline constexpr const char* SETTING_PARENT_KEY = "SOFTWARE\\ZYB VELM AGENT\\QXLog";
inline constexpr const char* SETTING_KEY = "SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING";

struct KnownSetting {
  const char* pszKey;  // under HKEY_LOCAL_MACHINE
  const char* pszName;
  // kRegSz or kRegDword; a secret is kept in the platform's protected form.
  uint32_t dwType;
  bool bSecret;
  // What a value of another type does: with this set it is read as the four bytes of a number
  // whatever its type (a value of another size is not read); without it, it is not read.
  bool bAnyFourBytes;
  // A number read as a number (kRegDword) that is missing, of another type or not usable: the
  // module uses dwDefault, shown with its unit (" (KB)", " (ms)" or ""). pszWithout, when set,
  // says instead what the module does without a value.
  uint32_t dwDefault;
  const char* pszUnit;
  const char* pszWithout;
  // What the value is, for the tools' help.
  const char* pszMeaning;
};

// The service host's BlackBox size in KB: the most it takes.
inline constexpr uint32_t BLACKBOX_SIZE_MAX = 10240;

inline constexpr KnownSetting INSTALL_PATH_SETTING = {
    INSTALL_KEY, "InstallPath", kRegSz, false, false, 0, "", "the module writes nothing",
    "installation directory (its first 200 bytes)"};
inline constexpr KnownSetting BLACKBOX_SIZE_SETTING = {
    SETTING_KEY, "BlackBoxSize", kRegDword, false, true, 100, " (KB)", nullptr,
    "audit log size limit in KB, 0 to 10240"};
inline constexpr KnownSetting BLACKBOX_GUID_SETTING = {
    SETTING_KEY, "BlackBoxGUID", kRegDword, false, true, 1, "", "the service writes 1 at start-up",
    "number of the last BlackBox file"};
inline constexpr KnownSetting FTP_USER_SETTING = {
    SETTING_KEY, "FtpUser", kRegSz, false, false, 0, "", "no upload: no account",
    "FTP account name"};
inline constexpr KnownSetting FTP_PASSWORD_SETTING = {
    SETTING_KEY, "FtpPassword", kRegBinary, true, false, 0, "", "no upload: no account",
    "FTP password, set with velmreg secret"};
inline constexpr KnownSetting FTP_PORT_SETTING = {
    SETTING_KEY, "FtpPort", kRegDword, false, false, 21, "", nullptr,
    "FTP port of the server, 1 to 65535"};
inline constexpr KnownSetting PROCESS_INTERVAL_SETTING = {
    SETTING_KEY, "ProcessInterval", kRegDword, false, false, 60000, " (ms)", nullptr,
    "ms between two upload passes, above 0"};
inline constexpr KnownSetting ROTATION_INTERVAL_SETTING = {
    SETTING_KEY, "RotationInterval", kRegDword, false, false, 180000, " (ms)", nullptr,
    "ms between two timed rotations, above 0"};

// Every setting the module reads, in the order the tools show them.
inline constexpr KnownSetting KNOWN_SETTINGS[] = {
    INSTALL_PATH_SETTING, BLACKBOX_SIZE_SETTING, BLACKBOX_GUID_SETTING, FTP_USER_SETTING,
    FTP_PASSWORD_SETTING, FTP_PORT_SETTING,      PROCESS_INTERVAL_SETTING,
    ROTATION_INTERVAL_SETTING,
};

// What the module does without a usable value: "default 21 in use", "default 100 (KB) in use",
// "no upload: no account", ...
std::string SettingDefaultText(const KnownSetting& setting);

// Reads the number setting from the open key as the table says: a REG_DWORD, or any four bytes
// for a setting read as any four bytes. false, and *pdwValue unchanged, when there is none.
bool ReadSettingNumber(CRegistry& reg, const KnownSetting& setting, uint32_t* pdwValue);

// The BlackBox size in KB the service host uses for the number it read.
inline uint32_t BlackBoxSizeInUse(uint32_t dwRead) {
  return dwRead > BLACKBOX_SIZE_MAX ? BLACKBOX_SIZE_MAX : dwRead;
}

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
