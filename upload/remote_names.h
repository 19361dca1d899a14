// The remote names of one upload attempt, and the claim that keeps two attempts of this process
// from ever using the same names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace velm {

constexpr size_t REMOTE_NAME_SIZE = 4200;

// The names carry the time only to the second and no year, and send-file threads start 50 ms
// apart: without a claim, two attempts in one second would store over and rename each other's
// file. Returns the first second at or after oNow that no attempt of this process has taken in
// the last hours, and takes it. Under a burst of uploads the names run a few seconds ahead of the
// clock, so no attempt waits. The latest second taken is also kept in the registry, so that the
// module loaded again in the same process carries on after its predecessor's claims.
LocalTime ClaimRemoteSecond(const LocalTime& oNow);

// "09-03-14-05-07-12.log" and "data09-03-14-05-07-12.log" for terminal 12 at 14:05:07 on
// 3 September. Each buffer holds REMOTE_NAME_SIZE bytes.
void FormatRemoteNames(const LocalTime& oT, int32_t nTerminalID, char* pszNewName,
                       char* pszLastName);

// Forgets every claim held in memory, as an unload does (tests only).
void ResetRemoteNameClaimsForTest();

}  // namespace velm
