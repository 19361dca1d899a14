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
constexpr WinError ERR_SERVER_REPLY = 12003;  // the server answered with a refusal
constexpr WinError ERR_NAME_NOT_RESOLVED = 12007;
constexpr WinError ERR_INCORRECT_USER_NAME = 12013;
constexpr WinError ERR_INCORRECT_PASSWORD = 12014;
constexpr WinError ERR_LOGIN_FAILURE = 12015;
constexpr WinError ERR_CANCELLED = 12017;
constexpr WinError ERR_CANNOT_CONNECT = 12029;
constexpr WinError ERR_CONNECTION_ABORTED = 12030;
constexpr WinError ERR_CONNECTION_RESET = 12031;

std::string Cause(FtpStep step, WinError dwErr) {
  const CUploadSettings& settings = g_UploadSettings;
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
      if (dwErr == kErrFileNotFound) return "the server does not hold the stored file";
      return dwErr == ERR_SERVER_REPLY ? "the server refused the store" : "the store failed";
    case FtpStep::Rename:
      if (dwErr == kErrAlreadyExists) return "the server holds a file of the final name already";
      return dwErr == ERR_SERVER_REPLY ? "the server refused the rename" : "the rename failed";
  }
  return "unknown";
}

}  // namespace

void TraceUploadFailure(FtpStep step, WinError dwErr) {
  try {
    // A failure line of its own: the trace adds the line end.
    WriteDebug(0, "FTP upload failed: %s (error %lu)", Cause(step, dwErr).c_str(),
               static_cast<unsigned long>(dwErr));
  } catch (...) {
    // Only the trace line is lost.
  }
}

}  // namespace velm
