// System DLLs that the backend loads on first use rather than imports, from the system directory
// only: WinInet for FTP, CRYPT32 for the protected password (win32_libraries.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "platform/status.h"
#include "platform/win32/win32_api.h"

namespace velm::win32 {

// The DLL of that name in the system directory, by its full path, with the DLLs it imports
// looked for there as well; nullptr with the system's error when it cannot be loaded.
HMODULE LoadSystemLibrary(const wchar_t* pszName);

// One system DLL and the functions the backend takes from it, loaded by the first Load() and
// kept for good (its functions may be running on any thread); later calls give that call's
// result.
class SystemLibrary {
 public:
  constexpr SystemLibrary(const wchar_t* pszName, const char* const* ppszFunctions,
                          FARPROC* pFunctions, size_t nFunctions)
      : m_pszName(pszName),
        m_ppszFunctions(ppszFunctions),
        m_pFunctions(pFunctions),
        m_nFunctions(nFunctions) {}
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  // Fails with the system's error when the DLL cannot be loaded (ERROR_MOD_NOT_FOUND when the
  // system gave none) or ERROR_PROC_NOT_FOUND when it lacks one of the functions; the error is
  // also left as the thread's last error, which the forwarders' callers read as the system
  // call's. The call that tried gets the reason in *pstrCause, later calls an empty text.
  Status Load(std::string* pstrCause);
  // The function of that index in the list; nullptr until Load() has succeeded.
  FARPROC Function(size_t nIndex) const { return m_pFunctions[nIndex]; }

 private:
  std::string Open();

  const wchar_t* m_pszName;
  const char* const* m_ppszFunctions;
  FARPROC* m_pFunctions;
  size_t m_nFunctions;
  // 0: not tried, 1: being loaded, 2: done.
  LONG m_nState = 0;
  DWORD m_dwError = ERROR_SUCCESS;
};

// The system's WinInet and CRYPT32 as the backend uses them.
SystemLibrary& WinInetLibrary();
SystemLibrary& Crypt32Library();

enum WinInetFunction : size_t {
  kInternetOpenA,
  kInternetConnectA,
  kInternetSetOptionA,
  kInternetCloseHandle,
  kFtpRenameFileA,
  kFtpOpenFileA,
  kInternetWriteFile,
  kFtpCommandA,
  kInternetGetLastResponseInfoA,
  kFtpDeleteFileA,
  kWinInetFunctions
};
enum Crypt32Function : size_t { kCryptProtectData, kCryptUnprotectData, kCrypt32Functions };

// The DLL's function of that index, typed as the forwarder that stands for it, the DLL loaded
// first when it is not yet; nullptr when it cannot be loaded. The forwarders call it, and so
// does a call that must return outside the module (the DLL's own function, not a forwarder).
template <typename Fn>
Fn LoadedFunction(SystemLibrary& library, size_t nIndex) {
  if (library.Load(nullptr).Failed()) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(library.Function(nIndex)));
}

}  // namespace velm::win32
