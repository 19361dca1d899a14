// The Win32 backend: every service of the platform seam through the ANSI ("A") Win32 functions,
// so paths and texts stay in the system's code page and results are the system's own numbers.
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"
#include "platform/win32/win32_libraries.h"

namespace velm {

namespace {

static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 units are wchar_t on Windows");

HKEY ToHKey(RegKey key) { return reinterpret_cast<HKEY>(key); }

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE hFile) : m_hFile(hFile) {}
  ~Win32File() override {
    if (m_hFile != INVALID_HANDLE_VALUE) ::CloseHandle(m_hFile);
  }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  bool SeekToEnd() override {
    LARGE_INTEGER zero{};
    return ::SetFilePointerEx(m_hFile, zero, nullptr, FILE_END) != FALSE;
  }

  bool Write(const void* pData, size_t n) override {
    const char* p = static_cast<const char*>(pData);
    while (n > 0) {
      const DWORD dwChunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
      DWORD dwWritten = 0;
      if (!::WriteFile(m_hFile, p, dwChunk, &dwWritten, nullptr)) return false;
      if (dwWritten == 0) {
        ::SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      p += dwWritten;
      n -= dwWritten;
    }
    return true;
  }

  bool Read(void* pData, size_t n, size_t* pRead) override {
    const DWORD dwWant = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD dwRead = 0;
    const BOOL bOk = ::ReadFile(m_hFile, pData, dwWant, &dwRead, nullptr);
    if (pRead) *pRead = bOk ? dwRead : 0;
    return bOk != FALSE;
  }

  bool Size(uint64_t* pSize) override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(m_hFile, &size)) return false;
    if (pSize) *pSize = static_cast<uint64_t>(size.QuadPart);
    return true;
  }

  bool Truncate(uint64_t nSize) override {
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(nSize);
    return ::SetFilePointerEx(m_hFile, pos, nullptr, FILE_BEGIN) != FALSE &&
           ::SetEndOfFile(m_hFile) != FALSE;
  }

  bool Close() override {
    if (m_hFile == INVALID_HANDLE_VALUE) return true;
    const BOOL bOk = ::CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    return bOk != FALSE;
  }

 private:
  HANDLE m_hFile;
};

// The C runtime's stream in text mode: it turns "\n" into CR LF, as the trace file needs.
class Win32TraceFile final : public TraceFile {
 public:
  explicit Win32TraceFile(FILE* pFile) : m_pFile(pFile) {}
  ~Win32TraceFile() override {
    if (m_pFile) std::fclose(m_pFile);
  }
  Win32TraceFile(const Win32TraceFile&) = delete;
  Win32TraceFile& operator=(const Win32TraceFile&) = delete;

  bool Write(const char* pText, size_t n) override {
    if (!m_pFile) return false;
    // The C runtime's append seeks to the end and then writes: two steps that concurrent writers
    // (threads, processes) can interleave and so overwrite each other's entries. A lock on a
    // byte far past any real end makes the two steps one for every writer of the file.
    HANDLE hFile = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(m_pFile)));
    OVERLAPPED range{};
    range.Offset = 0xFFFFFFFEu;
    range.OffsetHigh = 0x7FFFFFFFu;
    const bool bLocked = hFile != INVALID_HANDLE_VALUE &&
                         ::LockFileEx(hFile, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != FALSE;
    const bool bWritten = std::fwrite(pText, 1, n, m_pFile) == n && std::fflush(m_pFile) == 0;
    if (bLocked) ::UnlockFileEx(hFile, 0, 1, 0, &range);
    return bWritten;
  }

  int Close() override {
    if (!m_pFile) return 0;
    const int nResult = std::fclose(m_pFile);
    m_pFile = nullptr;
    return nResult == 0 ? 0 : -1;
  }

 private:
  FILE* m_pFile;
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

class Win32Platform final : public Platform {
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

  WinError LastError() override { return ::GetLastError(); }

  std::unique_ptr<File> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                 FileDisposition disposition, WinError* pErr) override {
    const DWORD dwAccess = access == FileAccess::Read ? GENERIC_READ : GENERIC_WRITE;
    const DWORD dwShare = share == FileShare::Read ? FILE_SHARE_READ : 0;
    const DWORD dwDisposition =
        disposition == FileDisposition::OpenExisting ? OPEN_EXISTING : OPEN_ALWAYS;
    HANDLE hFile = ::CreateFileA(pszPath, dwAccess, dwShare, nullptr, dwDisposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
      const DWORD dwErr = ::GetLastError();
      if (pErr) *pErr = dwErr;
      ::SetLastError(dwErr);
      return nullptr;
    }
    if (pErr) *pErr = kErrSuccess;
    return std::make_unique<Win32File>(hFile);
  }

  std::unique_ptr<TraceFile> OpenTraceFile(const char* pszPath, int* pErrno) override {
    FILE* pFile = std::fopen(pszPath, "a+");
    if (!pFile) {
      const int nErr = errno;
      if (pErrno) *pErrno = nErr != 0 ? nErr : EINVAL;
      return nullptr;
    }
    if (pErrno) *pErrno = 0;
    return std::make_unique<Win32TraceFile>(pFile);
  }

  bool GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(pszPath, GetFileExInfoStandard, &data)) return false;
    if (pSize) *pSize = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (pDirectory) *pDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
  }

  bool SetFileAttributesNormal(const char* pszPath) override {
    return ::SetFileAttributesA(pszPath, FILE_ATTRIBUTE_NORMAL) != FALSE;
  }

  bool DeleteFile(const char* pszPath) override { return ::DeleteFileA(pszPath) != FALSE; }

  bool MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) override {
    return ::MoveFileExA(pszFrom, pszTo, bReplace ? MOVEFILE_REPLACE_EXISTING : 0) != FALSE;
  }

  bool DeleteFileAtRestart(const char* pszPath) override {
    return ::MoveFileExA(pszPath, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
  }

  bool GetFreeSpace(uint64_t* pBytesAvailable) override {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExA(nullptr, &available, nullptr, nullptr)) return false;
    if (pBytesAvailable) *pBytesAvailable = available.QuadPart;
    return true;
  }

  bool FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) override {
    if (pEntries) pEntries->clear();
    WIN32_FIND_DATAA fd;
    HANDLE hFind = ::FindFirstFileA(pszPattern, &fd);
    if (hFind == INVALID_HANDLE_VALUE) {
      // An existing directory without a matching entry is an empty result, not a failure.
      return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    bool bOk = true;
    try {
      do {
        if (pEntries)
          pEntries->push_back(
              FindEntry{fd.cFileName, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
      } while (::FindNextFileA(hFind, &fd));
      bOk = ::GetLastError() == ERROR_NO_MORE_FILES;
    } catch (...) {
      ::FindClose(hFind);
      throw;
    }
    const DWORD dwErr = ::GetLastError();
    ::FindClose(hFind);
    ::SetLastError(dwErr);
    return bOk;
  }

  uint32_t GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                   const char* pszDefault, char* pBuf, uint32_t nSize,
                                   const char* pszFile) override {
    return ::GetPrivateProfileStringA(pszSection, pszKey, pszDefault, pBuf, nSize, pszFile);
  }

  int AnsiToWide(const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) override {
    return ::MultiByteToWideChar(CP_ACP, 0, pSrc, cchSrc, reinterpret_cast<wchar_t*>(pDst), cchDst);
  }

  int WideToAnsi(const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) override {
    return ::WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(pSrc), cchSrc, pDst,
                                 cchDst, nullptr, nullptr);
  }

  uint32_t AnsiCodePage() override { return ::GetACP(); }

  WinError RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) override {
    HKEY hKey = nullptr;
    const LSTATUS status = ::RegOpenKeyExA(ToHKey(root), pszSubKey, 0, KEY_ALL_ACCESS, &hKey);
    if (pKey) *pKey = status == ERROR_SUCCESS ? reinterpret_cast<RegKey>(hKey) : 0;
    return static_cast<WinError>(status);
  }

  WinError RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                         uint32_t* pSize) override {
    DWORD dwType = REG_NONE;
    DWORD dwSize = pSize ? *pSize : 0;
    const LSTATUS status = ::RegQueryValueExA(ToHKey(key), pszName, nullptr, &dwType,
                                              static_cast<BYTE*>(pData), pSize ? &dwSize : nullptr);
    if (pType) *pType = dwType;
    if (pSize) *pSize = dwSize;
    return static_cast<WinError>(status);
  }

  WinError RegSetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                       uint32_t nSize) override {
    return static_cast<WinError>(
        ::RegSetValueExA(ToHKey(key), pszName, 0, dwType, static_cast<const BYTE*>(pData), nSize));
  }

  void RegCloseKey(RegKey key) override {
    if (key) ::RegCloseKey(ToHKey(key));
  }

  WinError RegCreateKey(RegKey root, const char* pszSubKey, RegKey* pKey) override {
    HKEY hKey = nullptr;
    const LSTATUS status = ::RegCreateKeyExA(ToHKey(root), pszSubKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &hKey, nullptr);
    if (pKey) *pKey = status == ERROR_SUCCESS ? reinterpret_cast<RegKey>(hKey) : 0;
    return static_cast<WinError>(status);
  }

  WinError RegDeleteValue(RegKey key, const char* pszName) override {
    return static_cast<WinError>(::RegDeleteValueA(ToHKey(key), pszName));
  }

  WinError RegDeleteTree(RegKey root, const char* pszSubKey) override {
    // RegDeleteTreeA is not on every system the module runs on: look it up rather than import it.
    using PFN = LSTATUS(WINAPI*)(HKEY, LPCSTR);
    static const PFN pfnDeleteTree = [] {
      HMODULE hAdvapi = ::GetModuleHandleA("advapi32.dll");
      FARPROC p = hAdvapi ? ::GetProcAddress(hAdvapi, "RegDeleteTreeA") : nullptr;
      return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(p));
    }();
    if (!pszSubKey || !*pszSubKey) return kErrInvalidParameter;
    if (pfnDeleteTree) return static_cast<WinError>(pfnDeleteTree(ToHKey(root), pszSubKey));
    return static_cast<WinError>(DeleteTreeByHand(ToHKey(root), pszSubKey));
  }

  WinError RegEnumValues(RegKey key, std::vector<RegValue>* pValues) override {
    if (pValues) pValues->clear();
    DWORD cchMaxName = 0;
    DWORD cbMaxData = 0;
    LSTATUS status =
        ::RegQueryInfoKeyA(ToHKey(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, &cchMaxName, &cbMaxData, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
    std::vector<char> name(cchMaxName + 1);
    std::vector<BYTE> data(cbMaxData + 1);
    for (DWORD dwIndex = 0;;) {
      DWORD cchName = static_cast<DWORD>(name.size());
      DWORD cbData = static_cast<DWORD>(data.size());
      DWORD dwType = REG_NONE;
      status = ::RegEnumValueA(ToHKey(key), dwIndex, name.data(), &cchName, nullptr, &dwType,
                               data.data(), &cbData);
      if (status == ERROR_NO_MORE_ITEMS) return kErrSuccess;
      if (status == ERROR_MORE_DATA) {
        // A value grew since the size query: make room and ask again for the same index.
        name.resize(name.size() * 2 + 256);
        data.resize(data.size() * 2 + 256);
        continue;
      }
      if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
      if (pValues)
        pValues->push_back(RegValue{std::string(name.data(), cchName), dwType,
                                    std::string(reinterpret_cast<char*>(data.data()), cbData)});
      ++dwIndex;
    }
  }

  WinError RegEnumSubKeys(RegKey key, std::vector<std::string>* pNames) override {
    pNames->clear();
    for (DWORD dwIndex = 0;; ++dwIndex) {
      char szName[256];  // the longest key name the registry allows, and its terminator
      DWORD cchName = sizeof(szName);
      const LSTATUS status = ::RegEnumKeyExA(ToHKey(key), dwIndex, szName, &cchName, nullptr,
                                             nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) return kErrSuccess;
      if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
      pNames->emplace_back(szName, cchName);
    }
  }

  WinError LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) override {
    if (pSecret) pSecret->clear();
    HKEY hKey = nullptr;
    LSTATUS status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszSubKey, 0, KEY_QUERY_VALUE, &hKey);
    if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
    DWORD dwType = REG_NONE;
    DWORD cbData = 0;
    status = ::RegQueryValueExA(hKey, pszName, nullptr, &dwType, nullptr, &cbData);
    std::vector<BYTE> blob;
    if (status == ERROR_SUCCESS) {
      blob.resize(cbData ? cbData : 1);
      status = ::RegQueryValueExA(hKey, pszName, nullptr, &dwType, blob.data(), &cbData);
    }
    ::RegCloseKey(hKey);
    if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
    // Only a value this backend protected is taken; a plain text would be a secret left open.
    if (dwType != REG_BINARY || cbData == 0) return kErrInvalidParameter;

    DATA_BLOB in{cbData, blob.data()};
    DATA_BLOB out{0, nullptr};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
      const DWORD dwErr = ::GetLastError();
      return dwErr != 0 ? dwErr : kErrAccessDenied;
    }
    WinError result = kErrSuccess;
    try {
      if (pSecret) pSecret->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    } catch (...) {
      result = kErrNotEnoughMemory;
    }
    WipeSecret(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return result;
  }

  WinError StoreSecret(const char* pszSubKey, const char* pszName,
                       const std::string& strSecret) override {
    HKEY hKey = nullptr;
    LSTATUS status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszSubKey, 0, KEY_SET_VALUE, &hKey);
    if (status != ERROR_SUCCESS) return static_cast<WinError>(status);
    // The plain text is copied once so that DPAPI gets a buffer we may wipe.
    std::vector<BYTE> plain(strSecret.begin(), strSecret.end());
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.empty() ? nullptr : plain.data()};
    DATA_BLOB out{0, nullptr};
    const BOOL bProtected =
        ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                           CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
    const DWORD dwErr = ::GetLastError();
    WipeSecret(plain.data(), plain.size());
    if (!bProtected) {
      ::RegCloseKey(hKey);
      return dwErr != 0 ? dwErr : kErrAccessDenied;
    }
    status = ::RegSetValueExA(hKey, pszName, 0, REG_BINARY, out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    ::RegCloseKey(hKey);
    return static_cast<WinError>(status);
  }

  std::unique_ptr<Thread> CreateThread(ThreadKind kind, ThreadBody body, void* pParam,
                                       bool bSuspended) override {
    return win32::CreateNativeThread(kind, body, pParam, bSuspended);
  }

  bool WaitSelfEndingThreads(uint32_t dwMs) override { return win32::WaitSelfEndingThreads(dwMs); }

  bool PrepareInternetClient(std::string* pstrCause) override {
    if (pstrCause) pstrCause->clear();
    return true;
  }
  bool LoadInternetClient(std::string* pstrCause) override {
    return win32::WinInetLibrary().Load(pstrCause);
  }
  std::unique_ptr<InternetSession> OpenInternetSession() override {
    return win32::OpenWinInetSession();
  }
};

}  // namespace

Platform& NativePlatform() {
  static Win32Platform s_platform;
  return s_platform;
}

}  // namespace velm
