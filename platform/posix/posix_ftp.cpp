// FTP for the POSIX backend over libcurl. One easy handle per connection, kept for every
// operation, so the login, the stores and the renames run on one control connection, as
// WinInet's FTP connection does. Passive mode and binary transfers (libcurl's defaults for
// ftp:// URLs). No operation can wait without bound: the connect time-out covers the TCP
// connection and the login, the FTP response time-out covers every later command, and a store
// that makes no progress for the idle time is abandoned. Nothing is ever logged, the password
// least of all: libcurl's verbose output goes to a callback that keeps only the last line the
// server sent (LastReply) and never looks at what the client sends.
//
// A store's progress is what the server has taken: the bytes handed to the data connection less
// those the system still holds unacknowledged in its send queue. Bytes handed to the socket are
// not progress, as the socket buffers can hold a whole file that a slow server needs minutes to
// read; so at the end of the file the store waits, under the same bound, until the server has
// taken every byte, and only then ends the data connection and waits for the server's final
// reply, which the server sends once it has read the data still in its own receive buffer.
#include <curl/curl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace velm::posix {

namespace {

// WinInet's numbers, so that the module's traces read as on Windows.
constexpr WinError kErrInternetTimeout = 12002;
constexpr WinError kErrInternetExtended = 12003;
constexpr WinError kErrInternetNameNotResolved = 12007;
constexpr WinError kErrInternetIncorrectPassword = 12014;
constexpr WinError kErrInternetCancelled = 12017;
constexpr WinError kErrInternetCannotConnect = 12029;
constexpr WinError kErrInternetConnectionAborted = 12030;

WinError WinErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kErrSuccess;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrInternetTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kErrInternetNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrInternetCannotConnect;
    case CURLE_LOGIN_DENIED:
      return kErrInternetIncorrectPassword;
    case CURLE_ABORTED_BY_CALLBACK:
      return kErrInternetCancelled;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return kErrInternetConnectionAborted;
    case CURLE_OUT_OF_MEMORY:
      return kErrNotEnoughMemory;
    default:
      return kErrInternetExtended;
  }
}

// A host name or address that can stand in a URL as it is; anything else is refused rather
// than escaped, so no setting can redirect the URL.
bool ValidHost(const std::string& strHost) {
  if (strHost.empty() || strHost.size() > 253) return false;
  for (unsigned char c : strHost) {
    if (!isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']' && c != '_')
      return false;
  }
  return true;
}

// A remote name goes into an FTP command: it may not end the command early.
bool ValidRemoteName(const char* pszName) {
  return pszName && *pszName && !strpbrk(pszName, "\r\n") && pszName[0] != '/';
}

using Clock = std::chrono::steady_clock;

// How often the end of a store looks at what the server has taken.
constexpr int kDrainPollMs = 50;

// The state of the operations on one connection, shared with libcurl's callbacks.
struct Transfer {
  const std::atomic<bool>* pbCancel = nullptr;
  Clock::duration idle{};
  // Set for the time of a store.
  File* pSource = nullptr;
  bool bBegun = false;  // libcurl asked for data: the server answered STOR with 1xx
  // The error of a read of the local file that ended the store; kErrSuccess while none failed.
  WinError dwReadError = kErrSuccess;
  int fdData = -1;       // the store's data connection, while it is open
  uint64_t nHanded = 0;  // bytes the store gave libcurl
  uint64_t nTaken = 0;   // the most the server has been seen to have taken
  Clock::time_point lastProgress{};
  bool bStalled = false;  // the store was abandoned for want of progress
  bool bLost = false;     // the data connection failed while the store waited for the server
  std::string strLastReply;  // the last line of the server's last reply

  bool Cancelled() const { return pbCancel && pbCancel->load(); }

  // Notes what the server has taken of the nSent bytes written to the data connection; false
  // once the store has made no progress for the idle time.
  bool StillMoving(uint64_t nSent) {
    uint64_t nTakenNow = nTaken;
    int nQueued = 0;
    if (fdData >= 0 && ioctl(fdData, SIOCOUTQ, &nQueued) == 0 && nQueued >= 0) {
      const uint64_t nUnacked = static_cast<uint64_t>(nQueued);
      nTakenNow = nSent > nUnacked ? nSent - nUnacked : 0;
    }
    const Clock::time_point now = Clock::now();
    if (nTakenNow > nTaken) {
      nTaken = nTakenNow;
      lastProgress = now;
      return true;
    }
    if (now - lastProgress < idle) return true;
    bStalled = true;
    return false;
  }

  // At the end of the file: waits until the server has taken every byte handed over, while it
  // keeps taking them. false when it stopped, the connection failed or the module cancelled.
  bool Drain() {
    while (fdData >= 0) {
      int nQueued = 0;
      if (ioctl(fdData, SIOCOUTQ, &nQueued) != 0 || nQueued <= 0) return true;
      if (Cancelled() || !StillMoving(nHanded)) return false;
      pollfd pfd{fdData, 0, 0};
      if (poll(&pfd, 1, kDrainPollMs) > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        bLost = true;
        return false;
      }
    }
    return true;
  }
};

int ProgressCallback(void* pUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  if (pTransfer->Cancelled()) return 1;
  if (!pTransfer->pSource) return 0;
  return pTransfer->StillMoving(static_cast<uint64_t>(ulnow)) ? 0 : 1;
}

size_t ReadCallback(char* pBuffer, size_t nSize, size_t nItems, void* pUser) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  pTransfer->bBegun = true;
  if (pTransfer->Cancelled()) return CURL_READFUNC_ABORT;
  if (!pTransfer->pSource) {
    pTransfer->dwReadError = kErrInvalidHandle;
    return CURL_READFUNC_ABORT;
  }
  const Result<size_t> read = pTransfer->pSource->Read(pBuffer, nSize * nItems);
  if (read.Failed()) {
    pTransfer->dwReadError = read.Error();
    return CURL_READFUNC_ABORT;
  }
  const size_t nRead = read.Value();
  // libcurl asks for more only once it has sent what it had, so at the end of the file every
  // byte handed over is in the socket.
  if (nRead == 0 && !pTransfer->Drain()) return CURL_READFUNC_ABORT;
  pTransfer->nHanded += nRead;
  return nRead;
}

// The sockets libcurl opens during a store are its data connections.
int SocketOptionCallback(void* pUser, curl_socket_t fd, curlsocktype purpose) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  if (pTransfer && pTransfer->pSource && purpose == CURLSOCKTYPE_IPCXN) pTransfer->fdData = fd;
  return CURL_SOCKOPT_OK;
}

int CloseSocketCallback(void* pUser, curl_socket_t fd) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  if (pTransfer && pTransfer->fdData == fd) pTransfer->fdData = -1;
  return close(fd);
}

size_t DiscardCallback(char*, size_t nSize, size_t nItems, void*) { return nSize * nItems; }

// Of what libcurl reports, only the server's replies are read, and of each reply its last line
// (three digits and a blank), which ends it.
int DebugCallback(CURL*, curl_infotype type, char* pData, size_t n, void* pUser) {
  if (type != CURLINFO_HEADER_IN || !pUser) return 0;
  std::string_view line(pData, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto digit = [&](size_t i) { return isdigit(static_cast<unsigned char>(line[i])) != 0; };
  if (line.size() < 4 || !digit(0) || !digit(1) || !digit(2) || line[3] != ' ') return 0;
  try {
    static_cast<Transfer*>(pUser)->strLastReply.assign(line);
  } catch (...) {
    // Only the text of the reply is lost.
  }
  return 0;
}

class CurlFtpConnection final : public FtpConnection {
 public:
  CurlFtpConnection(CURL* pCurl, std::string strBaseUrl, const FtpSettings& settings)
      : m_pCurl(pCurl), m_strBaseUrl(std::move(strBaseUrl)) {
    m_transfer.pbCancel = settings.pbCancel;
    m_transfer.idle = std::chrono::milliseconds(settings.dwIdleTimeoutMs);
    curl_easy_setopt(m_pCurl, CURLOPT_XFERINFODATA, &m_transfer);
    curl_easy_setopt(m_pCurl, CURLOPT_READDATA, &m_transfer);
    curl_easy_setopt(m_pCurl, CURLOPT_SOCKOPTDATA, &m_transfer);
    curl_easy_setopt(m_pCurl, CURLOPT_CLOSESOCKETDATA, &m_transfer);
    curl_easy_setopt(m_pCurl, CURLOPT_DEBUGDATA, &m_transfer);
    curl_easy_setopt(m_pCurl, CURLOPT_VERBOSE, 1L);
  }
  ~CurlFtpConnection() override { Close(); }

  // Logs in: a request without a body for the login directory.
  Status Login() {
    curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strBaseUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    return Perform();
  }

  Status PutFile(const char* pszLocalPath, const char* pszRemoteName) override {
    m_transfer.bBegun = false;
    if (!m_pCurl || !ValidRemoteName(pszRemoteName)) return Status(kErrInvalidParameter);
    // Read as FtpPutFile does: others may read the file meanwhile, nobody may change it. Opened
    // through the platform, as the send-file thread's own checks open it: never through a link,
    // and only a regular file.
    Result<std::unique_ptr<File>> opened = Sys().OpenFile(
        pszLocalPath, FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting);
    if (opened.Failed()) return opened.GetStatus();
    std::unique_ptr<File> pSource = opened.Take();
    const Result<uint64_t> size = pSource->Size();
    if (size.Failed()) return size.GetStatus();
    const uint64_t nSize = size.Value();
    char* pszEscaped = curl_easy_escape(m_pCurl, pszRemoteName, 0);
    if (!pszEscaped) return Status(kErrNotEnoughMemory);
    std::string strUrl = m_strBaseUrl + pszEscaped;
    curl_free(pszEscaped);
    m_transfer.pSource = pSource.get();
    m_transfer.dwReadError = kErrSuccess;
    m_transfer.fdData = -1;
    m_transfer.nHanded = 0;
    m_transfer.nTaken = 0;
    m_transfer.lastProgress = Clock::now();
    m_transfer.bStalled = false;
    m_transfer.bLost = false;
    curl_easy_setopt(m_pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(m_pCurl, CURLOPT_UPLOAD, 1L);
    // No size given: libcurl then reads the file to its end, where the store waits for the
    // server to take it (ReadCallback); the size is checked afterwards.
    curl_easy_setopt(m_pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    const Status stored = Perform();
    WinError dwReadErr = m_transfer.dwReadError;
    if (m_transfer.bStalled) dwReadErr = kErrInternetTimeout;
    if (m_transfer.bLost) dwReadErr = kErrInternetConnectionAborted;
    curl_easy_setopt(m_pCurl, CURLOPT_UPLOAD, 0L);
    m_transfer.pSource = nullptr;
    m_transfer.fdData = -1;
    // A server that could not keep the file (a full disk: "451 Failure writing to local file")
    // answers the store with a refusal once the data connection has ended, which libcurl
    // reports as a partial file. It is the server's refusal, not a lost connection.
    long nReply = 0;
    if (stored.Failed() && dwReadErr == kErrSuccess &&
        curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &nReply) == CURLE_OK && nReply >= 400) {
      return Status(kErrInternetExtended);
    }
    if (stored.Ok()) {
      curl_off_t nSent = 0;
      if (curl_easy_getinfo(m_pCurl, CURLINFO_SIZE_UPLOAD_T, &nSent) != CURLE_OK ||
          static_cast<uint64_t>(nSent) != nSize) {
        return Status(kErrInternetConnectionAborted);
      }
      return stored;
    }
    return dwReadErr != kErrSuccess ? Status(dwReadErr) : stored;
  }

  bool StoreBegun() override { return m_transfer.bBegun; }

  // Once sent, a rename is left to finish or fail by the response time-out: a stop request that
  // abandoned it after the server had renamed the file would have the file uploaded again. A
  // stop requested before it is sent still ends the attempt there.
  Status Rename(const char* pszFrom, const char* pszTo) override {
    if (!m_pCurl || !ValidRemoteName(pszFrom) || !ValidRemoteName(pszTo)) {
      return Status(kErrInvalidParameter);
    }
    if (m_transfer.pbCancel && m_transfer.pbCancel->load()) return Status(kErrInternetCancelled);
    std::string strFrom = std::string("RNFR ") + pszFrom;
    std::string strTo = std::string("RNTO ") + pszTo;
    curl_slist* pCommands = curl_slist_append(nullptr, strFrom.c_str());
    curl_slist* pBoth = pCommands ? curl_slist_append(pCommands, strTo.c_str()) : nullptr;
    if (!pBoth) {
      curl_slist_free_all(pCommands);
      return Status(kErrNotEnoughMemory);
    }
    curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strBaseUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_QUOTE, pBoth);
    const std::atomic<bool>* pbCancel = m_transfer.pbCancel;
    m_transfer.pbCancel = nullptr;
    const Status renamed = Perform();
    m_transfer.pbCancel = pbCancel;
    curl_easy_setopt(m_pCurl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(pBoth);
    return renamed;
  }

  Status DeleteRemoteFile(const char* pszName) override {
    if (!m_pCurl || !ValidRemoteName(pszName)) return Status(kErrInvalidParameter);
    const std::string strCommand = std::string("DELE ") + pszName;
    curl_slist* pCommand = curl_slist_append(nullptr, strCommand.c_str());
    if (!pCommand) return Status(kErrNotEnoughMemory);
    curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strBaseUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_QUOTE, pCommand);
    const Status deleted = Perform();
    curl_easy_setopt(m_pCurl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(pCommand);
    return deleted;
  }

  std::string LastReply() override { return m_transfer.strLastReply; }

  // A request without a body for the file: libcurl sends TYPE I when needed, then SIZE, and
  // answers 550 with CURLE_REMOTE_FILE_NOT_FOUND. A server without SIZE leaves the length -1.
  RemoteFileState GetRemoteFileSize(const char* pszName, uint64_t* pSize) override {
    if (!m_pCurl || !ValidRemoteName(pszName)) return RemoteFileState::Unknown;
    char* pszEscaped = curl_easy_escape(m_pCurl, pszName, 0);
    if (!pszEscaped) return RemoteFileState::Unknown;
    std::string strUrl = m_strBaseUrl + pszEscaped;
    curl_free(pszEscaped);
    curl_easy_setopt(m_pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    const CURLcode code = curl_easy_perform(m_pCurl);
    if (code == CURLE_REMOTE_FILE_NOT_FOUND) return RemoteFileState::Missing;
    curl_off_t nLength = -1;
    if (code != CURLE_OK ||
        curl_easy_getinfo(m_pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &nLength) != CURLE_OK ||
        nLength < 0) {
      return RemoteFileState::Unknown;
    }
    *pSize = static_cast<uint64_t>(nLength);
    return RemoteFileState::Present;
  }

  void Close() override {
    if (m_pCurl) {
      // Sends QUIT on the control connection, bounded by the response time-out.
      curl_easy_cleanup(m_pCurl);
      m_pCurl = nullptr;
    }
  }

 private:
  Status Perform() { return Status(WinErrorFromCurl(curl_easy_perform(m_pCurl))); }

  CURL* m_pCurl;
  std::string m_strBaseUrl;
  Transfer m_transfer;
};

class CurlInternetSession final : public InternetSession {
 public:
  Result<std::unique_ptr<FtpConnection>> FtpConnect(const FtpSettings& settings) override {
    // No account is no login: libcurl would otherwise log in anonymously.
    if (settings.strUser.empty() || !ValidHost(settings.strServer) || settings.nPort == 0) {
      return Status(settings.strUser.empty() ? kErrInternetIncorrectPassword
                                             : kErrInternetNameNotResolved);
    }
    CURL* pCurl = curl_easy_init();
    if (!pCurl) return Status(kErrNotEnoughMemory);
    std::string strHost = settings.strServer;
    if (strHost.find(':') != std::string::npos && strHost.front() != '[')
      strHost = "[" + strHost + "]";
    std::string strBaseUrl = "ftp://" + strHost + ":" + std::to_string(settings.nPort) + "/";
    long nIdleSeconds = static_cast<long>((settings.dwIdleTimeoutMs + 999) / 1000);
    if (nIdleSeconds < 1) nIdleSeconds = 1;
    long nConnectMs = static_cast<long>(settings.dwConnectTimeoutMs);
    if (nConnectMs < 1) nConnectMs = 1;

    curl_easy_setopt(pCurl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_USERNAME, settings.strUser.c_str());
    curl_easy_setopt(pCurl, CURLOPT_PASSWORD, settings.strPassword.c_str());
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, nConnectMs);
    curl_easy_setopt(pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, nIdleSeconds);
    curl_easy_setopt(pCurl, CURLOPT_ACCEPTTIMEOUT_MS, nConnectMs);
    curl_easy_setopt(pCurl, CURLOPT_TRANSFERTEXT, 0L);  // TYPE I
    curl_easy_setopt(pCurl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(pCurl, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(pCurl, CURLOPT_SOCKOPTFUNCTION, SocketOptionCallback);
    curl_easy_setopt(pCurl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, DiscardCallback);
    curl_easy_setopt(pCurl, CURLOPT_DEBUGFUNCTION, DebugCallback);
    curl_easy_setopt(pCurl, CURLOPT_DEBUGDATA, nullptr);

    std::unique_ptr<CurlFtpConnection> pConnection;
    try {
      pConnection = std::make_unique<CurlFtpConnection>(pCurl, strBaseUrl, settings);
    } catch (...) {
      curl_easy_cleanup(pCurl);
      return Status(kErrNotEnoughMemory);
    }
    // libcurl keeps its own copy of the password; ours is not needed any longer.
    const Status loggedIn = pConnection->Login();
    if (loggedIn.Failed()) return loggedIn;
    return std::unique_ptr<FtpConnection>(std::move(pConnection));
  }
};

}  // namespace

Result<std::unique_ptr<InternetSession>> PosixPlatform::OpenInternetSession() {
  if (LoadInternetClient(nullptr).Failed()) return Status(kErrInternetCannotConnect);
  try {
    return std::unique_ptr<InternetSession>(std::make_unique<CurlInternetSession>());
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
}

}  // namespace velm::posix
