// Reading the upload settings from the SETTING key of the registry.
#include "upload/settings.h"

#include <algorithm>
#include <cstring>

#include "base/locks.h"
#include "base/module_state.h"
#include "base/trace.h"
#include "platform/platform.h"

namespace velm {

constinit CUploadSettings g_UploadSettings;

namespace {

// Bounds a REG_SZ account name; a longer value is refused rather than cut.
constexpr uint32_t TEXT_VALUE_SIZE = 260;

bool ReadDword(RegKey hKey, const char* pszName, uint32_t* pdwValue) {
  uint32_t dwType = kRegNone;
  unsigned char data[4] = {};
  uint32_t nSize = sizeof data;
  if (Sys().RegQueryValue(hKey, pszName, &dwType, data, &nSize) != kErrSuccess) return false;
  if (dwType != kRegDword || nSize != sizeof data) return false;
  *pdwValue = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
              static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return true;
}

bool ReadText(RegKey hKey, const char* pszName, std::string* pText) {
  uint32_t dwType = kRegNone;
  char data[TEXT_VALUE_SIZE] = {};
  uint32_t nSize = sizeof data;
  if (Sys().RegQueryValue(hKey, pszName, &dwType, data, &nSize) != kErrSuccess) return false;
  if (dwType != kRegSz || nSize > sizeof data) return false;
  pText->assign(data, strnlen(data, nSize));
  return true;
}

// Closes the key on every way out.
class CKeyGuard {
 public:
  explicit CKeyGuard(RegKey hKey) : m_hKey(hKey) {}
  CKeyGuard(const CKeyGuard&) = delete;
  CKeyGuard& operator=(const CKeyGuard&) = delete;
  ~CKeyGuard() { Sys().RegCloseKey(m_hKey); }

 private:
  RegKey m_hKey;
};

}  // namespace

void CUploadSettings::Reset() {
  // Overwritten before it is let go, so a reload leaves no copy of the old password behind.
  std::fill(strFtpPassword.begin(), strFtpPassword.end(), '\0');
  *this = CUploadSettings();
}

void LoadUploadSettings() {
  CUploadSettings& settings = g_UploadSettings;
  settings.Reset();
  try {
    RegKey hKey = 0;
    if (Sys().RegOpenKey(kHKeyLocalMachine, SETTING_KEY, &hKey) != kErrSuccess) return;
    std::string strUser;
    bool bUser = false;
    {
      CKeyGuard guard(hKey);

      uint32_t dwValue = 0;
      // Port 0 and values beyond 65535 cannot be connected to: the default stays.
      if (ReadDword(hKey, FTP_PORT_VALUE, &dwValue) && dwValue != 0 && dwValue <= 0xFFFF) {
        settings.nFtpPort = static_cast<uint16_t>(dwValue);
      }
      // An interval of 0 would make the thread spin: the default stays.
      if (ReadDword(hKey, PROCESS_INTERVAL_VALUE, &dwValue) && dwValue != 0) {
        settings.dwProcessInterval = dwValue;
      }
      if (ReadDword(hKey, ROTATION_INTERVAL_VALUE, &dwValue) && dwValue != 0) {
        settings.dwRotationInterval = dwValue;
      }
      bUser = ReadText(hKey, FTP_USER_VALUE, &strUser) && !strUser.empty();
    }

    if (bUser) {
      settings.strFtpUser = std::move(strUser);
      settings.bPasswordPending = true;
    }
  } catch (...) {
    // Whatever was read stays; the rest keeps its default.
  }
}

bool ResolveFtpAccount() {
  CSingleLock lock(g_FtpAccountLock);
  CUploadSettings& settings = g_UploadSettings;
  if (settings.bPasswordPending) {
    settings.bPasswordPending = false;
    std::string strPassword;
    try {
      if (Sys().LoadSecret(SETTING_KEY, FTP_PASSWORD_VALUE, &strPassword) == kErrSuccess) {
        settings.strFtpPassword = strPassword;
        settings.bHaveAccount = true;
      }
    } catch (...) {
      // No password: no account.
    }
    std::fill(strPassword.begin(), strPassword.end(), '\0');
  }
  return settings.bHaveAccount;
}

}  // namespace velm
