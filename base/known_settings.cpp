// What the module makes of its settings when they are stored with the wrong type.
#include "base/known_settings.h"

#include <algorithm>
#include <vector>

#include "base/registry.h"
#include "base/trace.h"

namespace velm {

std::string MistypedSettingEffect(const KnownSetting& setting, const std::string& data) {
  if (setting.bAnyFourBytes && data.size() == kDwordSize) {
    const uint32_t dwValue = DwordFromBytes(reinterpret_cast<const unsigned char*>(data.data()));
    return "its 4 bytes are read as the number " + std::to_string(dwValue);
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
