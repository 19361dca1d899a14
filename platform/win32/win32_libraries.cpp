// WinInet and CRYPT32, loaded on first use rather than imported: every host but the service
// process never maps them, nor the DLLs they need. Both come from the system directory only,
// never from the application's directory or the current one, so that no DLL planted there can
// take their place.
//
// The backend calls their functions by their own names (win32_api.h declares them without
// dllimport). They are defined here, inside the module (the DLL exports only its four
// functions), and forward to the system's functions, which the first call loads. Neither DLL is
// on the link line, so a function used without a forwarder here fails the link.
#include "platform/win32/win32_libraries.h"

#include <cwchar>
#include <string>

#include "platform/win32/win32_backend.h"

namespace velm::win32 {

HMODULE LoadSystemLibrary(const wchar_t* pszName) {
  wchar_t szPath[MAX_PATH];
  const UINT nDir = ::GetSystemDirectoryW(szPath, MAX_PATH);
  if (nDir == 0 || nDir + 1 + wcslen(pszName) >= MAX_PATH) {
    if (nDir != 0) ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  szPath[nDir] = L'\\';
  wcscpy(szPath + nDir + 1, pszName);
  // Loading waits for the loader lock, which the module's unload holds while it waits for the
  // send-file thread that loads the DLL on its first attempt: an outside call, which the unload
  // can abandon.
  const OutsideCall call;
  HMODULE hModule =
      CallOutside(call, &::LoadLibraryExW, static_cast<LPCWSTR>(szPath),
                  static_cast<HANDLE>(nullptr), static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
  // Systems without the search flags refuse them; there the DLL's own directory, the system
  // directory, is searched first for what it imports.
  if (!hModule && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    hModule = CallOutside(call, &::LoadLibraryExW, static_cast<LPCWSTR>(szPath),
                          static_cast<HANDLE>(nullptr),
                          static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
  }
  return hModule;
}

Status SystemLibrary::Load(std::string* pstrCause) {
  if (pstrCause) pstrCause->clear();
  if (::InterlockedCompareExchange(&m_nState, 1, 0) == 0) {
    std::string strCause = Open();
    ::InterlockedExchange(&m_nState, 2);
    if (pstrCause) *pstrCause = std::move(strCause);
  } else {
    // Another thread is loading it: a matter of milliseconds, unless the module is being unloaded
    // and that thread waits for the loader lock.
    while (::InterlockedCompareExchange(&m_nState, 2, 2) != 2) {
      if (ModuleUnloading()) {
        ::SetLastError(ERROR_DLL_INIT_FAILED);
        return Status(ERROR_DLL_INIT_FAILED);
      }
      ::Sleep(1);
    }
  }
  if (m_dwError != ERROR_SUCCESS) ::SetLastError(m_dwError);
  return Status(m_dwError);
}

// Loads the DLL and looks up every function; the reason when that fails.
std::string SystemLibrary::Open() {
  char szName[MAX_PATH] = {};
  ::WideCharToMultiByte(CP_ACP, 0, m_pszName, -1, szName, sizeof szName - 1, nullptr, nullptr);
  HMODULE hModule = LoadSystemLibrary(m_pszName);
  if (!hModule) {
    m_dwError = ::GetLastError();
    if (m_dwError == ERROR_SUCCESS) m_dwError = ERROR_MOD_NOT_FOUND;
    return std::string(szName) + " cannot be loaded from the system directory: error " +
           std::to_string(m_dwError);
  }
  const OutsideCall call;
  for (size_t i = 0; i < m_nFunctions; ++i) {
    m_pFunctions[i] = CallOutside(call, &::GetProcAddress, hModule, m_ppszFunctions[i]);
    if (!m_pFunctions[i]) {
      m_dwError = ERROR_PROC_NOT_FOUND;
      for (size_t j = 0; j < m_nFunctions; ++j) m_pFunctions[j] = nullptr;
      CallOutside(call, &::FreeLibrary, hModule);
      return std::string(szName) + " has no " + m_ppszFunctions[i];
    }
  }
  m_dwError = ERROR_SUCCESS;
  return std::string();
}

namespace {

const char* const kWinInetNames[kWinInetFunctions] = {
    "InternetOpenA",       "InternetConnectA", "InternetSetOptionA",
    "InternetCloseHandle", "FtpRenameFileA",   "FtpOpenFileA",
    "InternetWriteFile",   "FtpCommandA",      "InternetGetLastResponseInfoA",
    "FtpDeleteFileA"};
FARPROC g_winInetFunctions[kWinInetFunctions];
constinit SystemLibrary g_winInet(L"wininet.dll", kWinInetNames, g_winInetFunctions,
                                  kWinInetFunctions);

const char* const kCrypt32Names[kCrypt32Functions] = {"CryptProtectData", "CryptUnprotectData"};
FARPROC g_crypt32Functions[kCrypt32Functions];
constinit SystemLibrary g_crypt32(L"crypt32.dll", kCrypt32Names, g_crypt32Functions,
                                  kCrypt32Functions);

}  // namespace

SystemLibrary& WinInetLibrary() { return g_winInet; }
SystemLibrary& Crypt32Library() { return g_crypt32; }

}  // namespace velm::win32

// The forwarders. A call whose DLL cannot be loaded fails with the loader's error.
using velm::win32::g_crypt32;
using velm::win32::g_winInet;
using velm::win32::LoadedFunction;
namespace fn = velm::win32;

extern "C" {

HINTERNET WINAPI InternetOpenA(LPCSTR pszAgent, DWORD dwAccessType, LPCSTR pszProxy,
                               LPCSTR pszProxyBypass, DWORD dwFlags) {
  auto pfn = LoadedFunction<decltype(&InternetOpenA)>(g_winInet, fn::kInternetOpenA);
  return pfn ? pfn(pszAgent, dwAccessType, pszProxy, pszProxyBypass, dwFlags) : nullptr;
}

HINTERNET WINAPI InternetConnectA(HINTERNET hInternet, LPCSTR pszServerName,
                                  INTERNET_PORT nServerPort, LPCSTR pszUserName, LPCSTR pszPassword,
                                  DWORD dwService, DWORD dwFlags, DWORD_PTR dwContext) {
  auto pfn = LoadedFunction<decltype(&InternetConnectA)>(g_winInet, fn::kInternetConnectA);
  return pfn ? pfn(hInternet, pszServerName, nServerPort, pszUserName, pszPassword, dwService,
                   dwFlags, dwContext)
             : nullptr;
}

WINBOOL WINAPI InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID pBuffer,
                                  DWORD dwBufferLength) {
  auto pfn = LoadedFunction<decltype(&InternetSetOptionA)>(g_winInet, fn::kInternetSetOptionA);
  return pfn ? pfn(hInternet, dwOption, pBuffer, dwBufferLength) : FALSE;
}

WINBOOL WINAPI InternetCloseHandle(HINTERNET hInternet) {
  auto pfn = LoadedFunction<decltype(&InternetCloseHandle)>(g_winInet, fn::kInternetCloseHandle);
  return pfn ? pfn(hInternet) : FALSE;
}

WINBOOL WINAPI FtpRenameFileA(HINTERNET hConnect, LPCSTR pszExisting, LPCSTR pszNew) {
  auto pfn = LoadedFunction<decltype(&FtpRenameFileA)>(g_winInet, fn::kFtpRenameFileA);
  return pfn ? pfn(hConnect, pszExisting, pszNew) : FALSE;
}

HINTERNET WINAPI FtpOpenFileA(HINTERNET hConnect, LPCSTR pszFileName, DWORD dwAccess, DWORD dwFlags,
                              DWORD_PTR dwContext) {
  auto pfn = LoadedFunction<decltype(&FtpOpenFileA)>(g_winInet, fn::kFtpOpenFileA);
  return pfn ? pfn(hConnect, pszFileName, dwAccess, dwFlags, dwContext) : nullptr;
}

WINBOOL WINAPI InternetWriteFile(HINTERNET hFile, LPCVOID pBuffer, DWORD dwNumberOfBytesToWrite,
                                 LPDWORD pdwNumberOfBytesWritten) {
  auto pfn = LoadedFunction<decltype(&InternetWriteFile)>(g_winInet, fn::kInternetWriteFile);
  return pfn ? pfn(hFile, pBuffer, dwNumberOfBytesToWrite, pdwNumberOfBytesWritten) : FALSE;
}

WINBOOL WINAPI FtpCommandA(HINTERNET hConnect, WINBOOL fExpectResponse, DWORD dwFlags,
                           LPCSTR pszCommand, DWORD_PTR dwContext, HINTERNET* phFtpCommand) {
  auto pfn = LoadedFunction<decltype(&FtpCommandA)>(g_winInet, fn::kFtpCommandA);
  return pfn ? pfn(hConnect, fExpectResponse, dwFlags, pszCommand, dwContext, phFtpCommand) : FALSE;
}

WINBOOL WINAPI InternetGetLastResponseInfoA(LPDWORD pdwError, LPSTR pszBuffer,
                                            LPDWORD pdwBufferLength) {
  auto pfn = LoadedFunction<decltype(&InternetGetLastResponseInfoA)>(
      g_winInet, fn::kInternetGetLastResponseInfoA);
  return pfn ? pfn(pdwError, pszBuffer, pdwBufferLength) : FALSE;
}

WINBOOL WINAPI FtpDeleteFileA(HINTERNET hConnect, LPCSTR pszFileName) {
  auto pfn = LoadedFunction<decltype(&FtpDeleteFileA)>(g_winInet, fn::kFtpDeleteFileA);
  return pfn ? pfn(hConnect, pszFileName) : FALSE;
}

WINBOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR pszDataDescr,
                                DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                                CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                DATA_BLOB* pDataOut) {
  auto pfn = LoadedFunction<decltype(&CryptProtectData)>(g_crypt32, fn::kCryptProtectData);
  return pfn ? pfn(pDataIn, pszDataDescr, pOptionalEntropy, pvReserved, pPromptStruct, dwFlags,
                   pDataOut)
             : FALSE;
}

WINBOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                                  DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                                  CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                  DATA_BLOB* pDataOut) {
  auto pfn = LoadedFunction<decltype(&CryptUnprotectData)>(g_crypt32, fn::kCryptUnprotectData);
  return pfn ? pfn(pDataIn, ppszDataDescr, pOptionalEntropy, pvReserved, pPromptStruct, dwFlags,
                   pDataOut)
             : FALSE;
}

}  // extern "C"
