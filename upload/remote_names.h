// The remote names of one upload attempt, the claims that keep every attempt on this machine
// from using the names of another, and the notes that tell a later attempt which files are on
// the server already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/install_layout.h"
#include "platform/platform.h"

namespace velm {

constexpr size_t REMOTE_NAME_SIZE = 4200;

// The names carry the time only to the second and no year, and a backlog of uploads runs them
// ahead of the clock. A server that cannot tell which names it holds would have a name handed out
// twice replaced by the second upload; so the highest second ever claimed on this machine is kept
// in the claim file, and every claim, by any thread or process of the module, takes it under the
// claim lock and moves it on. The claim is oNow, or the second after the highest claim when that
// is not earlier: names never go back, whatever the clock does (a restart during a backlog, a
// clock set back), and run ahead of the clock until it catches up. false (and *pErr) when the
// claim file cannot be locked, read or written: no name is claimed then.
bool ClaimRemoteSecond(const LocalTime& oNow, LocalTime* pClaimed, WinError* pErr);

// The note that the local file pszPath, of nSize bytes, is about to be given the final name
// pszLastName on the server; it replaces an older note of that file. Kept beside the claims
// until the local file is deleted, so that an attempt after a crash between the rename and the
// deletion can tell that the file is on the server already. Notes of local files that are gone
// are dropped whenever the claim file is written.
bool NoteRemoteName(const char* pszPath, const char* pszLastName, uint64_t nSize);
// The note of pszPath, if any.
bool FindRemoteNameNote(const char* pszPath, std::string* pstrLastName, uint64_t* pnSize);
// Drops the note of pszPath once the local file is gone (or the rename was refused).
void ClearRemoteNameNote(const char* pszPath);

// "09-03-14-05-07-12.log" and "data09-03-14-05-07-12.log" for terminal 12 at 14:05:07 on
// 3 September. Each buffer holds REMOTE_NAME_SIZE bytes.
void FormatRemoteNames(const LocalTime& oT, int32_t nTerminalID, char* pszNewName,
                       char* pszLastName);

}  // namespace velm
