// Remote names of an attempt, and the claim file that every process of the module on this
// machine shares.
#include "upload/remote_names.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/module_state.h"
#include "base/trace.h"
#include "platform/lock.h"
#include "store/bounded_retry.h"
#include "store/record_writer.h"

namespace velm {

namespace {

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

// A local file that is about to be, or has been, given a final name on the server.
struct CNote {
  std::string strLastName;
  uint64_t nSize = 0;
  std::string strPath;
};

// The claim file: the highest second claimed, "YYYY-MM-DD hh:mm:ss", then one line per note,
// "<final name>\t<size>\t<local path>", each ended by CR LF.
struct CClaims {
  bool bClaimed = false;
  int64_t nLast = 0;
  std::vector<CNote> notes;
};

// Larger than any claim file the module writes: a few notes at most.
constexpr size_t MAX_CLAIM_FILE_BYTES = 1 << 20;

bool ReadAll(const char* pszPath, std::string* pText, WinError* pErr) {
  pText->clear();
  Result<std::unique_ptr<File>> opened =
      Sys().OpenFile(pszPath, FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting);
  *pErr = opened.Error();
  if (opened.Failed()) return *pErr == kErrFileNotFound;  // no claim yet
  const std::unique_ptr<File> pFile = opened.Take();
  char buffer[4096];
  for (;;) {
    const Result<size_t> read = pFile->Read(buffer, sizeof buffer);
    if (read.Failed()) {
      *pErr = read.Error();
      return false;
    }
    const size_t nRead = read.Value();
    if (nRead == 0) return true;
    if (pText->size() + nRead > MAX_CLAIM_FILE_BYTES) {
      *pErr = kErrInvalidParameter;
      return false;
    }
    pText->append(buffer, nRead);
  }
}

bool Parse(const std::string& strText, CClaims* pClaims) {
  *pClaims = CClaims();
  if (strText.empty()) return true;
  size_t nPos = 0;
  bool bFirst = true;
  while (nPos < strText.size()) {
    size_t nEnd = strText.find("\r\n", nPos);
    if (nEnd == std::string::npos) return false;  // not written by the module
    const std::string strLine = strText.substr(nPos, nEnd - nPos);
    nPos = nEnd + 2;
    if (bFirst) {
      bFirst = false;
      LocalTime t{};
      char cEnd = 0;
      if (sscanf(strLine.c_str(), "%d-%d-%d %d:%d:%d%c", &t.nYear, &t.nMonth, &t.nDay, &t.nHour,
                 &t.nMinute, &t.nSecond, &cEnd) != 6 ||
          t.nMonth < 1 || t.nMonth > 12 || t.nDay < 1 || t.nDay > 31) {
        return false;
      }
      pClaims->bClaimed = true;
      pClaims->nLast = SecondsOf(t);
      continue;
    }
    const size_t nTab1 = strLine.find('\t');
    const size_t nTab2 = nTab1 == std::string::npos ? nTab1 : strLine.find('\t', nTab1 + 1);
    if (nTab2 == std::string::npos) return false;
    CNote note;
    note.strLastName = strLine.substr(0, nTab1);
    const std::string strSize = strLine.substr(nTab1 + 1, nTab2 - nTab1 - 1);
    if (strSize.empty() || strSize.size() > 19 ||
        strSize.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    note.nSize = std::stoull(strSize);
    note.strPath = strLine.substr(nTab2 + 1);
    pClaims->notes.push_back(std::move(note));
  }
  return true;
}

std::string Format(const CClaims& claims) {
  std::string strText;
  if (!claims.bClaimed) return strText;
  const LocalTime t = TimeOf(claims.nLast);
  char szLine[64];
  snprintf(szLine, sizeof szLine, "%04d-%02d-%02d %02d:%02d:%02d\r\n", t.nYear, t.nMonth, t.nDay,
           t.nHour, t.nMinute, t.nSecond);
  strText = szLine;
  for (const CNote& note : claims.notes) {
    strText += note.strLastName + "\t" + std::to_string(note.nSize) + "\t" + note.strPath + "\r\n";
  }
  return strText;
}

// The new contents go to a file of their own, which then takes the claim file's place in one
// step: a process killed on the way leaves the old claims whole.
bool WriteAll(const char* pszPath, const std::string& strText, WinError* pErr) {
  char szNew[PATH_BUFFER_SIZE] = {};
  if (!FormatLogDirFile(szNew, sizeof szNew, g_LogDir, REMOTE_NAMES_NEW_FILE)) {
    *pErr = kErrInvalidParameter;
    return false;
  }
  // A file left by a process killed on the way is written over anyway.
  static_cast<void>(Sys().DeleteFile(szNew));
  Result<std::unique_ptr<File>> opened =
      Sys().OpenFile(szNew, FileAccess::Write, FileShare::None, FileDisposition::OpenAlways);
  *pErr = opened.Error();
  if (opened.Failed()) return false;
  std::unique_ptr<File> pFile = opened.Take();
  Status written = pFile->Truncate(0);
  if (written.Ok()) written = pFile->Write(strText.data(), strText.size());
  if (written.Ok()) written = pFile->Close();
  if (written.Failed()) {
    *pErr = written.Error();
    return false;
  }
  pFile.reset();
  const Status moved = Sys().MoveFile(szNew, pszPath, true);
  *pErr = moved.Error();
  return moved.Ok();
}

// The claim file of the log directory, for every thread of this process.
class CClaimFile {
 public:
  // Runs change on the claims under the claim lock, and writes them back when it returns true.
  // Notes of local files that are gone are dropped on the way.
  template <typename Change>
  bool Update(Change change, WinError* pErr);

 private:
  // Threads of this process take turns here before the file lock, which a second holder in the
  // same process would meet as held.
  CCriticalSection m_turns;
};

CClaimFile& ClaimFile() {
  static CClaimFile s_file;
  return s_file;
}

template <typename Change>
bool CClaimFile::Update(Change change, WinError* pErr) {
  WinError dwErr = kErrInvalidParameter;
  if (!pErr) pErr = &dwErr;
  char szPath[PATH_BUFFER_SIZE] = {};
  char szLock[PATH_BUFFER_SIZE] = {};
  if (!FormatLogDirFile(szPath, sizeof szPath, g_LogDir, REMOTE_NAMES_FILE) ||
      !FormatLogDirFile(szLock, sizeof szLock, g_LogDir, REMOTE_NAMES_LOCK_FILE)) {
    *pErr = kErrInvalidParameter;
    return false;
  }
  CSingleLock guard(m_turns);
  // Another process holds the lock for one read and one write of a small file.
  std::unique_ptr<FileLock> pLock;
  CBoundedRetry wait;
  do {
    Result<std::unique_ptr<FileLock>> taken = Sys().TakeFileLock(szLock);
    *pErr = taken.Error();
    pLock = taken.Take();
  } while (!pLock && *pErr == kErrLockViolation && wait.Next());
  if (!pLock) return false;

  std::string strText;
  if (!ReadAll(szPath, &strText, pErr)) return false;
  CClaims claims;
  if (!Parse(strText, &claims)) {
    // Not the module's: the claims start again from what the server and the clock tell.
    WriteDebug(0, "Remote name claims %s unreadable, started anew %s %d", szPath, __FILE__,
               __LINE__);
    claims = CClaims();
  }
  if (!change(claims)) return true;
  std::vector<CNote> kept;
  for (CNote& note : claims.notes) {
    uint64_t nSize = 0;
    bool bDirectory = false;
    if (Sys().GetFileStatus(note.strPath.c_str(), &nSize, &bDirectory).Ok()) {
      kept.push_back(std::move(note));
    }
  }
  claims.notes = std::move(kept);
  return WriteAll(szPath, Format(claims), pErr);
}

// A text that fits in one field of a note line.
bool FitsANote(const char* psz) { return psz && *psz && !strpbrk(psz, "\t\r\n"); }

}  // namespace

bool ClaimRemoteSecond(const LocalTime& oNow, LocalTime* pClaimed, WinError* pErr) {
  const int64_t nNow = SecondsOf(oNow);
  int64_t nClaimed = nNow;
  const bool bOk = ClaimFile().Update(
      [&](CClaims& claims) {
        if (claims.bClaimed && claims.nLast >= nClaimed) nClaimed = claims.nLast + 1;
        claims.bClaimed = true;
        claims.nLast = nClaimed;
        return true;
      },
      pErr);
  if (!bOk) return false;
  *pClaimed = nClaimed == nNow ? oNow : TimeOf(nClaimed);
  return true;
}

bool NoteRemoteName(const char* pszPath, const char* pszLastName, uint64_t nSize) {
  if (!FitsANote(pszPath) || !FitsANote(pszLastName)) return false;
  return ClaimFile().Update(
      [&](CClaims& claims) {
        std::erase_if(claims.notes, [&](const CNote& note) { return note.strPath == pszPath; });
        claims.notes.push_back(CNote{pszLastName, nSize, pszPath});
        return true;
      },
      nullptr);
}

bool FindRemoteNameNote(const char* pszPath, std::string* pstrLastName, uint64_t* pnSize) {
  bool bFound = false;
  ClaimFile().Update(
      [&](CClaims& claims) {
        for (const CNote& note : claims.notes) {
          if (note.strPath != pszPath) continue;
          *pstrLastName = note.strLastName;
          *pnSize = note.nSize;
          bFound = true;
        }
        return false;
      },
      nullptr);
  return bFound;
}

void ClearRemoteNameNote(const char* pszPath) {
  ClaimFile().Update(
      [&](CClaims& claims) {
        return std::erase_if(claims.notes,
                             [&](const CNote& note) { return note.strPath == pszPath; }) != 0;
      },
      nullptr);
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

}  // namespace velm
