// The upload settings of the service host: the FTP account and port and the intervals of the two
// worker threads (their names and defaults are in the settings table, base/known_settings.h),
// read from the registry once, before the worker threads start, but for the password, which the
// first attempt reads (CUploadSettings::ResolveAccount).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/known_settings.h"
#include "platform/lock.h"

namespace velm {

constexpr uint32_t FTP_CONNECT_TIMEOUT_MS = 30000;
constexpr uint32_t FTP_IDLE_TIMEOUT_MS = 60000;

// The values the module uploads with.
struct CUploadValues {
  std::string strFtpUser;
  // Never traced or shown anywhere.
  std::string strFtpPassword;
  // The account name is there and the password still to be read. It is not read at start-up:
  // on Windows its protected value needs CRYPT32, which no host but the service loads, and then
  // not inside DllMain, where start-up runs.
  bool bPasswordPending = false;
  // Both account settings are there. Without them an attempt never connects: it fails at once,
  // kept and listed as after a refused login, and its trace names the missing account.
  bool bHaveAccount = false;
  uint16_t nFtpPort = static_cast<uint16_t>(FTP_PORT_SETTING.dwDefault);
  uint32_t dwProcessInterval = PROCESS_INTERVAL_SETTING.dwDefault;
  uint32_t dwRotationInterval = ROTATION_INTERVAL_SETTING.dwDefault;
  // Not registry settings: the bounds that keep a silent server from holding a send-file slot
  // for good. Tests shorten them.
  uint32_t dwConnectTimeoutMs = FTP_CONNECT_TIMEOUT_MS;
  uint32_t dwIdleTimeoutMs = FTP_IDLE_TIMEOUT_MS;

  // Back to the defaults, without an account; the old password is overwritten first.
  void Reset();
};

// The module's upload settings and the stop of its uploads. The values are written by Load (or
// the setters) before any worker thread runs and only read afterwards, but for the password,
// which ResolveAccount writes under the account lock.
class CUploadSettings {
 public:
  // Reads the settings under the SETTING key; a missing or unusable value keeps its default.
  void Load();
  // Whether there is an account to log in with; the first call after Load reads the password.
  // Send-file threads call it before they read the account, so each of them reads it after that
  // one write.
  bool ResolveAccount();
  const CUploadValues& Values() const { return m_values; }

  // For a host that gives the values itself instead of the registry (the tests).
  void SetAccount(const std::string& strUser, const std::string& strPassword);
  void ClearAccount();
  void SetFtpPort(uint16_t nPort) { m_values.nFtpPort = nPort; }
  void SetProcessInterval(uint32_t dwMs) { m_values.dwProcessInterval = dwMs; }
  void SetConnectTimeout(uint32_t dwMs) { m_values.dwConnectTimeoutMs = dwMs; }
  void SetIdleTimeout(uint32_t dwMs) { m_values.dwIdleTimeoutMs = dwMs; }

  // Set when the module stops: no send-file thread is started any more and a running transfer
  // is abandoned as soon as the internet client allows.
  void RequestStop() { m_bStop.store(true); }
  void ClearStop() { m_bStop.store(false); }
  bool StopRequested() const { return m_bStop.load(); }
  // The flag itself, for the FTP client to watch.
  const std::atomic<bool>* StopFlag() const { return &m_bStop; }

  // Back to the defaults, without an account and without a stop.
  void Reset();

 private:
  CUploadValues m_values;
  // Guards the first read of the FTP password.
  CCriticalSection m_accountLock;
  std::atomic<bool> m_bStop{false};
};

// The module's one instance.
CUploadSettings& UploadSettings();

}  // namespace velm
