// Reading the upload settings from the SETTING key of the registry.
#include "upload/settings.h"

#include <algorithm>
#include <cstring>

#include "base/known_settings.h"
#include "base/module_state.h"
#include "base/registry.h"
#include "base/trace.h"
#include "platform/platform.h"

namespace velm {

namespace {

// Bounds a REG_SZ account name; a longer value is refused rather than cut.
constexpr uint32_t TEXT_VALUE_SIZE = 260;

constinit CUploadSettings s_settings;

}  // namespace

CUploadSettings& UploadSettings() { return s_settings; }

void CUploadValues::Reset() {
  // Overwritten before it is dropped, so a reload leaves no copy of the old password behind.
  std::fill(strFtpPassword.begin(), strFtpPassword.end(), '\0');
  *this = CUploadValues();
}

void CUploadSettings::Reset() {
  m_values.Reset();
  ClearStop();
}

void CUploadSettings::SetAccount(const std::string& strUser, const std::string& strPassword) {
  std::fill(m_values.strFtpPassword.begin(), m_values.strFtpPassword.end(), '\0');
  m_values.strFtpUser = strUser;
  m_values.strFtpPassword = strPassword;
  m_values.bPasswordPending = false;
  m_values.bHaveAccount = true;
}

void CUploadSettings::ClearAccount() {
  std::fill(m_values.strFtpPassword.begin(), m_values.strFtpPassword.end(), '\0');
  m_values.strFtpUser.clear();
  m_values.strFtpPassword.clear();
  m_values.bPasswordPending = false;
  m_values.bHaveAccount = false;
}

void CUploadSettings::Load() {
  CUploadValues& settings = m_values;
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

bool CUploadSettings::ResolveAccount() {
  CUploadValues& settings = m_values;
  {
    CSingleLock lock(m_accountLock);
    if (!settings.bPasswordPending) return settings.bHaveAccount;
  }
  // Read without the lock: the system may take its time, and the module's unload may abandon a
  // thread in that call, which must leave no lock held. Two first attempts may both read it.
  std::string strPassword;
  bool bLoaded = false;
  try {
    bLoaded =
        Sys()
            .LoadSecret(FTP_PASSWORD_SETTING.pszKey, FTP_PASSWORD_SETTING.pszName, &strPassword)
            .Ok();
  } catch (...) {
    // No password: no account.
  }
  CSingleLock lock(m_accountLock);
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
