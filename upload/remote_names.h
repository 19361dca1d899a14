// The remote names of one upload attempt, and the claims that keep two attempts of this process
// from using the same names at the same time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace velm {

constexpr size_t REMOTE_NAME_SIZE = 4200;

// The names carry the time only to the second and no year, and send-file threads start 50 ms
// apart: without a claim, two attempts in one second would store over and rename each other's
// file. Returns the first second at or after oFrom that this process has not claimed in the last
// hours, and claims it. Under a burst of uploads the names run a few seconds ahead of the clock,
// so no attempt waits. Which names the server already holds (from earlier processes, earlier
// loads, or before a clock was set back) only the server can tell: the send-file thread asks it,
// and claims the next second while the names of this one are taken.
LocalTime ClaimRemoteSecond(const LocalTime& oFrom);

// "09-03-14-05-07-12.log" and "data09-03-14-05-07-12.log" for terminal 12 at 14:05:07 on
// 3 September. Each buffer holds REMOTE_NAME_SIZE bytes.
void FormatRemoteNames(const LocalTime& oT, int32_t nTerminalID, char* pszNewName,
                       char* pszLastName);

// Forgets every claim held in memory, as an unload does (tests only).
void ResetRemoteNameClaimsForTest();

}  // namespace velm
