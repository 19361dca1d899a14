// The one seam between the module and the operating system.
// Everything the module takes from the system goes through Platform; results are Win32 terms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace velm {

class CEvent;

// Win32 error numbers (WinError, kErrSuccess: platform/status.h), used by both backends so that
// traces print what a Windows operator expects.
constexpr WinError kErrFileNotFound = 2;
constexpr WinError kErrPathNotFound = 3;
constexpr WinError kErrAccessDenied = 5;
constexpr WinError kErrInvalidHandle = 6;
constexpr WinError kErrNotEnoughMemory = 8;
constexpr WinError kErrSharingViolation = 32;
constexpr WinError kErrLockViolation = 33;
constexpr WinError kErrDiskFull = 112;
constexpr WinError kErrInvalidParameter = 87;
constexpr WinError kErrAlreadyExists = 183;
constexpr WinError kErrMoreData = 234;
constexpr WinError kErrStoppedOnSymlink = 681;
constexpr WinError kErrTimeout = 1460;

// Registry value types (winnt.h numbers).
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

// The data of a REG_DWORD value: four bytes, the least significant first.
constexpr size_t kDwordSize = 4;
inline uint32_t DwordFromBytes(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void DwordToBytes(uint32_t dwValue, unsigned char* p) {
  for (size_t i = 0; i < kDwordSize; ++i) p[i] = static_cast<unsigned char>(dwValue >> (8 * i));
}

// Opaque registry key handle; kHKeyLocalMachine is the only root the module uses.
using RegKey = uintptr_t;
constexpr RegKey kHKeyLocalMachine = 0x80000002u;

// Win32 thread priorities.
constexpr int kThreadPriorityNormal = 0;
constexpr int kThreadPriorityAboveNormal = 1;

struct LocalTime {
  int nYear;
  int nMonth;
  int nDay;
  int nHour;
  int nMinute;
  int nSecond;
};

enum class FileAccess { Read, Write };
enum class FileShare { None, Read };
// OpenExisting fails for a missing file; OpenAlways creates a missing file and keeps an existing
// one.
enum class FileDisposition { OpenExisting, OpenAlways };

// A file opened with a Win32 share mode. The POSIX backend gives the same exclusion between
// processes with advisory locks. Destroying the object closes the file, ignoring errors.
class File {
 public:
  virtual ~File() = default;
  virtual Status SeekToEnd() = 0;
  // Moves the position to nPos bytes from the start of the file.
  virtual Status Seek(uint64_t nPos) = 0;
  // Writes all n bytes or fails.
  virtual Status Write(const void* pData, size_t n) = 0;
  // Reads up to n bytes; the value is the number read, fewer than n at the end of the file. A
  // failed read's value is the number read before it failed.
  virtual Result<size_t> Read(void* pData, size_t n) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Cuts the file back to nSize bytes (SetEndOfFile there); the position is left at the end.
  virtual Status Truncate(uint64_t nSize) = 0;
  virtual Status Close() = 0;
  // For a writer that comes back to the file soon: lets every other open of the file in, as
  // closing it would, while this object stays open. False where the system keeps others out for
  // as long as the file is open (a Windows share mode); the caller closes the file then.
  virtual bool ReleaseShare() { return false; }
  // Takes a released file again, as opening pszPath with this object's access and share mode
  // would: success when no other open holds the file and pszPath still names it, the position at
  // the start and the size read again. kErrSharingViolation while another open holds it (try
  // again later); any other error when pszPath no longer names this file or the object cannot be
  // taken again (in a child process, say): the caller closes it and opens pszPath.
  virtual Status RetakeShare(const char* /*pszPath*/) { return Status(kErrInvalidHandle); }
};

// An exclusive lock on a file, shared by every process of the machine that locks the same file.
// The system lets it go when the holder's process ends, however it ends. Destroying the object
// unlocks and closes the file.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The debug trace file, opened for appending in text mode ("a+"): every "\n" written is stored
// as CR LF. Destroying the object closes it.
class TraceFile {
 public:
  virtual ~TraceFile() = default;
  virtual Status Write(const char* pText, size_t n) = 0;
  virtual Status Close() = 0;
};

// A native thread running one body of the module.
//   Worker threads run until the module asks them to stop; StopWait returns once the body has
//   returned (or the bound passed) and releases the thread.
//   Task threads run one task and end on their own; the module's unload waits for each one that
//   runs, or (Win32) abandons one blocked in a call it cannot interrupt (AbandonStalledThreads).
using ThreadBody = uint32_t (*)(void* pParam);
enum class ThreadKind { Worker, Task };

class Thread {
 public:
  virtual ~Thread() = default;  // closes the handle; never stops or waits for the thread
  // A Win32 priority; any other number fails with kErrInvalidParameter.
  virtual Status SetPriority(int nPriority) = 0;
  // The previous suspend count (0 for a thread that runs already).
  virtual Result<uint32_t> Resume() = 0;
  virtual uint32_t Id() = 0;
  // Worker threads only: waits up to dwMs for the body to return. An answer, not a failure: true
  // when the body returned, false when the bound passed first (and always for a task thread).
  virtual bool StopWait(uint32_t dwMs) = 0;
};

// What the server said about a remote file.
enum class RemoteFileState {
  Present,  // the file exists; its size is known
  Missing,  // the server says there is no such file
  Unknown,  // the server could not tell (no SIZE command, a lost connection, a cancel)
};

// One FTP login: passive mode, binary transfers, one control connection. Destroying the object
// closes the connection.
class FtpConnection {
 public:
  virtual ~FtpConnection() = default;
  // Stores the whole local file under the remote name. The local file is opened through the
  // platform in use (Sys().OpenFile, read sharing), so, as for every open, a link at the path is
  // not followed and only a regular file is read; a failed open fails the store with its error.
  // A store the server refused fails with ERROR_INTERNET_EXTENDED_ERROR (12003), one that made
  // no progress for the idle time with ERROR_INTERNET_TIMEOUT (12002).
  virtual Status PutFile(const char* pszLocalPath, const char* pszRemoteName) = 0;
  // Whether the server took the last store up (it answered STOR with 1xx, so that a part of the
  // file may be on the server even when the store failed). false for a store it refused at once
  // or that never reached it.
  virtual bool StoreBegun() = 0;
  // A refusal fails with ERROR_INTERNET_EXTENDED_ERROR (12003).
  virtual Status Rename(const char* pszFrom, const char* pszTo) = 0;
  // The size of a file of the login directory, as the server counts it in binary type (SIZE).
  // *pSize is set only when the result is Present. An answer: no error goes with Unknown.
  virtual RemoteFileState GetRemoteFileSize(const char* pszName, uint64_t* pSize) = 0;
  // Deletes a file of the login directory (DELE). Fails with ERROR_INTERNET_EXTENDED_ERROR
  // (12003) when the server refused it, with another error when it could not be asked.
  virtual Status DeleteRemoteFile(const char* pszName) = 0;
  // The last line of the server's last reply on this login, as the server sent it
  // ("451 Failure writing to local file."); empty when none came.
  virtual std::string LastReply() = 0;
  virtual void Close() = 0;
};

struct FtpSettings {
  std::string strServer;
  uint16_t nPort = 21;
  std::string strUser;
  std::string strPassword;
  uint32_t dwConnectTimeoutMs = 30000;
  // A transfer that makes no progress for this long is abandoned.
  uint32_t dwIdleTimeoutMs = 60000;
  // When set and it turns true, a running transfer is abandoned as soon as possible.
  const std::atomic<bool>* pbCancel = nullptr;
};

// An internet session; destroying it closes it.
class InternetSession {
 public:
  virtual ~InternetSession() = default;
  // Connects and logs in. Fails when the server cannot be reached, does not answer in time
  // (ERROR_INTERNET_TIMEOUT, 12002) or refuses the login.
  virtual Result<std::unique_ptr<FtpConnection>> FtpConnect(const FtpSettings& settings) = 0;
};

struct FindEntry {
  std::string strName;
  bool bDirectory;
  // A symbolic link or another reparse point (POSIX: also a pipe, socket or device): no file of
  // the module, whatever it points to.
  bool bLink = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Time and identity.
  virtual LocalTime Now() = 0;
  virtual uint32_t ProcessId() = 0;
  virtual uint32_t ThreadId() = 0;
  // Full path of the host process's executable, in the ANSI code page; empty when the system
  // cannot tell.
  virtual std::string ExecutablePath() = 0;

  // Files. Paths are ANSI text; a backslash is a directory separator on both backends.
  // No call follows a link named by the path: opening, moving, deleting or changing a symbolic
  // link or another reparse point fails with kErrStoppedOnSymlink, and only a regular file is
  // opened (anything else fails with kErrAccessDenied).
  virtual Result<std::unique_ptr<File>> OpenFile(const char* pszPath, FileAccess access,
                                                 FileShare share, FileDisposition disposition) = 0;
  // The error of a trace file that cannot be opened is the C runtime's error number (errno), not
  // a Win32 one: WriteDebug returns it.
  virtual Result<std::unique_ptr<TraceFile>> OpenTraceFile(const char* pszPath) = 0;
  // kErrFileNotFound (or kErrPathNotFound) when the file does not exist; directories count as
  // existing. Of a link, the status of the link itself, which has size 0.
  virtual Status GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) = 0;
  virtual Status SetFileAttributesNormal(const char* pszPath) = 0;
  virtual Status DeleteFile(const char* pszPath) = 0;
  virtual Status MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) = 0;
  virtual Status DeleteFileAtRestart(const char* pszPath) = 0;
  // Bytes available to the caller on the disk that holds the directory pszDirectory. Fails when
  // the directory cannot be queried (it does not exist, for one).
  virtual Result<uint64_t> GetFreeSpace(const char* pszDirectory) = 0;
  // Entries matching a pattern such as "dir\*.*", in the order the system returns them; none
  // when nothing matches. Fails when the directory cannot be enumerated.
  virtual Status FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) = 0;
  // Locks the file at pszPath, which is created empty when missing and left in place (Win32:
  // LockFileEx on its first byte; POSIX: flock). It never waits: a lock held by another handle
  // fails at once with kErrLockViolation, and the caller chooses how long to try again. A second
  // lock of the same file in this process counts as another handle's too.
  virtual Result<std::unique_ptr<FileLock>> TakeFileLock(const char* pszPath) = 0;

  // Private-profile reader (GetPrivateProfileStringA): section and key names match without
  // regard to case; the copy is bounded by nSize with its terminator; returns the length copied.
  // An answer, never a failure: a missing file, section or key gives the default.
  virtual uint32_t GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                           const char* pszDefault, char* pBuf, uint32_t nSize,
                                           const char* pszFile) = 0;

  // Code pages (MultiByteToWideChar / WideCharToMultiByte with no flags). cchSrc -1 converts up
  // to and including the terminator. The count of units (bytes) written, or with cchDst 0 the
  // count needed. A buffer too small fails with ERROR_INSUFFICIENT_BUFFER (122), no text
  // (pSrc null or cchSrc 0) with kErrInvalidParameter.
  virtual Result<int> AnsiToWide(const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) = 0;
  virtual Result<int> WideToAnsi(const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) = 0;
  virtual uint32_t AnsiCodePage() = 0;

  // Registry. Opening never creates a key; missing keys and values give kErrFileNotFound. What
  // only the registry tool and the tests' set-up do (create, delete, list subkeys, store a
  // secret) is in ToolPlatform (platform/tool_platform.h).
  virtual Status RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) = 0;
  // RegQueryValueExA: *pSize is the buffer size on entry and the stored size on return;
  // kErrMoreData when the value does not fit.
  virtual Status RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                               uint32_t* pSize) = 0;
  virtual Status RegSetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                             uint32_t nSize) = 0;
  // As RegSetValue, for a value written often that a crash of the machine may set back to an
  // earlier one: the call does not wait for the disk. Win32 writes every value so (the system
  // flushes the registry lazily). The POSIX backend, whose RegSetValue waits for the disk,
  // overwrites a value there already with the same type and size in place, else replaces it
  // whole; a reader of that very moment may meet a mixture of the old and the new bytes, so the
  // caller keeps the value's readers out while it writes (the counter: the rotation lock).
  virtual Status RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType,
                                   const void* pData, uint32_t nSize) {
    return RegSetValue(key, pszName, dwType, pData, nSize);
  }
  virtual void RegCloseKey(RegKey key) = 0;
  struct RegValue {
    std::string strName;
    uint32_t dwType;
    std::string data;  // raw bytes
  };
  virtual Status RegEnumValues(RegKey key, std::vector<RegValue>* pValues) = 0;
  // A secret setting, protected at rest (Win32: DPAPI in machine scope as REG_BINARY; POSIX: a
  // value only its owner can read).
  virtual Status LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) = 0;

  // Threads. Created suspended when bSuspended.
  virtual Result<std::unique_ptr<Thread>> CreateThread(ThreadKind kind, ThreadBody body,
                                                       void* pParam, bool bSuspended) = 0;
  // Waits up to dwMs for every task thread to end: true when none runs, false when the bound
  // passed first (an answer, not a failure).
  virtual bool WaitTaskThreads(uint32_t dwMs) = 0;
  // At the module's unload, once the stop is set: abandons every task thread that is blocked
  // in a call of the internet client or of the system that the unload cannot interrupt or that
  // waits for the unload itself. Such a thread ends when its call returns, without running
  // the module's code again or recording anything; the module records what it was working on.
  // The other threads are waited for. The number abandoned; 0 where every call can be interrupted
  // (the threads are waited for by the unload itself) and outside an unload.
  virtual uint32_t AbandonStalledThreads() { return 0; }
  // Waits up to dwMs for the event to be set; true when it was. The pauses of the module's
  // threads are made here, so that a test sees each one and can let time pass without sleeping.
  virtual bool WaitEvent(CEvent& event, uint32_t dwMs);
  // Pauses the calling thread for at least dwMicroseconds, where no event can end the pause: the
  // back-off between the attempts at a file or lock that another process holds for a moment, and
  // the unload's look at the host's calls still running. Made here for the reason WaitEvent is.
  // An answer, not a failure: the microseconds that passed, which a bounded retry counts against
  // its bound (a test's platform may let the time pass at once and answer dwMicroseconds).
  virtual uint32_t Pause(uint32_t dwMicroseconds);

  // The system's internet client is loaded on first use, so that a host that never uploads never
  // maps it, and it is tried once. Both calls succeed when it is loaded; when it cannot be, every
  // call fails with the loader's error (such as ERROR_MOD_NOT_FOUND, 126, for a library that cannot
  // be opened, ERROR_PROC_NOT_FOUND, 127, for one that lacks a function, ERROR_DLL_INIT_FAILED,
  // 1114, for one that cannot start or a load refused at unload), and the call that tried
  // gets the loader's reason in *pstrCause, every other call an empty text.
  //
  // The service's start-up calls PreloadInternetClient on the thread that loads the module, and
  // each attempt calls LoadInternetClient before its first use. The
  // POSIX backend loads the client there: on one of the module's own threads a dlopen could wait
  // for the dynamic loader's lock while an unload holds it, waiting for that very thread. The
  // Win32 backend does not (no DLL may be loaded inside DllMain) and succeeds: the first
  // attempt loads the client (LoadInternetClient) through calls that an unload can abandon
  // while they wait for the loader lock (AbandonStalledThreads).
  virtual Status PreloadInternetClient(std::string* pstrCause) = 0;
  virtual Status LoadInternetClient(std::string* pstrCause) = 0;
  // FTP through the system's internet client, once it is loaded. Fails when no session can be
  // opened.
  virtual Result<std::unique_ptr<InternetSession>> OpenInternetSession() = 0;
};

// The platform in use: the real backend unless a test installed another.
Platform& Sys();
// Installs a platform (tests wrap the real one); nullptr restores the real backend. Returns the
// one installed before, so that a scoped installer can put it back.
Platform* SetPlatformForTest(Platform* pPlatform);
// The real backend of this build.
Platform& NativePlatform();

}  // namespace velm
