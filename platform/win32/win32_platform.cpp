// The Win32 backend: every service of the platform seam through the ANSI ("A") Win32 functions,
// so paths and texts stay in the system's code page and results are the system's own numbers.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crlf_text.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"
#include "platform/win32/win32_libraries.h"
#include "platform/win32/win32_system_calls.h"
// After windows.h.
#include <winternl.h>

namespace velm {

namespace {

using win32::LastErrorStatus;
using win32::StatusOf;

static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 units are wchar_t on Windows");

HKEY ToHKey(RegKey key) { return reinterpret_cast<HKEY>(key); }

// A function of a system DLL that not every system has, looked up when the module is loaded:
// looking it up takes the loader lock, which a thread of the module must never wait for later
// (the thread that unloads the module holds it and waits for the module's threads).
template <typename Fn>
Fn SystemFunction(const char* pszModule, const char* pszName) {
  HMODULE hModule = ::GetModuleHandleA(pszModule);
  FARPROC p = hModule ? ::GetProcAddress(hModule, pszName) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

using PfnQueryInformationFile = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                             FILE_INFORMATION_CLASS);
const PfnQueryInformationFile g_pfnQueryInformationFile =
    SystemFunction<PfnQueryInformationFile>("ntdll.dll", "NtQueryInformationFile");
// Exported by Wine's ntdll only.
using PfnWineVersion = const char*(CDECL*)();
const bool g_bUnderWine =
    SystemFunction<PfnWineVersion>("ntdll.dll", "wine_get_version") != nullptr;
// RegDeleteTreeA is not on every system the module runs on: looked up rather than imported.
using PfnRegDeleteTree = LSTATUS(WINAPI*)(HKEY, LPCSTR);
const PfnRegDeleteTree g_pfnRegDeleteTree =
    SystemFunction<PfnRegDeleteTree>("advapi32.dll", "RegDeleteTreeA");

// The attributes and the size of an open file, from one query of the system (what
// GetFileAttributesEx asks of a path), so that a record's open costs no more calls than its
// size did.
bool QueryOpenFile(HANDLE hFile, DWORD* pdwAttributes, uint64_t* pnSize) {
  if (const PfnQueryInformationFile pfnQuery = g_pfnQueryInformationFile) {
    IO_STATUS_BLOCK io{};
    FILE_NETWORK_OPEN_INFORMATION info{};
    if (pfnQuery(hFile, &io, &info, sizeof info, FileNetworkOpenInformation) >= 0) {
      *pdwAttributes = info.FileAttributes;
      *pnSize = static_cast<uint64_t>(info.EndOfFile.QuadPart);
      return true;
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(hFile, &info)) return false;
  *pdwAttributes = info.dwFileAttributes;
  *pnSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

// The attributes of an open file. The query for the attributes and the reparse tag alone costs
// Wine a quarter less than the one that has the size too.
bool QueryOpenFileAttributes(HANDLE hFile, DWORD* pdwAttributes) {
  if (const PfnQueryInformationFile pfnQuery = g_pfnQueryInformationFile) {
    IO_STATUS_BLOCK io{};
    FILE_ATTRIBUTE_TAG_INFORMATION info{};
    if (pfnQuery(hFile, &io, &info, sizeof info, FileAttributeTagInformation) >= 0) {
      *pdwAttributes = info.FileAttributes;
      return true;
    }
  }
  uint64_t nSize = 0;
  return QueryOpenFile(hFile, pdwAttributes, &nSize);
}

// The attributes and the size of an open file, in the fewest calls to the system: one query on
// Windows; under Wine the attributes' own query and the size, which Wine reads in the process
// without asking its server.
bool QueryOpenFileForWrite(HANDLE hFile, DWORD* pdwAttributes, uint64_t* pnSize) {
  if (!g_bUnderWine) return QueryOpenFile(hFile, pdwAttributes, pnSize);
  LARGE_INTEGER size{};
  if (!QueryOpenFileAttributes(hFile, pdwAttributes) || !::GetFileSizeEx(hFile, &size)) {
    return false;
  }
  *pnSize = static_cast<uint64_t>(size.QuadPart);
  return true;
}

// True when the file at pszPath is a symbolic link or another reparse point: a file the module
// does not move, delete or open (ERROR_STOPPED_ON_SYMLINK).
bool RefuseLink(const char* pszPath) {
  const DWORD dwAttributes = ::GetFileAttributesA(pszPath);
  return dwAttributes != INVALID_FILE_ATTRIBUTES &&
         (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The C runtime's error number for a failed CreateFile, as fopen would set it.
int ErrnoFromWin32(DWORD dwErr) {
  switch (dwErr) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EACCES;
  }
}

// A file opened with a share mode that keeps every writer but its holder out, so the size and
// the position known here stay true while it is open: seeking to the end and asking the size
// cost no query of the system, and a write names its offset, so the system's file pointer is
// moved only for a read or a truncation.
class Win32File final : public File {
 public:
  Win32File(HANDLE hFile, uint64_t nSize) : m_hFile(hFile), m_nSize(nSize) {}
  ~Win32File() override {
    if (m_hFile != INVALID_HANDLE_VALUE) ::CloseHandle(m_hFile);
  }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  Status SeekToEnd() override { return MoveTo(m_nSize); }
  Status Seek(uint64_t nPos) override { return MoveTo(nPos); }

  Status Write(const void* pData, size_t n) override {
    const char* p = static_cast<const char*>(pData);
    while (n > 0) {
      const DWORD dwChunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
      DWORD dwWritten = 0;
      BOOL bOk = FALSE;
      if (g_bUnderWine) {
        // Wine makes a write that names its offset a round trip to its server (about 20 us,
        // against 1 us for a write at the file pointer, which it moves in the process itself).
        const Status moved = PointerToPos();
        if (moved.Failed()) return moved;
        bOk = ::WriteFile(m_hFile, p, dwChunk, &dwWritten, nullptr);
      } else {
        // On a handle opened for synchronous use the write is done on return, and the system's
        // file pointer is left after it.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(m_nPos);
        at.OffsetHigh = static_cast<DWORD>(m_nPos >> 32);
        bOk = ::WriteFile(m_hFile, p, dwChunk, &dwWritten, &at);
      }
      m_bPointerAtPos = true;
      m_nPos += dwWritten;
      if (m_nPos > m_nSize) m_nSize = m_nPos;
      if (!bOk) return LastErrorStatus();
      if (dwWritten == 0) return Status(ERROR_WRITE_FAULT);
      p += dwWritten;
      n -= dwWritten;
    }
    return Status();
  }

  Result<size_t> Read(void* pData, size_t n) override {
    const Status moved = PointerToPos();
    if (moved.Failed()) return moved;
    const DWORD dwWant = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD dwRead = 0;
    if (!::ReadFile(m_hFile, pData, dwWant, &dwRead, nullptr)) return LastErrorStatus();
    m_nPos += dwRead;
    return static_cast<size_t>(dwRead);
  }

  Result<uint64_t> Size() override { return m_nSize; }

  Status Truncate(uint64_t nSize) override {
    Status status = MoveTo(nSize);
    if (status.Ok()) status = PointerToPos();
    if (status.Ok()) status = StatusOf(::SetEndOfFile(m_hFile));
    if (status.Ok()) m_nSize = nSize;
    return status;
  }

  Status Close() override {
    if (m_hFile == INVALID_HANDLE_VALUE) return Status();
    const Status closed = StatusOf(::CloseHandle(m_hFile));
    m_hFile = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  Status MoveTo(uint64_t nPos) {
    if (m_hFile == INVALID_HANDLE_VALUE) return Status(ERROR_INVALID_HANDLE);
    if (nPos > static_cast<uint64_t>(INT64_MAX)) return Status(ERROR_NEGATIVE_SEEK);
    m_bPointerAtPos = m_bPointerAtPos && nPos == m_nPos;
    m_nPos = nPos;
    return Status();
  }
  // Moves the system's file pointer to the position kept here, for the calls that use it.
  Status PointerToPos() {
    if (m_bPointerAtPos) return Status();
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(m_nPos);
    if (!::SetFilePointerEx(m_hFile, pos, nullptr, FILE_BEGIN)) return LastErrorStatus();
    m_bPointerAtPos = true;
    return Status();
  }

  HANDLE m_hFile;
  uint64_t m_nSize;
  uint64_t m_nPos = 0;
  // A new handle's pointer is at the start, where m_nPos begins.
  bool m_bPointerAtPos = true;
};

// The trace file, opened to append only, so that every write goes to the end of the file. "\n"
// goes out as CR LF, as text mode writes it.
class Win32TraceFile final : public TraceFile {
 public:
  explicit Win32TraceFile(HANDLE hFile) : m_hFile(hFile) {}
  ~Win32TraceFile() override {
    if (m_hFile != INVALID_HANDLE_VALUE) ::CloseHandle(m_hFile);
  }
  Win32TraceFile(const Win32TraceFile&) = delete;
  Win32TraceFile& operator=(const Win32TraceFile&) = delete;

  Status Write(const char* pText, size_t n) override {
    if (m_hFile == INVALID_HANDLE_VALUE) return Status(ERROR_INVALID_HANDLE);
    const CrLfText text(pText, n);
    const char* pOut = text.Data();
    const size_t nOut = text.Size();
    if (nOut == 0) return Status();
    if (nOut > 0x7FFFFFFFu) return Status(ERROR_INVALID_PARAMETER);
    // Windows appends through a handle that may append only in one step. Wine finds the end and
    // writes there in two, which concurrent writers (threads, processes) interleave, so that
    // they overwrite each other's entries: there a lock on a byte far past any real end makes
    // them one for every writer. It is taken once per handle and ends when the handle is
    // closed, right after the entry.
    if (g_bUnderWine && !m_bLocked) {
      OVERLAPPED range{};
      range.Offset = 0xFFFFFFFEu;
      range.OffsetHigh = 0x7FFFFFFFu;
      m_bLocked = ::LockFileEx(m_hFile, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != FALSE;
    }
    DWORD dwWritten = 0;
    if (!::WriteFile(m_hFile, pOut, static_cast<DWORD>(nOut), &dwWritten, nullptr))
      return LastErrorStatus();
    return dwWritten == nOut ? Status() : Status(ERROR_WRITE_FAULT);
  }

  Status Close() override {
    if (m_hFile == INVALID_HANDLE_VALUE) return Status();
    const Status closed = StatusOf(::CloseHandle(m_hFile));
    m_hFile = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE m_hFile;
  bool m_bLocked = false;
};

// A byte-range lock on the file's first byte. Locks belong to the handle: a second handle of the
// same process meets the lock as another process does.
class Win32FileLock final : public FileLock {
 public:
  explicit Win32FileLock(HANDLE hFile) : m_hFile(hFile) {}
  ~Win32FileLock() override {
    // Closing would unlock too, but only once the system gets to it: unlocking is at once.
    OVERLAPPED range{};
    ::UnlockFileEx(m_hFile, 0, 1, 0, &range);
    ::CloseHandle(m_hFile);
  }
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;

 private:
  HANDLE m_hFile;
};

// Deletes a key with everything below it, for systems without RegDeleteTreeA.
LSTATUS DeleteTreeByHand(HKEY hRoot, const char* pszSubKey) {
  HKEY hKey = nullptr;
  LSTATUS status = ::RegOpenKeyExA(hRoot, pszSubKey, 0, KEY_ALL_ACCESS, &hKey);
  if (status != ERROR_SUCCESS) return status;
  // Always delete the first subkey: the indices move as keys go.
  for (;;) {
    char szName[256];
    DWORD cchName = sizeof(szName);
    status = ::RegEnumKeyExA(hKey, 0, szName, &cchName, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_SUCCESS) status = DeleteTreeByHand(hKey, szName);
    if (status != ERROR_SUCCESS) {
      ::RegCloseKey(hKey);
      return status;
    }
  }
  ::RegCloseKey(hKey);
  return ::RegDeleteKeyA(hRoot, pszSubKey);
}

// Wipes a buffer that held a secret; the compiler may not drop it.
void WipeSecret(void* p, size_t n) {
  if (p && n) ::SecureZeroMemory(p, n);
}

class Win32Platform final : public Platform, public ToolPlatform {
 public:
  LocalTime Now() override {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
  }
  uint32_t ProcessId() override { return ::GetCurrentProcessId(); }
  uint32_t ThreadId() override { return ::GetCurrentThreadId(); }

  std::string ExecutablePath() override {
    char szPath[MAX_PATH + 1] = {};
    const DWORD n = ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    return std::string(szPath, n > MAX_PATH ? MAX_PATH : n);
  }

  Result<std::unique_ptr<File>> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                         FileDisposition disposition) override {
    const DWORD dwAccess = access == FileAccess::Read ? GENERIC_READ : GENERIC_WRITE;
    const DWORD dwShare = share == FileShare::Read ? FILE_SHARE_READ : 0;
    const DWORD dwDisposition =
        disposition == FileDisposition::OpenExisting ? OPEN_EXISTING : OPEN_ALWAYS;
    // A reparse point is opened as itself, not followed, and then refused.
    HANDLE hFile = win32::g_systemCalls.pfnCreateFileA(
        pszPath, dwAccess, dwShare, nullptr, dwDisposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD dwErr = ::GetLastError();
    if (hFile != INVALID_HANDLE_VALUE) {
      DWORD dwAttributes = 0;
      uint64_t nSize = 0;
      if (!QueryOpenFileForWrite(hFile, &dwAttributes, &nSize)) {
        dwErr = ::GetLastError();
      } else if ((dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        dwErr = kErrStoppedOnSymlink;
      } else {
        return std::unique_ptr<File>(std::make_unique<Win32File>(hFile, nSize));
      }
      ::CloseHandle(hFile);
    }
    return Status(dwErr != ERROR_SUCCESS ? dwErr : ERROR_GEN_FAILURE);
  }

  Result<std::unique_ptr<TraceFile>> OpenTraceFile(const char* pszPath) override {
    // As fopen(path, "a+") opens it (read and append only, shared, created when missing), but
    // never through a link.
    HANDLE hFile = win32::g_systemCalls.pfnCreateFileA(
        pszPath, FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return Status(ErrnoFromWin32(::GetLastError()));
    DWORD dwAttributes = 0;
    if (!QueryOpenFileAttributes(hFile, &dwAttributes) ||
        (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(hFile);
      return Status(EACCES);
    }
    return std::unique_ptr<TraceFile>(std::make_unique<Win32TraceFile>(hFile));
  }

  Status GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(pszPath, GetFileExInfoStandard, &data)) return LastErrorStatus();
    const bool bLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (pSize)
      *pSize = bLink ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (pDirectory) *pDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return Status();
  }

  Status SetFileAttributesNormal(const char* pszPath) override {
    if (RefuseLink(pszPath)) return Status(kErrStoppedOnSymlink);
    return StatusOf(::SetFileAttributesA(pszPath, FILE_ATTRIBUTE_NORMAL));
  }

  Status DeleteFile(const char* pszPath) override {
    if (RefuseLink(pszPath)) return Status(kErrStoppedOnSymlink);
    return StatusOf(::DeleteFileA(pszPath));
  }

  Status MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) override {
    if (RefuseLink(pszFrom)) return Status(kErrStoppedOnSymlink);
    return StatusOf(::MoveFileExA(pszFrom, pszTo, bReplace ? MOVEFILE_REPLACE_EXISTING : 0));
  }

  Status DeleteFileAtRestart(const char* pszPath) override {
    return StatusOf(::MoveFileExA(pszPath, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  }

  Result<uint64_t> GetFreeSpace(const char* pszDirectory) override {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExA(pszDirectory, &available, nullptr, nullptr))
      return LastErrorStatus();
    return static_cast<uint64_t>(available.QuadPart);
  }

  Status FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) override {
    if (pEntries) pEntries->clear();
    WIN32_FIND_DATAA fd;
    HANDLE hFind = ::FindFirstFileA(pszPattern, &fd);
    if (hFind == INVALID_HANDLE_VALUE) {
      // An existing directory without a matching entry is an empty result, not a failure.
      const DWORD dwErr = ::GetLastError();
      return dwErr == ERROR_FILE_NOT_FOUND ? Status() : LastErrorStatus();
    }
    bool bOk = true;
    try {
      do {
        if (pEntries)
          pEntries->push_back(FindEntry{fd.cFileName,
                                        (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                        (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
      } while (::FindNextFileA(hFind, &fd));
      bOk = ::GetLastError() == ERROR_NO_MORE_FILES;
    } catch (...) {
      ::FindClose(hFind);
      throw;
    }
    const DWORD dwErr = ::GetLastError();
    ::FindClose(hFind);
    return bOk ? Status() : Status(dwErr != ERROR_SUCCESS ? dwErr : ERROR_GEN_FAILURE);
  }

  Result<std::unique_ptr<FileLock>> TakeFileLock(const char* pszPath) override {
    // Every other open may share the file: it is the range lock that excludes. A reparse point
    // is opened as itself and refused.
    HANDLE hFile = win32::g_systemCalls.pfnCreateFileA(
        pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD dwErr = ::GetLastError();
    std::unique_ptr<FileLock> pLock;
    if (hFile != INVALID_HANDLE_VALUE) {
      DWORD dwAttributes = 0;
      uint64_t nSize = 0;
      OVERLAPPED range{};
      if (!QueryOpenFile(hFile, &dwAttributes, &nSize)) {
        dwErr = ::GetLastError();
      } else if ((dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        dwErr = kErrStoppedOnSymlink;
      } else if (!::LockFileEx(hFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                               &range)) {
        dwErr = ::GetLastError();
      } else {
        dwErr = kErrSuccess;
        try {
          pLock = std::make_unique<Win32FileLock>(hFile);
        } catch (...) {
          ::UnlockFileEx(hFile, 0, 1, 0, &range);
          dwErr = kErrNotEnoughMemory;
        }
      }
      if (!pLock) ::CloseHandle(hFile);
    }
    if (pLock) return pLock;
    return Status(dwErr != ERROR_SUCCESS ? dwErr : ERROR_GEN_FAILURE);
  }

  uint32_t GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                   const char* pszDefault, char* pBuf, uint32_t nSize,
                                   const char* pszFile) override {
    return ::GetPrivateProfileStringA(pszSection, pszKey, pszDefault, pBuf, nSize, pszFile);
  }

  // Both conversions write at least one unit of any text they take, so 0 is their failure.
  Result<int> AnsiToWide(const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) override {
    const int n =
        ::MultiByteToWideChar(CP_ACP, 0, pSrc, cchSrc, reinterpret_cast<wchar_t*>(pDst), cchDst);
    if (n == 0) return win32::LastErrorStatus();
    return n;
  }

  Result<int> WideToAnsi(const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) override {
    const int n = ::WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(pSrc), cchSrc,
                                        pDst, cchDst, nullptr, nullptr);
    if (n == 0) return win32::LastErrorStatus();
    return n;
  }

  uint32_t AnsiCodePage() override { return ::GetACP(); }

  Status RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) override {
    HKEY hKey = nullptr;
    const LSTATUS status = ::RegOpenKeyExA(ToHKey(root), pszSubKey, 0, KEY_ALL_ACCESS, &hKey);
    if (pKey) *pKey = status == ERROR_SUCCESS ? reinterpret_cast<RegKey>(hKey) : 0;
    return Status(static_cast<WinError>(status));
  }

  Status RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                       uint32_t* pSize) override {
    DWORD dwType = REG_NONE;
    DWORD dwSize = pSize ? *pSize : 0;
    const LSTATUS status = ::RegQueryValueExA(ToHKey(key), pszName, nullptr, &dwType,
                                              static_cast<BYTE*>(pData), pSize ? &dwSize : nullptr);
    if (pType) *pType = dwType;
    if (pSize) *pSize = dwSize;
    return Status(static_cast<WinError>(status));
  }

  Status RegSetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                     uint32_t nSize) override {
    return Status(static_cast<WinError>(
        ::RegSetValueExA(ToHKey(key), pszName, 0, dwType, static_cast<const BYTE*>(pData), nSize)));
  }

  void RegCloseKey(RegKey key) override {
    if (key) ::RegCloseKey(ToHKey(key));
  }

  Status RegCreateKey(RegKey root, const char* pszSubKey, RegKey* pKey) override {
    HKEY hKey = nullptr;
    const LSTATUS status = ::RegCreateKeyExA(ToHKey(root), pszSubKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &hKey, nullptr);
    if (pKey) *pKey = status == ERROR_SUCCESS ? reinterpret_cast<RegKey>(hKey) : 0;
    return Status(static_cast<WinError>(status));
  }

  Status RegDeleteValue(RegKey key, const char* pszName) override {
    return Status(static_cast<WinError>(::RegDeleteValueA(ToHKey(key), pszName)));
  }

  Status RegDeleteTree(RegKey root, const char* pszSubKey) override {
    if (!pszSubKey || !*pszSubKey) return Status(kErrInvalidParameter);
    if (g_pfnRegDeleteTree) {
      return Status(static_cast<WinError>(g_pfnRegDeleteTree(ToHKey(root), pszSubKey)));
    }
    return Status(static_cast<WinError>(DeleteTreeByHand(ToHKey(root), pszSubKey)));
  }

  Status RegEnumValues(RegKey key, std::vector<RegValue>* pValues) override {
    if (pValues) pValues->clear();
    DWORD cchMaxName = 0;
    DWORD cbMaxData = 0;
    LSTATUS status =
        ::RegQueryInfoKeyA(ToHKey(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, &cchMaxName, &cbMaxData, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return Status(static_cast<WinError>(status));
    std::vector<char> name(cchMaxName + 1);
    std::vector<BYTE> data(cbMaxData + 1);
    for (DWORD dwIndex = 0;;) {
      DWORD cchName = static_cast<DWORD>(name.size());
      DWORD cbData = static_cast<DWORD>(data.size());
      DWORD dwType = REG_NONE;
      status = ::RegEnumValueA(ToHKey(key), dwIndex, name.data(), &cchName, nullptr, &dwType,
                               data.data(), &cbData);
      if (status == ERROR_NO_MORE_ITEMS) return Status();
      if (status == ERROR_MORE_DATA) {
        // A value grew since the size query: make room and ask again for the same index.
        name.resize(name.size() * 2 + 256);
        data.resize(data.size() * 2 + 256);
        continue;
      }
      if (status != ERROR_SUCCESS) return Status(static_cast<WinError>(status));
      if (pValues)
        pValues->push_back(RegValue{std::string(name.data(), cchName), dwType,
                                    std::string(reinterpret_cast<char*>(data.data()), cbData)});
      ++dwIndex;
    }
  }

  Status RegEnumSubKeys(RegKey key, std::vector<std::string>* pNames) override {
    pNames->clear();
    for (DWORD dwIndex = 0;; ++dwIndex) {
      char szName[256];  // the longest key name the registry allows, and its terminator
      DWORD cchName = sizeof(szName);
      const LSTATUS status = ::RegEnumKeyExA(ToHKey(key), dwIndex, szName, &cchName, nullptr,
                                             nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) return Status();
      if (status != ERROR_SUCCESS) return Status(static_cast<WinError>(status));
      pNames->emplace_back(szName, cchName);
    }
  }

  Status LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) override {
    if (pSecret) pSecret->clear();
    HKEY hKey = nullptr;
    LSTATUS status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszSubKey, 0, KEY_QUERY_VALUE, &hKey);
    if (status != ERROR_SUCCESS) return Status(static_cast<WinError>(status));
    DWORD dwType = REG_NONE;
    DWORD cbData = 0;
    status = ::RegQueryValueExA(hKey, pszName, nullptr, &dwType, nullptr, &cbData);
    std::vector<BYTE> blob;
    if (status == ERROR_SUCCESS) {
      blob.resize(cbData ? cbData : 1);
      status = ::RegQueryValueExA(hKey, pszName, nullptr, &dwType, blob.data(), &cbData);
    }
    ::RegCloseKey(hKey);
    if (status != ERROR_SUCCESS) return Status(static_cast<WinError>(status));
    // Only a value this backend protected is taken; a plain text would be a secret left open.
    if (dwType != REG_BINARY || cbData == 0) return Status(kErrInvalidParameter);

    DATA_BLOB in{cbData, blob.data()};
    DATA_BLOB out{0, nullptr};
    // The first upload of a load asks for the secret, and the system may load DLLs for it: an
    // outside call, which the module's unload can abandon should it wait for the loader lock.
    auto pfnUnprotect = win32::g_systemCalls.pfnCryptUnprotectData;
    if (!pfnUnprotect)
      pfnUnprotect = win32::LoadedFunction<decltype(&::CryptUnprotectData)>(
          win32::Crypt32Library(), win32::kCryptUnprotectData);
    if (!pfnUnprotect ||
        !win32::CallOutside(win32::OutsideCall{}, pfnUnprotect, &in, static_cast<LPWSTR*>(nullptr),
                            static_cast<DATA_BLOB*>(nullptr), static_cast<PVOID>(nullptr),
                            static_cast<CRYPTPROTECT_PROMPTSTRUCT*>(nullptr),
                            static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN), &out)) {
      const DWORD dwErr = ::GetLastError();
      return Status(dwErr != 0 ? static_cast<WinError>(dwErr) : kErrAccessDenied);
    }
    Status result;
    try {
      if (pSecret) pSecret->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    } catch (...) {
      result = Status(kErrNotEnoughMemory);
    }
    WipeSecret(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return result;
  }

  Status StoreSecret(const char* pszSubKey, const char* pszName,
                     const std::string& strSecret) override {
    HKEY hKey = nullptr;
    LSTATUS status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszSubKey, 0, KEY_SET_VALUE, &hKey);
    if (status != ERROR_SUCCESS) return Status(static_cast<WinError>(status));
    // The plain text is copied once so that DPAPI gets a buffer we may wipe.
    std::vector<BYTE> plain(strSecret.begin(), strSecret.end());
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.empty() ? nullptr : plain.data()};
    DATA_BLOB out{0, nullptr};
    const BOOL bProtected = win32::g_systemCalls.pfnCryptProtectData(
        &in, nullptr, nullptr, nullptr, nullptr,
        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
    const DWORD dwErr = ::GetLastError();
    WipeSecret(plain.data(), plain.size());
    if (!bProtected) {
      ::RegCloseKey(hKey);
      return Status(dwErr != 0 ? static_cast<WinError>(dwErr) : kErrAccessDenied);
    }
    status = ::RegSetValueExA(hKey, pszName, 0, REG_BINARY, out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    ::RegCloseKey(hKey);
    return Status(static_cast<WinError>(status));
  }

  Result<std::unique_ptr<Thread>> CreateThread(ThreadKind kind, ThreadBody body, void* pParam,
                                               bool bSuspended) override {
    return win32::CreateNativeThread(kind, body, pParam, bSuspended);
  }

  bool WaitTaskThreads(uint32_t dwMs) override { return win32::WaitTaskThreads(dwMs); }
  uint32_t AbandonStalledThreads() override { return win32::AbandonStalledThreads(); }

  Status PreloadInternetClient(std::string* pstrCause) override {
    if (pstrCause) pstrCause->clear();
    return Status();
  }
  Status LoadInternetClient(std::string* pstrCause) override {
    return win32::WinInetLibrary().Load(pstrCause);
  }
  Result<std::unique_ptr<InternetSession>> OpenInternetSession() override {
    return win32::OpenWinInetSession();
  }
};

}  // namespace

namespace win32 {
constinit SystemCallTable g_systemCalls = {&::CreateFileA, &::CryptProtectData, nullptr};
}  // namespace win32

namespace {
Win32Platform& Backend() {
  static Win32Platform s_platform;
  return s_platform;
}
}  // namespace

Platform& NativePlatform() { return Backend(); }

ToolPlatform& NativeTools() { return Backend(); }

}  // namespace velm
