// What the module makes of its settings when they are stored with the wrong type.
#include "base/known_settings.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/registry.h"
#include "base/trace.h"
#include "platform/ascii_case.h"

namespace velm {

namespace {

bool Is(const KnownSetting& setting, const KnownSetting& known) {
  return strcmp(setting.pszKey, known.pszKey) == 0 && strcmp(setting.pszName, known.pszName) == 0;
}

}  // namespace

const KnownSetting* FindKnownSetting(const std::string& strKey, const std::string& strName) {
  for (const KnownSetting& setting : KNOWN_SETTINGS) {
    if (EqualNoCase(strKey, setting.pszKey) && EqualNoCase(strName, setting.pszName))
      return &setting;
  }
  return nullptr;
}

std::string SettingDefaultText(const KnownSetting& setting) {
  if (setting.pszWithout) return setting.pszWithout;
  return "default " + std::to_string(setting.dwDefault) + setting.pszUnit + " in use";
}

bool ReadSettingNumber(CRegistry& reg, const KnownSetting& setting, uint32_t* pdwValue) {
  return setting.bAnyFourBytes ? reg.ReadDword(setting.pszName, pdwValue)
                               : reg.ReadTypedDword(setting.pszName, pdwValue);
}

int ReadBlackBoxSize(CRegistry& reg, uint32_t* pdwKb) {
  uint32_t dwBlackBoxSize = 0;
  if (!ReadSettingNumber(reg, BLACKBOX_SIZE_SETTING, &dwBlackBoxSize)) return 0;
  *pdwKb = BlackBoxSizeInUse(dwBlackBoxSize);
  return 1;
}

std::string SettingNumberEffect(const KnownSetting& setting, uint32_t dwValue) {
  if (Is(setting, BLACKBOX_SIZE_SETTING)) {
    if (dwValue == 0) {
      return "0: each rotation deletes the audit log, its records are lost and none is uploaded";
    }
    if (dwValue > BLACKBOX_SIZE_MAX) {
      return "above " + std::to_string(BLACKBOX_SIZE_MAX) + ": " +
             std::to_string(BlackBoxSizeInUse(dwValue)) + " (KB) in use";
    }
  } else if (Is(setting, FTP_PORT_SETTING)) {
    if (dwValue == 0 || dwValue > 0xFFFF) return "no port: " + SettingDefaultText(setting);
  } else if (Is(setting, PROCESS_INTERVAL_SETTING) || Is(setting, ROTATION_INTERVAL_SETTING)) {
    if (dwValue == 0) return "0 is not used: " + SettingDefaultText(setting);
  }
  return std::string();
}

std::string MistypedSettingEffect(const KnownSetting& setting, const std::string& data) {
  if (setting.bAnyFourBytes && data.size() == kDwordSize) {
    const uint32_t dwValue = DwordFromBytes(reinterpret_cast<const unsigned char*>(data.data()));
    std::string strEffect = "its 4 bytes are read as the number " + std::to_string(dwValue);
    const std::string strNumber = SettingNumberEffect(setting, dwValue);
    if (!strNumber.empty()) strEffect += ", " + strNumber;
    return strEffect;
  }
  return "not read: " + SettingDefaultText(setting);
}

void TraceMistypedSettings() {
  try {
    CRegistry reg;
    if (!reg.TryOpenKey(kHKeyLocalMachine, SETTING_KEY)) return;
    std::vector<Platform::RegValue> values;
    const bool bListed = reg.EnumValues(&values);
    reg.Close();
    if (!bListed) return;
    for (Platform::RegValue& value : values) {
      for (const KnownSetting& setting : KNOWN_SETTINGS) {
        if (strcmp(setting.pszKey, SETTING_KEY) != 0) continue;
        if (!EqualNoCase(value.strName, setting.pszName) ||
            SettingTypeFits(setting, value.dwType, static_cast<uint32_t>(value.data.size())))
          continue;
        const char* pszType = RegTypeName(value.dwType);
        WriteDebug(1, "Setting %s has type %s, not %s: %s\n", setting.pszName,
                   pszType ? pszType : "?", RegTypeName(setting.dwType),
                   MistypedSettingEffect(setting, value.data).c_str());
      }
      // A secret stored as plain text is wiped before its memory is given back.
      std::fill(value.data.begin(), value.data.end(), '\0');
    }
  } catch (...) {
    // Only a trace is lost.
  }
}

}  // namespace velm
