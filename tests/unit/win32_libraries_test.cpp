// The Win32 backend's loader of WinInet and CRYPT32: system DLLs from the system directory only,
// loaded once, and a DLL that cannot serve reported once and never used.
#ifdef _WIN32

#include "platform/win32/win32_libraries.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_env.h"

namespace velm {
namespace {

// Takes the loader through two loads that must fail, one that must succeed, and one name that the
// ordinary search can resolve but the system directory cannot. A failed load shows in the returned
// error, the cause string and the thread's last error, and the checks expect all three to agree.
// The failing cases build their own SystemLibrary over a local function table, while the success
// case uses WinInetLibrary().
TEST(Win32LibrariesTest, ADllThatCannotServeIsReportedOnceAndNeverUsed) {
  const char* const kAbsent[] = {"FtpPutFileA"};
  // GetTickCount is a real kernel32 export, so only the second name fails; functions[0] must still
  // be null afterwards, which rules out a half-filled table.
  const char* const kMissingFunction[] = {"GetTickCount", "VelmNoSuchFunction"};
  const struct {
    const wchar_t* pszName;
    const char* const* ppszFunctions;
    size_t nFunctions;
    const char* pszCause;
    DWORD dwError;
  } cases[] = {
      {L"velm-absent.dll", kAbsent, 1, "velm-absent.dll", ERROR_MOD_NOT_FOUND},
      {L"kernel32.dll", kMissingFunction, 2, "VelmNoSuchFunction", ERROR_PROC_NOT_FOUND},
  };
  for (const auto& c : cases) {
    FARPROC functions[2] = {};
    win32::SystemLibrary library(c.pszName, c.ppszFunctions, functions, c.nFunctions);
    std::string strCause;
    EXPECT_EQ(library.Load(&strCause).Error(), c.dwError) << c.pszCause;
    EXPECT_EQ(::GetLastError(), c.dwError) << "the forwarders fail with the loader's error";
    EXPECT_NE(strCause.find(c.pszCause), std::string::npos) << strCause;
    EXPECT_EQ(library.Load(&strCause).Error(), c.dwError);
    // strCause still held the first call's text, so an empty string means that the second Load
    // cleared it.
    EXPECT_EQ(strCause, "") << "the reason is given to the call that tried only";
    EXPECT_EQ(::GetLastError(), c.dwError);
    EXPECT_EQ(functions[0], nullptr);
  }
}

TEST(Win32LibrariesTest, TheSystemsWinInetIsLoadedWithEveryFunction) {
  std::string strCause = "stale";
  ASSERT_TRUE(win32::WinInetLibrary().Load(&strCause).Ok()) << strCause;
  EXPECT_EQ(strCause, "");
  wchar_t szSystem[MAX_PATH];
  ASSERT_NE(::GetSystemDirectoryW(szSystem, MAX_PATH), 0u);
  // GetModuleHandleW neither loads the DLL nor adds a reference, so there is nothing to free.
  HMODULE hLoaded = ::GetModuleHandleW(L"wininet.dll");
  ASSERT_NE(hLoaded, nullptr);
  wchar_t szPath[MAX_PATH];
  ASSERT_NE(::GetModuleFileNameW(hLoaded, szPath, MAX_PATH), 0u);
  EXPECT_EQ(_wcsnicmp(szPath, szSystem, wcslen(szSystem)), 0) << "not the system's own";
}

// A DLL that the ordinary search would find in the current directory is not taken for a system
// DLL of that name.
TEST(Win32LibrariesTest, ADllPlantedInTheCurrentDirectoryIsNotLoaded) {
  test::TempDir dir;
  const std::string strPlanted = dir.Join("velm-planted.dll");
  ASSERT_TRUE(
      ::CopyFileA(test::HostPath(VELM_EMPTY_LIBRARY_PATH).c_str(), strPlanted.c_str(), FALSE));
  char szPrevious[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryA(MAX_PATH, szPrevious), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryA(dir.Path().c_str()));
  HMODULE hSystem = win32::LoadSystemLibrary(L"velm-planted.dll");
  // Read before LoadLibraryW, which can replace the last error.
  const DWORD dwError = ::GetLastError();
  // The same name does load by the ordinary search, so a null hSystem comes from where the loader
  // looks, not from a bad file.
  HMODULE hSearched = ::LoadLibraryW(L"velm-planted.dll");
  ::SetCurrentDirectoryA(szPrevious);
  EXPECT_EQ(hSystem, nullptr);
  EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(hSearched, nullptr) << "the ordinary search does not find the planted DLL";
  if (hSearched) ::FreeLibrary(hSearched);
}

}  // namespace
}  // namespace velm

#endif
