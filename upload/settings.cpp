// Reading the upload settings from the SETTING key of the registry.
#include "upload/settings.h"

#include <algorithm>
#include <cstring>

#include "base/known_settings.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/registry.h"
#include "base/trace.h"
#include "platform/platform.h"

namespace velm {

constinit CUploadSettings g_UploadSettings;

namespace {

// Bounds a REG_SZ account name; a longer value is refused rather than cut.
constexpr uint32_t TEXT_VALUE_SIZE = 260;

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
    CRegistry reg;
    if (!reg.TryOpenKey(kHKeyLocalMachine, SETTING_KEY)) return;
    uint32_t dwValue = 0;
    // Port 0 and values beyond 65535 cannot be connected to: the default stays.
    if (ReadSettingNumber(reg, FTP_PORT_SETTING, &dwValue) && dwValue != 0 && dwValue <= 0xFFFF) {
      settings.nFtpPort = static_cast<uint16_t>(dwValue);
    }
    // An interval of 0 would make the thread spin: the default stays.
    if (ReadSettingNumber(reg, PROCESS_INTERVAL_SETTING, &dwValue) && dwValue != 0) {
      settings.dwProcessInterval = dwValue;
    }
    if (ReadSettingNumber(reg, ROTATION_INTERVAL_SETTING, &dwValue) && dwValue != 0) {
      settings.dwRotationInterval = dwValue;
    }
    std::string strUser;
    const bool bUser =
        reg.ReadText(FTP_USER_SETTING.pszName, &strUser, TEXT_VALUE_SIZE) && !strUser.empty();
    reg.Close();

    if (bUser) {
      settings.strFtpUser = std::move(strUser);
      settings.bPasswordPending = true;
    }
  } catch (...) {
    // Whatever was read stays; the rest keeps its default.
  }
}

bool ResolveFtpAccount() {
  CUploadSettings& settings = g_UploadSettings;
  {
    CSingleLock lock(g_FtpAccountLock);
    if (!settings.bPasswordPending) return settings.bHaveAccount;
  }
  // Read without the lock: the system may take its time, and the module's unload may let go of
  // a thread in that call, which must leave no lock held. Two first attempts may both read it.
  std::string strPassword;
  bool bLoaded = false;
  try {
    bLoaded = Sys().LoadSecret(FTP_PASSWORD_SETTING.pszKey, FTP_PASSWORD_SETTING.pszName,
                               &strPassword) == kErrSuccess;
  } catch (...) {
    // No password: no account.
  }
  CSingleLock lock(g_FtpAccountLock);
  if (settings.bPasswordPending) {
    settings.bPasswordPending = false;
    if (bLoaded) {
      try {
        settings.strFtpPassword = strPassword;
        settings.bHaveAccount = true;
      } catch (...) {
      }
    }
  }
  std::fill(strPassword.begin(), strPassword.end(), '\0');
  return settings.bHaveAccount;
}

}  // namespace velm
