// The cause of a failed upload, in a trace line of its own after the step's failure line, so
// that an operator can tell a server that is down from a refused login or a full disk. The
// password never appears.
#pragma once

#include <string>

#include "platform/platform.h"

namespace velm {

enum class FtpStep { Connect, Store, Rename };

// The cause of a store that the client reported complete while the server holds a file of
// another size (ERROR_HANDLE_EOF).
constexpr WinError ERR_STORED_SIZE_DIFFERS = 38;
// The internet client's errors for a refusal in the server's reply and for a stop request.
constexpr WinError ERR_SERVER_REPLY = 12003;
constexpr WinError ERR_CANCELLED = 12017;

// dwErr is the error the platform gave for the failed step (the Status of its call);
// strReply the server's reply to it (FtpConnection::LastReply), shown where the server refused.
void TraceUploadFailure(FtpStep step, WinError dwErr, const std::string& strReply = std::string());

// The temporary file of a failed store that could not be deleted from the server.
void TraceStoredFileLeft(const char* pszRemoteName, WinError dwErr, const std::string& strReply);

}  // namespace velm
