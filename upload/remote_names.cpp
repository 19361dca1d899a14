// Remote names of an attempt, and the process-wide record of the seconds already taken.
#include "upload/remote_names.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/lock.h"

namespace velm {

namespace {

// A claim outlives its attempt by this much: on a server that cannot tell which names it holds,
// a clock set back (by the end of summer time, for example) does not hand this process's names
// out again.
constexpr auto CLAIM_LIFETIME = std::chrono::hours(3);

// Days since 1970-01-01 of a civil date, proleptic Gregorian (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* pYear, int* pMonth, int* pDay) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *pYear = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  *pMonth = static_cast<int>(m);
  *pDay = static_cast<int>(d);
}

int64_t SecondsOf(const LocalTime& t) {
  return DaysFromCivil(t.nYear, static_cast<unsigned>(t.nMonth), static_cast<unsigned>(t.nDay)) *
             86400 +
         t.nHour * 3600 + t.nMinute * 60 + t.nSecond;
}

LocalTime TimeOf(int64_t nSeconds) {
  int64_t nDays = nSeconds / 86400;
  int64_t nRest = nSeconds % 86400;
  if (nRest < 0) {
    nRest += 86400;
    --nDays;
  }
  LocalTime t{};
  CivilFromDays(nDays, &t.nYear, &t.nMonth, &t.nDay);
  t.nHour = static_cast<int>(nRest / 3600);
  t.nMinute = static_cast<int>(nRest / 60 % 60);
  t.nSecond = static_cast<int>(nRest % 60);
  return t;
}

CCriticalSection g_ClaimMutex;
// Second of the names -> when it was claimed, by the monotonic clock: no change of the system's
// clock makes a claim end early or live on.
std::map<int64_t, std::chrono::steady_clock::time_point> g_Claims;

}  // namespace

LocalTime ClaimRemoteSecond(const LocalTime& oFrom) {
  const auto now = std::chrono::steady_clock::now();
  CSingleLock guard(g_ClaimMutex);
  for (auto it = g_Claims.begin(); it != g_Claims.end();) {
    it = now - it->second > CLAIM_LIFETIME ? g_Claims.erase(it) : std::next(it);
  }
  const int64_t nFrom = SecondsOf(oFrom);
  int64_t nSecond = nFrom;
  while (g_Claims.count(nSecond) != 0) ++nSecond;
  g_Claims.emplace(nSecond, now);
  return nSecond == nFrom ? oFrom : TimeOf(nSecond);
}

void FormatRemoteNames(const LocalTime& oT, int32_t nTerminalID, char* pszNewName,
                       char* pszLastName) {
  memset(pszNewName, 0, REMOTE_NAME_SIZE);
  snprintf(pszNewName, REMOTE_NAME_SIZE, "%02d-%02d-%02d-%02d-%02d-%02d.log", oT.nMonth, oT.nDay,
           oT.nHour, oT.nMinute, oT.nSecond, static_cast<int>(nTerminalID));
  memset(pszLastName, 0, REMOTE_NAME_SIZE);
  snprintf(pszLastName, REMOTE_NAME_SIZE, "%s%02d-%02d-%02d-%02d-%02d-%02d.log", "data", oT.nMonth,
           oT.nDay, oT.nHour, oT.nMinute, oT.nSecond, static_cast<int>(nTerminalID));
}

void ResetRemoteNameClaimsForTest() {
  CSingleLock guard(g_ClaimMutex);
  g_Claims.clear();
}

}  // namespace velm
