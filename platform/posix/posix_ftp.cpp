// FTP for the POSIX backend over libcurl. One easy handle per connection, kept for every
// operation, so the login, the stores and the renames run on one control connection, as
// WinInet's FTP connection does. Passive mode and binary transfers (libcurl's defaults for
// ftp:// URLs). No operation can wait without bound: the connect time-out covers the TCP
// connection and the login, the FTP response time-out covers every later command, and a
// transfer that moves nothing for the idle time is abandoned. Nothing is ever logged, the
// password least of all.
#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <string>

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

struct Transfer {
  const std::atomic<bool>* pbCancel;
  File* pSource;
  bool bReadFailed;
};

int ProgressCallback(void* pUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  return pTransfer->pbCancel && pTransfer->pbCancel->load() ? 1 : 0;
}

size_t ReadCallback(char* pBuffer, size_t nSize, size_t nItems, void* pUser) {
  auto* pTransfer = static_cast<Transfer*>(pUser);
  if (pTransfer->pbCancel && pTransfer->pbCancel->load()) return CURL_READFUNC_ABORT;
  size_t nRead = 0;
  if (!pTransfer->pSource || !pTransfer->pSource->Read(pBuffer, nSize * nItems, &nRead)) {
    pTransfer->bReadFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return nRead;
}

size_t DiscardCallback(char*, size_t nSize, size_t nItems, void*) { return nSize * nItems; }

class CurlFtpConnection final : public FtpConnection {
 public:
  CurlFtpConnection(CURL* pCurl, std::string strBaseUrl, const std::atomic<bool>* pbCancel)
      : m_pCurl(pCurl), m_strBaseUrl(std::move(strBaseUrl)), m_transfer{pbCancel, nullptr, false} {
    curl_easy_setopt(m_pCurl, CURLOPT_XFERINFODATA, &m_transfer);
    curl_easy_setopt(m_pCurl, CURLOPT_READDATA, &m_transfer);
  }
  ~CurlFtpConnection() override { Close(); }

  // Logs in: a request without a body for the login directory.
  bool Login() {
    curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strBaseUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    return Perform();
  }

  bool PutFile(const char* pszLocalPath, const char* pszRemoteName) override {
    if (!m_pCurl || !ValidRemoteName(pszRemoteName)) {
      SetLastWinError(kErrInvalidParameter);
      return false;
    }
    WinError dwErr = kErrSuccess;
    // Read as FtpPutFile does: others may read the file meanwhile, nobody may change it.
    std::unique_ptr<File> pSource = NativePlatform().OpenFile(
        pszLocalPath, FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting, &dwErr);
    uint64_t nSize = 0;
    if (!pSource || !pSource->Size(&nSize)) {
      SetLastWinError(pSource ? NativePlatform().LastError() : dwErr);
      return false;
    }
    char* pszEscaped = curl_easy_escape(m_pCurl, pszRemoteName, 0);
    if (!pszEscaped) {
      SetLastWinError(kErrNotEnoughMemory);
      return false;
    }
    std::string strUrl = m_strBaseUrl + pszEscaped;
    curl_free(pszEscaped);
    m_transfer.pSource = pSource.get();
    m_transfer.bReadFailed = false;
    curl_easy_setopt(m_pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(m_pCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(nSize));
    bool bOk = Perform();
    WinError dwReadErr = m_transfer.bReadFailed ? NativePlatform().LastError() : kErrSuccess;
    curl_easy_setopt(m_pCurl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(m_pCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    m_transfer.pSource = nullptr;
    if (bOk) {
      curl_off_t nSent = 0;
      if (curl_easy_getinfo(m_pCurl, CURLINFO_SIZE_UPLOAD_T, &nSent) != CURLE_OK ||
          static_cast<uint64_t>(nSent) != nSize) {
        SetLastWinError(kErrInternetConnectionAborted);
        return false;
      }
    } else if (dwReadErr != kErrSuccess) {
      SetLastWinError(dwReadErr);
    }
    return bOk;
  }

  // Once sent, a rename is left to finish or fail by the response time-out: a stop request that
  // abandoned it after the server had renamed the file would have the file uploaded again. A
  // stop requested before it is sent still ends the attempt there.
  bool Rename(const char* pszFrom, const char* pszTo) override {
    if (!m_pCurl || !ValidRemoteName(pszFrom) || !ValidRemoteName(pszTo)) {
      SetLastWinError(kErrInvalidParameter);
      return false;
    }
    if (m_transfer.pbCancel && m_transfer.pbCancel->load()) {
      SetLastWinError(kErrInternetCancelled);
      return false;
    }
    std::string strFrom = std::string("RNFR ") + pszFrom;
    std::string strTo = std::string("RNTO ") + pszTo;
    curl_slist* pCommands = curl_slist_append(nullptr, strFrom.c_str());
    curl_slist* pBoth = pCommands ? curl_slist_append(pCommands, strTo.c_str()) : nullptr;
    if (!pBoth) {
      curl_slist_free_all(pCommands);
      SetLastWinError(kErrNotEnoughMemory);
      return false;
    }
    curl_easy_setopt(m_pCurl, CURLOPT_URL, m_strBaseUrl.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_QUOTE, pBoth);
    const std::atomic<bool>* pbCancel = m_transfer.pbCancel;
    m_transfer.pbCancel = nullptr;
    bool bOk = Perform();
    m_transfer.pbCancel = pbCancel;
    curl_easy_setopt(m_pCurl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(pBoth);
    return bOk;
  }

  void Close() override {
    if (m_pCurl) {
      // Sends QUIT on the control connection, bounded by the response time-out.
      curl_easy_cleanup(m_pCurl);
      m_pCurl = nullptr;
    }
  }

 private:
  bool Perform() {
    CURLcode code = curl_easy_perform(m_pCurl);
    SetLastWinError(WinErrorFromCurl(code));
    return code == CURLE_OK;
  }

  CURL* m_pCurl;
  std::string m_strBaseUrl;
  Transfer m_transfer;
};

class CurlInternetSession final : public InternetSession {
 public:
  std::unique_ptr<FtpConnection> FtpConnect(const FtpSettings& settings) override {
    // No account is no login: libcurl would otherwise log in anonymously.
    if (settings.strUser.empty() || !ValidHost(settings.strServer) || settings.nPort == 0) {
      SetLastWinError(settings.strUser.empty() ? kErrInternetIncorrectPassword
                                               : kErrInternetNameNotResolved);
      return nullptr;
    }
    CURL* pCurl = curl_easy_init();
    if (!pCurl) {
      SetLastWinError(kErrNotEnoughMemory);
      return nullptr;
    }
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
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, nIdleSeconds);
    curl_easy_setopt(pCurl, CURLOPT_ACCEPTTIMEOUT_MS, nConnectMs);
    curl_easy_setopt(pCurl, CURLOPT_TRANSFERTEXT, 0L);  // TYPE I
    curl_easy_setopt(pCurl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(pCurl, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, DiscardCallback);
    curl_easy_setopt(pCurl, CURLOPT_VERBOSE, 0L);

    std::unique_ptr<CurlFtpConnection> pConnection;
    try {
      pConnection = std::make_unique<CurlFtpConnection>(pCurl, strBaseUrl, settings.pbCancel);
    } catch (...) {
      curl_easy_cleanup(pCurl);
      SetLastWinError(kErrNotEnoughMemory);
      return nullptr;
    }
    // libcurl keeps its own copy of the password; ours is not needed any longer.
    if (!pConnection->Login()) return nullptr;
    return pConnection;
  }
};

}  // namespace

std::unique_ptr<InternetSession> PosixPlatform::OpenInternetSession() {
  if (!LoadInternetClient(nullptr)) {
    SetLastWinError(kErrInternetCannotConnect);
    return nullptr;
  }
  try {
    return std::make_unique<CurlInternetSession>();
  } catch (...) {
    SetLastWinError(kErrNotEnoughMemory);
    return nullptr;
  }
}

}  // namespace velm::posix
