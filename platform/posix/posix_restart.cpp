// Deletion at the next restart, kept where Windows keeps it: the REG_MULTI_SZ value
// "PendingFileRenameOperations" of the Session Manager key holds pairs of (path, empty target)
// and one more zero at the end. Nothing on Linux reads it at boot by itself: `velmreg
// pendingdeletes`, run from a boot job, deletes the files and clears the value.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace velm::posix {

Status PosixPlatform::DeleteFileAtRestart(const char* pszPath) {
  NativePath path(pszPath);
  if (!path.Ok() || path.c_str()[0] == '\0') return StatusFromErrno(path.Ok() ? EINVAL : errno);
  try {
    std::string strPath = path.c_str();
    if (strPath[0] != '/') {
      // The boot job runs elsewhere: keep the path it will need.
      char szCwd[PATH_MAX];
      if (!getcwd(szCwd, sizeof(szCwd))) return StatusFromErrno(errno);
      strPath = std::string(szCwd) + "/" + strPath;
    }
    RegKey hKey = 0;
    WinError dwErr = RegCreateKey(kHKeyLocalMachine, kSessionManagerKey, &hKey).Error();
    if (dwErr != kErrSuccess) return Status(dwErr);
    // Processes add entries at the same time: the read, append and write happen under a lock
    // shared by all of them.
    std::string strLock = RegistryRoot() + "/.pending-deletes.lock";
    int fdLock = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fdLock < 0 || flock(fdLock, LOCK_EX) != 0) {
      dwErr = WinErrorFromErrno(errno);
      if (fdLock >= 0) close(fdLock);
      RegCloseKey(hKey);
      return Status(dwErr);
    }
    std::string strValue;
    uint32_t dwType = 0;
    uint32_t nSize = 0;
    dwErr = RegQueryValue(hKey, kPendingRenameValue, &dwType, nullptr, &nSize).Error();
    if (dwErr == kErrSuccess && nSize > 0) {
      strValue.resize(nSize);
      dwErr = RegQueryValue(hKey, kPendingRenameValue, &dwType, strValue.data(), &nSize).Error();
      strValue.resize(dwErr == kErrSuccess ? nSize : 0);
    }
    // Drop the list's final zero, append the pair, end the list again.
    if (!strValue.empty() && strValue.back() == '\0') strValue.pop_back();
    strValue += strPath;
    strValue.append(3, '\0');
    dwErr = RegSetValue(hKey, kPendingRenameValue, kRegMultiSz, strValue.data(),
                        static_cast<uint32_t>(strValue.size()))
                .Error();
    close(fdLock);
    RegCloseKey(hKey);
    return Status(dwErr);
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
}

}  // namespace velm::posix
