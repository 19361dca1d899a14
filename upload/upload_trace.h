// The cause of a failed upload, in a trace line of its own after the step's failure line, so
// that an operator can tell a server that is down from a refused login or a full disk. The
// password never appears.
#pragma once

#include "platform/platform.h"

namespace velm {

enum class FtpStep { Connect, Store, Rename };

// The cause of a store that the client reported complete while the server holds a file of
// another size (ERROR_HANDLE_EOF). A stored file the server does not hold is kErrFileNotFound.
constexpr WinError ERR_STORED_SIZE_DIFFERS = 38;

// dwErr is the error the platform gave for the failed step (its LastError right after it).
void TraceUploadFailure(FtpStep step, WinError dwErr);

}  // namespace velm
