// The upload settings of the service host: the FTP account and port and the intervals of the two
// worker threads (their names and defaults are in the settings table, base/known_settings.h),
// read from the registry once, before the worker threads start, but for the password, which the
// first attempt reads (ResolveFtpAccount).
#pragma once

#include <cstdint>
#include <string>

#include "base/known_settings.h"

namespace velm {

constexpr uint32_t FTP_CONNECT_TIMEOUT_MS = 30000;
constexpr uint32_t FTP_IDLE_TIMEOUT_MS = 60000;

struct CUploadSettings {
  std::string strFtpUser;
  // Never traced or shown anywhere.
  std::string strFtpPassword;
  // The account name is there and the password still to be read. It is not read at start-up:
  // on Windows its protected value needs CRYPT32, which no host but the service loads, and then
  // not inside DllMain, where start-up runs.
  bool bPasswordPending = false;
  // Both account settings are there; without them an attempt fails as a refused login does.
  bool bHaveAccount = false;
  uint16_t nFtpPort = static_cast<uint16_t>(FTP_PORT_SETTING.dwDefault);
  uint32_t dwProcessInterval = PROCESS_INTERVAL_SETTING.dwDefault;
  uint32_t dwRotationInterval = ROTATION_INTERVAL_SETTING.dwDefault;
  // Not registry settings: the bounds that keep a silent server from holding a send-file slot
  // for good. Tests shorten them.
  uint32_t dwConnectTimeoutMs = FTP_CONNECT_TIMEOUT_MS;
  uint32_t dwIdleTimeoutMs = FTP_IDLE_TIMEOUT_MS;

  // Back to the defaults, without an account.
  void Reset();
};

// Written by LoadUploadSettings before any worker thread runs, only read afterwards, but for the
// password, which ResolveFtpAccount writes under g_FtpAccountLock.
extern CUploadSettings g_UploadSettings;

// Reads the settings under the SETTING key; a missing or unusable value keeps its default.
void LoadUploadSettings();

// Whether there is an account to log in with; the first call after LoadUploadSettings reads the
// password. Send-file threads call it before they read the account, so each of them reads it
// after that one write.
bool ResolveFtpAccount();

}  // namespace velm
