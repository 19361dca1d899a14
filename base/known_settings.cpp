// What the module makes of its settings when they are stored with the wrong type.
#include "base/known_settings.h"

#include <algorithm>
#include <vector>

#include "base/registry.h"
#include "base/trace.h"
#include "platform/ascii_case.h"

namespace velm {

namespace {

bool Named(const KnownSetting& setting, const char* pszName) {
  return EqualNoCase(setting.pszName, pszName);
}

}  // namespace

const KnownSetting* FindKnownSetting(const std::string& strKey, const std::string& strName) {
  for (const KnownSetting& setting : KNOWN_SETTINGS) {
    if (EqualNoCase(strKey, setting.pszKey) && EqualNoCase(strName, setting.pszName))
      return &setting;
  }
  return nullptr;
}

int ReadBlackBoxSize(CRegistry& reg, uint32_t* pdwKb) {
  uint32_t dwBlackBoxSize = 0;
  if (!reg.ReadDword("BlackBoxSize", &dwBlackBoxSize)) return 0;
  *pdwKb = BlackBoxSizeInUse(dwBlackBoxSize);
  return 1;
}

std::string SettingNumberEffect(const KnownSetting& setting, uint32_t dwValue) {
  if (Named(setting, "BlackBoxSize")) {
    if (dwValue == 0) {
      return "0: each rotation deletes the audit log, its records are lost and none is uploaded";
    }
    if (dwValue > BLACKBOX_SIZE_MAX) {
      return "above " + std::to_string(BLACKBOX_SIZE_MAX) + ": " +
             std::to_string(BlackBoxSizeInUse(dwValue)) + " (KB) in use";
    }
  } else if (Named(setting, "FtpPort")) {
    if (dwValue == 0 || dwValue > 0xFFFF) return std::string("no port: ") + setting.pszDefault;
  } else if (Named(setting, "ProcessInterval") || Named(setting, "RotationInterval")) {
    if (dwValue == 0) return std::string("0 is not used: ") + setting.pszDefault;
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
  return std::string("not read: ") + setting.pszDefault;
}

void TraceMistypedSettings() {
  try {
    CRegistry reg;
    if (!reg.TryOpenKey(kHKeyLocalMachine, KNOWN_SETTING_KEY)) return;
    std::vector<Platform::RegValue> values;
    const bool bListed = reg.EnumValues(&values);
    reg.Close();
    if (!bListed) return;
    for (Platform::RegValue& value : values) {
      for (const KnownSetting& setting : KNOWN_SETTINGS) {
        if (setting.pszKey != KNOWN_SETTING_KEY) continue;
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
