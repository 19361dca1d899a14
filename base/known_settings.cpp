// What the module makes of its settings when they are stored with the wrong type.
#include "base/known_settings.h"

#include <algorithm>
#include <vector>

#include "base/trace.h"

namespace velm {

std::string MistypedSettingEffect(const KnownSetting& setting, const std::string& data) {
  if (setting.bAnyFourBytes && data.size() == 4) {
    uint32_t dwValue = 0;
    for (size_t i = 0; i < 4; ++i)
      dwValue |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return "its 4 bytes are read as the number " + std::to_string(dwValue);
  }
  return std::string("not read: ") + setting.pszDefault;
}

void TraceMistypedSettings() {
  try {
    RegKey hKey = 0;
    if (Sys().RegOpenKey(kHKeyLocalMachine, KNOWN_SETTING_KEY, &hKey) != kErrSuccess) return;
    std::vector<Platform::RegValue> values;
    const WinError dwErr = Sys().RegEnumValues(hKey, &values);
    Sys().RegCloseKey(hKey);
    if (dwErr != kErrSuccess) return;
    for (Platform::RegValue& value : values) {
      for (const KnownSetting& setting : KNOWN_SETTINGS) {
        if (setting.pszKey != KNOWN_SETTING_KEY) continue;
        std::string strName = value.strName;
        std::string strKnown = setting.pszName;
        for (std::string* p : {&strName, &strKnown})
          std::transform(p->begin(), p->end(), p->begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
          });
        if (strName != strKnown ||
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
