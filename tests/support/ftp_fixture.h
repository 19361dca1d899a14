// A real FTP server on loopback for the upload tests: tests/ftp_server.py run with
// /usr/bin/python3 on a free port, with the fault a test asks for, serving through pyftpdlib or
// through Debian's vsftpd, which the script starts and ends. Works natively and under Wine
// (where the Windows test program starts the Unix interpreter by its Z: path).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/test_env.h"

namespace velm::test {

// The test account: the form the agent's accounts have (10 lower-case letters each).
inline constexpr const char* kFtpUser = "velmtester";
inline constexpr const char* kFtpPassword = "qwzxplmokn";

// A login to the test account on a loopback server, with both time-outs dwTimeoutMs.
FtpSettings LoopbackLogin(uint16_t nPort, uint32_t dwTimeoutMs);
// n bytes that repeat only after long stretches, for the files the tests upload.
std::string PatternBytes(size_t n);

// The test's vsftpd serves anonymous logins, with any password.
inline constexpr const char* kVsftpdUser = "anonymous";

// Whether Debian's vsftpd is installed (scripts/install-deps.sh installs it); a test that needs
// it skips without it, with this message.
bool VsftpdInstalled();
inline constexpr const char* kNoVsftpd =
    "vsftpd is not installed (/usr/sbin/vsftpd; scripts/install-deps.sh installs it)";

struct FtpServerOptions {
  // pyftpdlib or vsftpd.
  std::string strServer = "pyftpdlib";
  // none, login, store, rename, drop, silent, stall, slow, slowrename, truncate, nosize,
  // uploadonly, nodele, store451, store452, store552 (pyftpdlib); none, uploadonly, nodele, full
  // (vsftpd); several separated by commas (see tests/ftp_server.py).
  std::string strFault = "none";
  // Every connection is refused for this long after the start, then the server works.
  uint32_t dwRefuseSeconds = 0;
  // For "drop", "truncate", "store4xx" and "full": bytes of a transfer the server takes before
  // the fault.
  uint32_t dwDropAfter = 32768;
  // For "slow": bytes a second that the server reads of a transfer.
  uint32_t dwSlowRate = 65536;
};

struct FtpStats {
  bool bValid = false;
  int nConnections = 0;
  int nRefused = 0;
  int nLogins = 0;
  int nStores = 0;
  int nStored = 0;
  int nRenames = 0;
  int nFailed = 0;  // commands the flaky fault answered with an error
  int nDeletes = 0;  // files removed by DELE
};

class FtpServer {
 public:
  FtpServer();
  explicit FtpServer(const FtpServerOptions& options);
  // Stops the server.
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  bool Running() const { return m_nPort != 0 && m_control >= 0; }
  uint16_t Port() const { return m_nPort; }
  // The account the server serves (the test account; anonymous for vsftpd).
  const char* User() const { return m_bVsftpd ? kVsftpdUser : kFtpUser; }
  // The directory the account stores into, in the system's own form.
  const std::string& Root() const { return m_strRoot; }
  // Names of the files on the server, sorted.
  std::vector<std::string> Files() const;
  std::string FileBytes(const std::string& strName) const;
  // Puts a file on the server directly, as an earlier upload would have left it.
  void PlantFile(const std::string& strName, const std::string& strBytes) const;
  // Closes the control connection, which ends the server and every connection it holds.
  void Stop();
  // Changes the fault while the server runs.
  bool SetFault(const std::string& strFault);
  FtpStats Stats();
  // Polls the server's files until pred holds or dwTimeoutMs passed; true when it held.
  bool WaitForFiles(const std::function<bool(const std::vector<std::string>&)>& pred,
                    uint32_t dwTimeoutMs) const;

 private:
  std::string Command(const std::string& strLine);

  TempDir m_dir;
  std::string m_strRoot;
  uint16_t m_nPort = 0;
  intptr_t m_control = -1;  // socket of the control connection
  int m_nPid = 0;           // POSIX: the server's process id
  bool m_bVsftpd = false;
};

// Whether the platform's FTP client can abandon a data transfer that the server stopped reading.
// Wine's WinInet cannot: such a call ends only when the server goes away.
bool StalledTransfersCanBeAbandoned();

// Polls cond every 20 ms until it holds or dwTimeoutMs passed; true when it held.
bool WaitUntil(const std::function<bool()>& cond, uint32_t dwTimeoutMs);

}  // namespace velm::test
