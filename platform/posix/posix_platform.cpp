// The POSIX backend object, and its smallest services: local time, ids, the executable's path
// and the thread's last Win32 error.
#include "platform/posix/posix_platform.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/posix/posix_internal.h"

namespace velm {

namespace {
// Never destroyed: the module still traces from its unload hook and static destructors.
posix::PosixPlatform& Backend() {
  static posix::NoDestructor<posix::PosixPlatform> s_platform;
  return s_platform.get();
}
}  // namespace

Platform& NativePlatform() { return Backend(); }

ToolPlatform& NativeTools() { return Backend(); }

namespace posix {

namespace {

// Every trace line asks for both ids; glibc asks the kernel each time, so they are kept. A fork
// gives the child new ids: the child handler forgets them (the forking thread is the child's
// only thread, so its own cached id is the only one to clear).
std::atomic<uint32_t> g_dwProcessId{0};
thread_local uint32_t t_dwThreadId = 0;
std::once_flag g_atForkOnce;

void ForgetIdsInChild() {
  g_dwProcessId.store(0, std::memory_order_relaxed);
  t_dwThreadId = 0;
}

void WatchForks() {
  std::call_once(g_atForkOnce, [] { pthread_atfork(nullptr, nullptr, ForgetIdsInChild); });
}

}  // namespace

WinError WinErrorFromErrno(int nErrno) {
  switch (nErrno) {
    case 0:
      return kErrSuccess;
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrAccessDenied;
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EBADF:
      return kErrInvalidHandle;
    case ENOMEM:
      return kErrNotEnoughMemory;
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY:
      return kErrSharingViolation;
    case EINVAL:
      return kErrInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrDiskFull;
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case EEXIST:
      return kErrAlreadyExists;
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case ETIMEDOUT:
      return kErrTimeout;
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

NativePath::NativePath(const char* pszPath) : m_bOk(false) {
  m_szPath[0] = '\0';
  if (!pszPath) {
    errno = EINVAL;
    return;
  }
  size_t n = strlen(pszPath);
  if (n >= kMax) {
    errno = ENAMETOOLONG;
    return;
  }
  for (size_t i = 0; i < n; ++i) m_szPath[i] = pszPath[i] == '\\' ? '/' : pszPath[i];
  m_szPath[n] = '\0';
  m_bOk = true;
}

LocalTime PosixPlatform::Now() {
  time_t now = time(nullptr);
  struct tm tmNow {};
  localtime_r(&now, &tmNow);
  return LocalTime{tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday,
                   tmNow.tm_hour,        tmNow.tm_min,     tmNow.tm_sec};
}

uint32_t PosixPlatform::ProcessId() {
  uint32_t dwPid = g_dwProcessId.load(std::memory_order_relaxed);
  if (dwPid == 0) {
    WatchForks();
    dwPid = static_cast<uint32_t>(getpid());
    g_dwProcessId.store(dwPid, std::memory_order_relaxed);
  }
  return dwPid;
}

uint32_t PosixPlatform::ThreadId() {
  if (t_dwThreadId == 0) {
    WatchForks();
    t_dwThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_dwThreadId;
}

std::string PosixPlatform::ExecutablePath() {
  char szPath[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", szPath, PATH_MAX);
  if (n < 0) return std::string();
  return std::string(szPath, static_cast<size_t>(n));
}


}  // namespace posix
}  // namespace velm
