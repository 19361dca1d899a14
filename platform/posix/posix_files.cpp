// Files for the POSIX backend. Win32 share modes are emulated with flock(2) on the open file
// description: a lock taken by one open conflicts with every other open of the same file, in
// this process or another. Opens never wait: a conflict fails at once with a sharing violation,
// as CreateFile does.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/crlf_text.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace velm::posix {

namespace {

// Opens that met a file being replaced under their feet try again this many times.
constexpr int kOpenRetries = 64;

int RetryClose(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  return close(fd);
}

// The mark MoveFile puts on a regular file, under the file's lock, before it renames it. A file
// that carries it may have left the name it was opened by; any other file was not moved by the
// module (the sticky bit means nothing for a regular file on Linux, and no reader looks at it).
constexpr mode_t kMovedMark = S_ISVTX;

std::atomic<void (*)(const char*)> g_pOpenedHook{nullptr};

// True when pszPath still names the file open as fd (whose status is *pStFd). A file renamed
// or deleted between our open and our lock, or replaced by a link, is no longer the file the
// caller asked for.
bool StillNamed(const struct stat& stFd, const char* pszPath) {
  if (stFd.st_nlink == 0) return false;
  struct stat stPath {};
  if (lstat(pszPath, &stPath) != 0) return false;
  return stFd.st_dev == stPath.st_dev && stFd.st_ino == stPath.st_ino;
}

// ENOENT for a path whose directory is missing is ERROR_PATH_NOT_FOUND (3) on Windows.
WinError OpenErrorFor(int nErrno, const char* pszPath) {
  if (nErrno == ENOENT) {
    const char* pSlash = strrchr(pszPath, '/');
    if (pSlash && pSlash != pszPath) {
      std::string strDir(pszPath, static_cast<size_t>(pSlash - pszPath));
      struct stat st {};
      if (stat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrPathNotFound;
    }
  }
  // CreateFile refuses a directory without backup semantics.
  if (nErrno == EISDIR) return kErrAccessDenied;
  // The opens never follow a link (O_NOFOLLOW): ELOOP says the name is one.
  if (nErrno == ELOOP) return kErrStoppedOnSymlink;
  return WinErrorFromErrno(nErrno);
}

// Opens pszPath and takes the lock; the result names the file at pszPath when the call
// returned, and *pSt holds its status. -1 with *pErr set on failure. A link is never followed,
// and only a regular file is opened (a directory with O_DIRECTORY): a pipe does not keep the
// open waiting (O_NONBLOCK) and is refused with any other file that is not a regular one.
int OpenLocked(const char* pszPath, int nFlags, int nLock, bool bCreate, struct stat* pSt,
               WinError* pErr) {
  nFlags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int nTry = 0; nTry < kOpenRetries; ++nTry) {
    int fd = -1;
    if (bCreate) {
      fd = open(pszPath, nFlags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) {
        fd = open(pszPath, nFlags);
        if (fd < 0 && errno == ENOENT) continue;  // deleted in between: create it after all
      }
    } else {
      fd = open(pszPath, nFlags);
    }
    if (fd < 0) {
      *pErr = OpenErrorFor(errno, pszPath);
      return -1;
    }
    if (auto pHook = g_pOpenedHook.load(std::memory_order_acquire)) pHook(pszPath);
    int nRc;
    do {
      nRc = flock(fd, nLock | LOCK_NB);
    } while (nRc != 0 && errno == EINTR);
    if (nRc != 0) {
      int nErr = errno;
      RetryClose(fd);
      *pErr = nErr == EWOULDBLOCK ? kErrSharingViolation : WinErrorFromErrno(nErr);
      return -1;
    }
    if (fstat(fd, pSt) != 0) {
      int nErr = errno;
      RetryClose(fd);
      *pErr = WinErrorFromErrno(nErr);
      return -1;
    }
    const bool bKind = (nFlags & O_DIRECTORY) != 0 ? S_ISDIR(pSt->st_mode) : S_ISREG(pSt->st_mode);
    if (!bKind) {
      RetryClose(fd);
      *pErr = kErrAccessDenied;
      return -1;
    }
    // Once the lock is held, nobody moves or deletes the file. One deleted before has no link
    // left; one the module moved before carries the mark and is looked up by its name again, so
    // that the audit log file, which is never the target of a move, costs no lookup.
    const bool bMoved = (pSt->st_mode & kMovedMark) != 0;
    if (pSt->st_nlink == 0 || (bMoved && !StillNamed(*pSt, pszPath))) {
      // Renamed or deleted by the holder we met: open whatever the name means now.
      RetryClose(fd);
      if (!bCreate && access(pszPath, F_OK) != 0) {
        *pErr = OpenErrorFor(errno, pszPath);
        return -1;
      }
      continue;
    }
    *pErr = kErrSuccess;
    return fd;
  }
  *pErr = kErrSharingViolation;
  return -1;
}

// Forks this process has made since the module was loaded. A descriptor inherited by a child
// shares its open file description, and with it the flock, with the parent's: such a file is
// never taken again in the child, where its lock would exclude nothing.
std::atomic<uint32_t> g_nForks{0};

void CountFork() { g_nForks.fetch_add(1, std::memory_order_relaxed); }

// True once the count of forks is kept (the first call registers it).
bool ForksCounted() {
  static const bool s_bRegistered = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
  return s_bRegistered;
}

// The file keeps its own position: every open holds a lock that keeps other writers out, so
// the size known at the open stays true, and seeking to the end or asking the size costs no
// system call on the record writer's path. A released file is taken again by its lock alone,
// with the name looked up to see that it is still this file.
class PosixFile final : public File {
 public:
  PosixFile(int fd, uint64_t nSize, int nLock, const struct stat& st)
      : m_fd(fd), m_nSize(nSize), m_nLock(nLock), m_dev(st.st_dev), m_ino(st.st_ino),
        m_bForksCounted(ForksCounted()), m_nForks(g_nForks.load(std::memory_order_relaxed)) {}
  ~PosixFile() override {
    if (m_fd >= 0) RetryClose(m_fd);
  }

  bool ReleaseShare() override {
    if (m_fd < 0 || m_bReleased || !m_bForksCounted) return false;
    int nRc;
    do {
      nRc = flock(m_fd, LOCK_UN);
    } while (nRc != 0 && errno == EINTR);
    if (nRc != 0) return false;
    m_bReleased = true;
    return true;
  }

  Status RetakeShare(const char* pszPath) override {
    if (m_fd < 0 || !m_bReleased || m_nForks != g_nForks.load(std::memory_order_relaxed)) {
      return Status(kErrInvalidHandle);
    }
    NativePath path(pszPath);
    if (!path.Ok()) return StatusFromErrno(errno);
    int nRc;
    do {
      nRc = flock(m_fd, m_nLock | LOCK_NB);
    } while (nRc != 0 && errno == EINTR);
    if (nRc != 0) {
      return errno == EWOULDBLOCK ? Status(kErrSharingViolation) : StatusFromErrno(errno);
    }
    m_bReleased = false;
    // Under the lock nobody moves or deletes the file: the name either names it now, and an
    // open of the name would find this file, or it does not and the caller opens the name. The
    // size the name reports is this file's, with what others wrote meanwhile.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || st.st_dev != m_dev || st.st_ino != m_ino) {
      return Status(kErrFileNotFound);
    }
    m_nSize = static_cast<uint64_t>(st.st_size);
    m_nPos = 0;
    return Status();
  }

  Status SeekToEnd() override {
    if (m_fd < 0) return StatusFromErrno(EBADF);
    m_nPos = m_nSize;
    return Status();
  }

  Status Seek(uint64_t nPos) override {
    if (m_fd < 0) return StatusFromErrno(EBADF);
    m_nPos = nPos;
    return Status();
  }

  Status Write(const void* pData, size_t n) override {
    if (m_fd < 0 || m_bReleased) return StatusFromErrno(EBADF);
    const char* p = static_cast<const char*>(pData);
    while (n > 0) {
      ssize_t nDone = pwrite(m_fd, p, n, static_cast<off_t>(m_nPos));
      if (nDone < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      if (nDone == 0) return StatusFromErrno(ENOSPC);
      p += nDone;
      n -= static_cast<size_t>(nDone);
      m_nPos += static_cast<uint64_t>(nDone);
      if (m_nPos > m_nSize) m_nSize = m_nPos;
    }
    return Status();
  }

  Result<size_t> Read(void* pData, size_t n) override {
    if (m_fd < 0 || m_bReleased) return StatusFromErrno(EBADF);
    char* p = static_cast<char*>(pData);
    size_t nTotal = 0;
    while (nTotal < n) {
      ssize_t nDone = pread(m_fd, p + nTotal, n - nTotal, static_cast<off_t>(m_nPos));
      if (nDone < 0) {
        if (errno == EINTR) continue;
        return {nTotal, StatusFromErrno(errno)};
      }
      if (nDone == 0) break;
      nTotal += static_cast<size_t>(nDone);
      m_nPos += static_cast<uint64_t>(nDone);
    }
    return nTotal;
  }

  Result<uint64_t> Size() override {
    if (m_fd < 0) return StatusFromErrno(EBADF);
    return m_nSize;
  }

  Status Truncate(uint64_t nSize) override {
    if (m_fd < 0 || m_bReleased) return StatusFromErrno(EBADF);
    int nRc;
    do {
      nRc = ftruncate(m_fd, static_cast<off_t>(nSize));
    } while (nRc != 0 && errno == EINTR);
    if (nRc != 0) return StatusFromErrno(errno);
    m_nSize = nSize;
    m_nPos = nSize;
    return Status();
  }

  Status Close() override {
    if (m_fd < 0) return StatusFromErrno(EBADF);
    int fd = m_fd;
    m_fd = -1;
    if (RetryClose(fd) != 0) return StatusFromErrno(errno);
    return Status();
  }

 private:
  int m_fd;
  uint64_t m_nSize;
  uint64_t m_nPos = 0;
  int m_nLock;
  dev_t m_dev;
  ino_t m_ino;
  // Without a count of forks the file is never released; with it, never taken again in a
  // process other than the one that opened it.
  bool m_bForksCounted;
  uint32_t m_nForks;
  bool m_bReleased = false;
};

// Takes the source of a rename or delete without sharing, as Windows requires of a file that
// is renamed or deleted while others may have it open. -1 with *pErr set on failure; a
// symbolic link is refused, as the open does not follow it.
int LockForChange(const char* pszPath, bool bAllowDirectory, struct stat* pSt, WinError* pErr) {
  struct stat st {};
  const bool bDirectory = bAllowDirectory && lstat(pszPath, &st) == 0 && S_ISDIR(st.st_mode);
  return OpenLocked(pszPath, O_RDONLY | (bDirectory ? O_DIRECTORY : 0), LOCK_EX, false, pSt,
                    pErr);
}

class PosixTraceFile final : public TraceFile {
 public:
  explicit PosixTraceFile(int fd) : m_fd(fd) {}
  ~PosixTraceFile() override {
    if (m_fd >= 0) RetryClose(m_fd);
  }

  Status Write(const char* pText, size_t n) override {
    if (m_fd < 0) return StatusFromErrno(EBADF);
    // Text mode: every LF goes out as CR LF. One write(2) per call so that lines of several
    // processes appending at once do not interleave.
    const CrLfText text(pText, n);
    const char* p = text.Data();
    size_t nOut = text.Size();
    while (nOut > 0) {
      ssize_t nDone = write(m_fd, p, nOut);
      if (nDone < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno);
      }
      p += nDone;
      nOut -= static_cast<size_t>(nDone);
    }
    return Status();
  }

  Status Close() override {
    if (m_fd < 0) return StatusFromErrno(EBADF);
    int fd = m_fd;
    m_fd = -1;
    return RetryClose(fd) == 0 ? Status() : StatusFromErrno(errno);
  }

 private:
  int m_fd;
};

// flock(2) belongs to the open file description, so a second open in this process meets the lock
// like another process does, and the lock ends with the last descriptor of the description.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : m_fd(fd) {}
  ~PosixFileLock() override {
    flock(m_fd, LOCK_UN);
    RetryClose(m_fd);
  }
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

 private:
  int m_fd;
};

}  // namespace

void SetOpenedHookForTest(void (*pHook)(const char* pszPath)) {
  g_pOpenedHook.store(pHook, std::memory_order_release);
}

Result<std::unique_ptr<FileLock>> PosixPlatform::TakeFileLock(const char* pszPath) {
  WinError dwErr = kErrSharingViolation;
  std::unique_ptr<FileLock> pLock;
  NativePath path(pszPath);
  if (!path.Ok()) dwErr = WinErrorFromErrno(errno);
  // A lock taken on a file that was deleted or replaced meanwhile excludes no one: the name is
  // opened again.
  for (int nTry = 0; path.Ok() && nTry < kOpenRetries; ++nTry) {
    // Reading is all a lock needs, and no link is followed.
    const int fd =
        open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      dwErr = OpenErrorFor(errno, path.c_str());
      break;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      dwErr = WinErrorFromErrno(errno);
      RetryClose(fd);
      break;
    }
    if (!S_ISREG(st.st_mode)) {
      dwErr = kErrAccessDenied;
      RetryClose(fd);
      break;
    }
    int nRc;
    do {
      nRc = flock(fd, LOCK_EX | LOCK_NB);
    } while (nRc != 0 && errno == EINTR);
    if (nRc != 0) {
      dwErr = errno == EWOULDBLOCK ? kErrLockViolation : WinErrorFromErrno(errno);
      RetryClose(fd);
      break;
    }
    if (!StillNamed(st, path.c_str())) {
      RetryClose(fd);
      continue;
    }
    try {
      pLock = std::make_unique<PosixFileLock>(fd);
      dwErr = kErrSuccess;
    } catch (...) {
      RetryClose(fd);
      dwErr = kErrNotEnoughMemory;
    }
    break;
  }
  return {std::move(pLock), Status(dwErr)};
}

Result<std::unique_ptr<File>> PosixPlatform::OpenFile(const char* pszPath, FileAccess access,
                                                      FileShare share,
                                                      FileDisposition disposition) {
  WinError dwErr = kErrSuccess;
  std::unique_ptr<File> pFile;
  NativePath path(pszPath);
  if (!path.Ok()) {
    dwErr = WinErrorFromErrno(errno);
  } else {
    // Only a reader that shares reading can coexist with others; any writer, and any open
    // without sharing, excludes every other open.
    bool bShared = access == FileAccess::Read && share == FileShare::Read;
    int nFlags = access == FileAccess::Read ? O_RDONLY : O_WRONLY;
    struct stat st {};
    int fd = OpenLocked(path.c_str(), nFlags, bShared ? LOCK_SH : LOCK_EX,
                        disposition == FileDisposition::OpenAlways, &st, &dwErr);
    if (fd >= 0) {
      try {
        pFile = std::make_unique<PosixFile>(fd, static_cast<uint64_t>(st.st_size),
                                            bShared ? LOCK_SH : LOCK_EX, st);
      } catch (...) {
        RetryClose(fd);
        dwErr = kErrNotEnoughMemory;
      }
    }
  }
  return {std::move(pFile), Status(dwErr)};
}

Result<std::unique_ptr<TraceFile>> PosixPlatform::OpenTraceFile(const char* pszPath) {
  // An empty path (no trace configured) fails as open(2) would, without the system call: it is
  // asked for on every record.
  if (!pszPath || pszPath[0] == '\0') return Status(ENOENT);
  NativePath path(pszPath);
  if (!path.Ok()) return Status(static_cast<WinError>(errno));
  // fopen(path, "a+"): read and append, created when missing; the directory is not created. A
  // link is not followed.
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Status(static_cast<WinError>(errno));
  try {
    return std::unique_ptr<TraceFile>(std::make_unique<PosixTraceFile>(fd));
  } catch (...) {
    RetryClose(fd);
    return Status(ENOMEM);
  }
}

Status PosixPlatform::GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) {
  NativePath path(pszPath);
  struct stat st {};
  if (!path.Ok() || lstat(path.c_str(), &st) != 0) return StatusFromErrno(errno);
  if (pSize) *pSize = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  if (pDirectory) *pDirectory = S_ISDIR(st.st_mode);
  return Status();
}

Status PosixPlatform::SetFileAttributesNormal(const char* pszPath) {
  // The read-only mark of Windows is the owner's missing write permission here.
  NativePath path(pszPath);
  struct stat st {};
  if (!path.Ok() || lstat(path.c_str(), &st) != 0) return StatusFromErrno(errno);
  // chmod(2) would change what a link points to.
  if (S_ISLNK(st.st_mode)) return Status(kErrStoppedOnSymlink);
  if ((st.st_mode & S_IWUSR) == 0 && chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    return StatusFromErrno(errno);
  }
  return Status();
}

Status PosixPlatform::DeleteFile(const char* pszPath) {
  NativePath path(pszPath);
  if (!path.Ok()) return StatusFromErrno(errno);
  struct stat st {};
  WinError dwErr = kErrSuccess;
  int fd = LockForChange(path.c_str(), false, &st, &dwErr);
  if (fd < 0) return Status(dwErr);
  if ((st.st_mode & S_IWUSR) == 0) {
    dwErr = kErrAccessDenied;  // DeleteFile refuses a read-only file
  } else if (unlink(path.c_str()) != 0) {
    dwErr = WinErrorFromErrno(errno);
  }
  RetryClose(fd);
  return Status(dwErr);
}

Status PosixPlatform::MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) {
  NativePath from(pszFrom);
  NativePath to(pszTo);
  if (!from.Ok() || !to.Ok()) return StatusFromErrno(errno);
  struct stat stFrom {};
  WinError dwErr = kErrSuccess;
  int fdFrom = LockForChange(from.c_str(), true, &stFrom, &dwErr);
  if (fdFrom < 0) return Status(dwErr);
  // Marked while it is locked, so that an open that met it under its old name and takes the
  // lock after the rename knows to look the name up again. A process that may rename the file
  // but not change its mode moves it unmarked: a writer that opened it just before then appends
  // its record to the moved file, where it is kept with the others.
  if (S_ISREG(stFrom.st_mode) && (stFrom.st_mode & kMovedMark) == 0) {
    fchmod(fdFrom, (stFrom.st_mode & 07777) | kMovedMark);
  }
  int fdTo = -1;
  struct stat stTo {};
  bool bTargetExists = lstat(to.c_str(), &stTo) == 0;
  if (bReplace && bTargetExists && !S_ISDIR(stTo.st_mode) && !S_ISLNK(stTo.st_mode)) {
    // Replacing a file that someone holds open, or a read-only one, is refused as on Windows.
    fdTo = LockForChange(to.c_str(), false, &stTo, &dwErr);
    if (fdTo < 0 && dwErr != kErrFileNotFound) goto done;
    dwErr = kErrSuccess;
    if (fdTo >= 0 && (stTo.st_mode & S_IWUSR) == 0) {
      dwErr = kErrAccessDenied;
      goto done;
    }
  }
  if (bReplace) {
    if (rename(from.c_str(), to.c_str()) != 0) {
      dwErr = WinErrorFromErrno(errno);
      goto done;
    }
  } else {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      int nErr = errno;
      if (nErr != EINVAL && nErr != ENOSYS) {
        dwErr = WinErrorFromErrno(nErr);
        goto done;
      }
      // A file system without RENAME_NOREPLACE: link(2) refuses an existing target too.
      if (link(from.c_str(), to.c_str()) != 0 || unlink(from.c_str()) != 0) {
        dwErr = WinErrorFromErrno(errno);
        goto done;
      }
    }
  }
done:
  if (fdTo >= 0) RetryClose(fdTo);
  if (fdFrom >= 0) RetryClose(fdFrom);
  return Status(dwErr);
}

Result<uint64_t> PosixPlatform::GetFreeSpace(const char* pszDirectory) {
  NativePath path(pszDirectory);
  if (!path.Ok()) return StatusFromErrno(errno);
  struct statvfs sv {};
  if (statvfs(path.c_str(), &sv) != 0) return StatusFromErrno(errno);
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

Status PosixPlatform::FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) {
  pEntries->clear();
  NativePath pattern(pszPattern);
  if (!pattern.Ok()) return StatusFromErrno(errno);
  std::string strAll(pattern.c_str());
  size_t nSlash = strAll.rfind('/');
  std::string strDir = nSlash == std::string::npos ? "." : strAll.substr(0, nSlash + 1);
  std::string strName = nSlash == std::string::npos ? strAll : strAll.substr(nSlash + 1);
  // "*.*" matches names without a dot too, as FindFirstFile has it. Only * and ? are wild
  // there: a '[' is an ordinary character.
  bool bAll = strName == "*" || strName == "*.*";
  std::string strGlob;
  for (char c : strName) strGlob += c == '[' ? std::string("[[]") : std::string(1, c);
  DIR* pDir = opendir(strDir.c_str());
  if (!pDir) return StatusFromErrno(errno == ENOENT ? ENOTDIR : errno);
  try {
    while (struct dirent* pEnt = readdir(pDir)) {
      const char* pszName = pEnt->d_name;
      if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) continue;
      if (!bAll && fnmatch(strGlob.c_str(), pszName, FNM_CASEFOLD | FNM_NOESCAPE) != 0) continue;
      // What the entry itself is: a link is not followed.
      bool bDirectory = pEnt->d_type == DT_DIR;
      bool bLink = pEnt->d_type != DT_DIR && pEnt->d_type != DT_REG;
      if (pEnt->d_type == DT_UNKNOWN) {
        struct stat st {};
        std::string strFull = strDir + pszName;
        const bool bKnown = lstat(strFull.c_str(), &st) == 0;
        bDirectory = bKnown && S_ISDIR(st.st_mode);
        bLink = bKnown && !bDirectory && !S_ISREG(st.st_mode);
      }
      pEntries->push_back(FindEntry{pszName, bDirectory, bLink});
    }
  } catch (...) {
    closedir(pDir);
    return Status(kErrNotEnoughMemory);
  }
  closedir(pDir);
  return Status();
}

}  // namespace velm::posix
