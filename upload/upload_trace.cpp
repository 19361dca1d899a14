// The cause of a failed upload as a trace line.
#include "upload/upload_trace.h"

#include <string>

#include "base/module_state.h"
#include "base/trace.h"
#include "upload/settings.h"

namespace velm {

namespace {

// The internet client's error numbers (WinInet's; the POSIX backend gives the same).
constexpr WinError ERR_TIMEOUT = 12002;
constexpr WinError ERR_NAME_NOT_RESOLVED = 12007;
constexpr WinError ERR_INCORRECT_USER_NAME = 12013;
constexpr WinError ERR_INCORRECT_PASSWORD = 12014;
constexpr WinError ERR_LOGIN_FAILURE = 12015;
constexpr WinError ERR_CANNOT_CONNECT = 12029;
constexpr WinError ERR_CONNECTION_ABORTED = 12030;
constexpr WinError ERR_CONNECTION_RESET = 12031;

// The server's reply as it may stand in a trace line: printable ASCII only, and not too long.
std::string ReplyText(const std::string& strReply) {
  constexpr size_t MAX_REPLY_CHARS = 200;
  std::string strOut = strReply.substr(0, MAX_REPLY_CHARS);
  for (char& c : strOut) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return strOut;
}

// The reply's code, 0 when it does not begin with one.
int ReplyCode(const std::string& strReply) {
  if (strReply.size() < 3) return 0;
  int nCode = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (strReply[i] < '0' || strReply[i] > '9') return 0;
    nCode = nCode * 10 + (strReply[i] - '0');
  }
  return nCode;
}

// A store that the server began and then could not keep: it is busy, out of space, or the
// account's allocation is used up.
bool StoreNotKept(int nCode) {
  return nCode == 450 || nCode == 451 || nCode == 452 || nCode == 552 || nCode == 553;
}

// "the server refused the store" and, when it gave one, ": " and its reply.
std::string Refused(const char* pszWhat, const std::string& strReply) {
  std::string strCause = std::string("the server refused the ") + pszWhat;
  if (!strReply.empty()) strCause += ": " + ReplyText(strReply);
  return strCause;
}

std::string Cause(FtpStep step, WinError dwErr, const std::string& strReply) {
  const CUploadValues& settings = UploadSettings().Values();
  if (step == FtpStep::Connect && !settings.bHaveAccount) {
    return "no FTP account is set (FtpUser and FtpPassword)";
  }
  switch (dwErr) {
    case ERR_TIMEOUT:
      return "the server did not answer in time";
    case ERR_NAME_NOT_RESOLVED:
      return std::string("the server name ") + g_ServerIP + " could not be resolved";
    case ERR_CANNOT_CONNECT:
      return std::string("the server ") + g_ServerIP + " refused the connection to port " +
             std::to_string(settings.nFtpPort);
    case ERR_CANCELLED:
      return "the upload was abandoned: the module is stopping";
    case ERR_CONNECTION_ABORTED:
    case ERR_CONNECTION_RESET:
      return "the connection was lost";
    default:
      break;
  }
  switch (step) {
    case FtpStep::Connect:
      if (dwErr == ERR_SERVER_REPLY || dwErr == ERR_INCORRECT_USER_NAME ||
          dwErr == ERR_INCORRECT_PASSWORD || dwErr == ERR_LOGIN_FAILURE) {
        return "the server refused the login as " + settings.strFtpUser;
      }
      return "the connection failed";
    case FtpStep::Store:
      if (dwErr == ERR_STORED_SIZE_DIFFERS) return "the server holds another size than was sent";
      if (dwErr != ERR_SERVER_REPLY) return "the store failed";
      if (StoreNotKept(ReplyCode(strReply))) {
        return "the server could not keep the stored file: " + ReplyText(strReply);
      }
      return Refused("store", strReply);
    case FtpStep::Rename:
      if (dwErr == kErrAlreadyExists) return "the server holds a file of the final name already";
      return dwErr == ERR_SERVER_REPLY ? Refused("rename", strReply) : "the rename failed";
  }
  return "unknown";
}

}  // namespace

void TraceUploadFailure(FtpStep step, WinError dwErr, const std::string& strReply) {
  try {
    // A failure line of its own: the trace adds the line end.
    WriteDebug(0, "FTP upload failed: %s (error %lu)", Cause(step, dwErr, strReply).c_str(),
               static_cast<unsigned long>(dwErr));
  } catch (...) {
    // Only the trace line is lost.
  }
}

void TraceStoredFileLeft(const char* pszRemoteName, WinError dwErr, const std::string& strReply) {
  try {
    std::string strCause;
    switch (dwErr) {
      case ERR_SERVER_REPLY:
        strCause = Refused("delete", strReply);
        break;
      case ERR_CANCELLED:
        strCause = "the module is stopping";
        break;
      default:
        strCause = "the server could not be asked";
        break;
    }
    WriteDebug(0, "FTP temporary file not deleted: %s: %s (error %lu)", pszRemoteName,
               strCause.c_str(), static_cast<unsigned long>(dwErr));
  } catch (...) {
    // Only the trace line is lost.
  }
}

}  // namespace velm
