// The size check, the rotation of the audit log file into a numbered BlackBox file and the
// timed rotation of the timer thread.
#include "store/rotation.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/known_settings.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/registry.h"
#include "base/trace.h"
#include "platform/platform.h"
#include "store/blackbox_name.h"
#include "store/bounded_retry.h"
#include "store/record_writer.h"

namespace velm {

uint32_t g_LogCount = 0;

namespace {

// Renames without replacing. While another process has the audit log file open for a record the
// rename is refused; it is tried again within the same bound a record waits.
bool MoveAuditLog(const char* pszTo) {
  CBoundedRetry wait;
  for (;;) {
    const Status moved = Sys().MoveFile(g_AuditLogFile, pszTo, false);
    if (moved.Ok()) return true;
    if (!IsSharingError(moved.Error()) || !wait.Next()) return false;
  }
}

bool Exists(const char* pszPath) {
  uint64_t nSize = 0;
  bool bDirectory = false;
  return Sys().GetFileStatus(pszPath, &nSize, &bDirectory).Ok();
}

// The rotation lock, waited for as long as another process may keep the audit log file for a
// record. Without it the rotation goes on as it would alone: the record must not wait for ever on
// a process that hangs while it holds the lock, and a name that is taken is never replaced anyway.
std::unique_ptr<FileLock> LockRotation() {
  char szPath[PATH_BUFFER_SIZE] = {};
  WinError dwErr = kErrInvalidParameter;
  std::unique_ptr<FileLock> pLock;
  if (FormatLogDirFile(szPath, sizeof szPath, g_LogDir, ROTATION_LOCK_FILE)) {
    CBoundedRetry wait;
    do {
      Result<std::unique_ptr<FileLock>> taken = Sys().TakeFileLock(szPath);
      dwErr = taken.Error();
      pLock = taken.Take();
    } while (!pLock && dwErr == kErrLockViolation && wait.Next());
  }
  if (!pLock) {
    WriteDebug(0, "Rotation lock %s%s not taken (%u), rotating without it %s %d", g_LogDir,
               ROTATION_LOCK_FILE, static_cast<unsigned>(dwErr), __FILE__, __LINE__);
  }
  return pLock;
}

// Deletes the oldest pending BlackBox file to make room. Its records are lost, so the deletion is
// traced as a failure, with the file's size and the free space that decided it.
void DeleteOldestForSpace(uint64_t nAvailable) {
  const std::string strOldest = g_BlackBoxList.GetHead().strFile;
  uint64_t nSize = 0;
  bool bDirectory = false;
  // The size is for the trace only (0 when unknown); the deletion says whether the file is gone.
  static_cast<void>(Sys().GetFileStatus(strOldest.c_str(), &nSize, &bDirectory));
  static_cast<void>(Sys().SetFileAttributesNormal(strOldest.c_str()));
  const unsigned long long nFree = nAvailable;
  const unsigned long long nBytes = nSize;
  const Status deleted = Sys().DeleteFile(strOldest.c_str());
  if (deleted.Ok()) {
    RemoveOldestPendingFile();
    WriteDebug(0, "Low disk space: %llu bytes free in %s, deleted %s (%llu bytes) %s %d", nFree,
               g_LogDir, strOldest.c_str(), nBytes, __FILE__, __LINE__);
  } else {
    WriteDebug(0, "Low disk space: %llu bytes free in %s, %s (%llu bytes) not deleted (%u) %s %d",
               nFree, g_LogDir, strOldest.c_str(), nBytes, static_cast<unsigned>(deleted.Error()),
               __FILE__, __LINE__);
  }
}

}  // namespace

bool LogDiskFreeSpace(const char* pszLogDir, uint64_t* pBytesAvailable) {
  const Result<uint64_t> available = Sys().GetFreeSpace(pszLogDir);
  if (available.Failed()) return false;
  *pBytesAvailable = available.Value();
  return true;
}

void SizeCheck(int32_t nUid, int32_t nType) {
  if (++g_LogCount < SIZE_CHECK_INTERVAL) return;
  WriteDebug(1, "2...");
  g_LogCount = 0;
  const int64_t nLimit = AuditLogLimit(g_BlackBoxSize);
  uint64_t nSize = 0;
  bool bDirectory = false;
  if (Sys().GetFileStatus(g_AuditLogFile, &nSize, &bDirectory).Failed()) {
    WriteDebug(1, "Now No Log File...");
    return;
  }
  if (static_cast<int64_t>(nSize) > nLimit) {
    __LOG__STRUCT__ entry;
    entry.nUid = nUid;
    entry.nType = nType;
    RotateAuditLog(entry);
  }
}

void RotateAuditLog(__LOG__STRUCT__& entry) {
  // The file is moved or deleted with no handle of this process left on it.
  CloseKeptAuditLog();
  uint64_t nAvailable = 0;
  const bool bFreeKnown = LogDiskFreeSpace(g_LogDir, &nAvailable);

  CSingleLock listGuard(g_BlackBoxListLock);
  if (bFreeKnown && IsLowSpace(nAvailable) && !g_BlackBoxList.IsEmpty()) {
    DeleteOldestForSpace(nAvailable);
  }

  if (g_BlackBoxSize == 0) {
    // Best effort: a file that cannot be deleted now is met again by the next check.
    static_cast<void>(Sys().DeleteFile(g_AuditLogFile));
    return;
  }

  uint64_t nSize = 0;
  bool bDirectory = false;
  char szNew[PATH_BUFFER_SIZE] = {};
  {
    const std::unique_ptr<FileLock> pRotationLock = LockRotation();
    // Another process may have rotated the file since this one decided to: then there is
    // nothing to move, and no number is used up for it.
    if (Sys().GetFileStatus(g_AuditLogFile, &nSize, &bDirectory).Failed() || nSize == 0) return;

    CRegistry reg;
    if (!reg.OpenKey(kHKeyLocalMachine, SETTING_KEY)) return;
    uint32_t n = 0;
    if (!ReadSettingNumber(reg, BLACKBOX_GUID_SETTING, &n)) n = 1;
    ++n;
    // Written without waiting for the disk, as every record waits for the rotation: a crash of
    // the machine may set the counter back to an earlier number or leave it unreadable (counted
    // as 1). A later rotation then meets the names taken since and moves on past them, so no
    // file is replaced and no record lost; only numbers of files gone already are used again.
    reg.WriteCounter(BLACKBOX_GUID_SETTING.pszName, n);
    const uint32_t nFirst = n;

    // A name that is taken already (the counter was reset, or a process that rotated without
    // the lock used the same number) is never replaced: the next free number is used instead.
    bool bMoved = false;
    for (uint32_t nProbe = 0; nProbe < MAX_BLACKBOX_PROBES; ++nProbe, ++n) {
      if (!FormatBlackBoxPath(szNew, sizeof szNew, n)) break;
      if (Exists(szNew)) continue;
      WriteDebug(1, "%s", szNew);
      if (MoveAuditLog(szNew)) {
        bMoved = true;
        break;
      }
      if (!Exists(szNew)) break;
    }
    if (n != nFirst) {
      uint32_t nStored = 0;
      if (!ReadSettingNumber(reg, BLACKBOX_GUID_SETTING, &nStored) || nStored < n) {
        reg.WriteCounter(BLACKBOX_GUID_SETTING.pszName, n);
      }
    }
    reg.Close();
    if (!bMoved) return;
  }
  // An empty file is one another process had only just created and not yet written: it holds
  // no record and is no BlackBox file.
  if (Sys().GetFileStatus(szNew, &nSize, &bDirectory).Ok() && nSize == 0) {
    // An empty file left behind holds no record; the start-up scan skips it as well.
    static_cast<void>(Sys().DeleteFile(szNew));
    return;
  }
  entry.strFile = szNew;
  AddPendingFile(entry);
}

int TimedRotationCheck() {
  try {
    CSingleLock guard(g_LogWriteLock);
    uint64_t nSize = 0;
    bool bDirectory = false;
    if (Sys().GetFileStatus(g_AuditLogFile, &nSize, &bDirectory).Failed()) return 1;
    if (nSize == 0) return 1;
    WriteDebug(1, "-----Time 3-------\r\n");
    __LOG__STRUCT__ entry;
    RotateAuditLog(entry);
  } catch (...) {
    // Every lock taken has been released by its guard.
  }
  return 1;
}

}  // namespace velm
