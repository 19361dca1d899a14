// The Win32 backend against the real system (under Wine in CI): a reparse point seen and left
// alone, the system's ANSI code page, the registry's root, secrets protected by the system and
// the executable's path.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_api.h"

namespace velm {
namespace {

Platform& Backend() { return NativePlatform(); }

// Starts a program of the Unix side with its arguments (Wine starts a Unix program given by its
// path on drive Z:, but gives no handle to wait for it); false where there is no Unix side.
bool StartUnixProgram(const std::string& strCommandLine) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string strLine = strCommandLine;
  if (!::CreateProcessA(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  return true;
}

// Waits, within 10 s, until strPath exists (bExists) or is gone.
bool AwaitPath(const std::string& strPath, bool bExists) {
  for (int i = 0; i < 1000; ++i) {
    if ((::GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES) == bExists) return true;
    ::Sleep(10);
  }
  return false;
}

// The Unix path of a Windows path under Wine; "" elsewhere.
std::string UnixPath(const std::string& strPath) {
  using PFN = char*(CDECL*)(const WCHAR*);
  HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
  FARPROC p = hKernel ? ::GetProcAddress(hKernel, "wine_get_unix_file_name") : nullptr;
  if (!p) return "";
  std::wstring strWide(strPath.begin(), strPath.end());
  char* pszUnix = reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(p))(strWide.c_str());
  if (!pszUnix) return "";
  std::string strUnix(pszUnix);
  ::HeapFree(::GetProcessHeap(), 0, pszUnix);
  return strUnix;
}

// A symbolic link made from the Unix side (Wine's own CreateSymbolicLinkA makes nothing); false
// where the tests do not run under Wine.
bool MakeUnixLink(const std::string& strTarget, const std::string& strLink) {
  const std::string strUnixTarget = UnixPath(strTarget);
  const std::string strUnixLink = UnixPath(strLink);
  if (strUnixTarget.empty() || strUnixLink.empty()) return false;
  return StartUnixProgram("Z:\\bin\\ln -s \"" + strUnixTarget + "\" \"" + strUnixLink + "\"") &&
         AwaitPath(strLink, true);
}

bool RemoveUnixLink(const std::string& strLink) {
  return StartUnixProgram("Z:\\bin\\rm \"" + UnixPath(strLink) + "\"") && AwaitPath(strLink, false);
}

// A fresh directory under the system's temporary directory, removed afterwards.
class Win32BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szTemp[MAX_PATH];
    ASSERT_NE(::GetTempPathA(MAX_PATH, szTemp), 0u);
    static int s_nDir = 0;
    m_strDir = std::string(szTemp) + "velm_w32_" + std::to_string(::GetCurrentProcessId()) + "_" +
               std::to_string(++s_nDir);
    ASSERT_TRUE(::CreateDirectoryA(m_strDir.c_str(), nullptr)) << ::GetLastError();
  }
  void TearDown() override { RemoveTree(m_strDir); }

  std::string Path(const char* pszName) const { return m_strDir + "\\" + pszName; }

  static void RemoveTree(const std::string& strDir) {
    WIN32_FIND_DATAA fd;
    HANDLE h = ::FindFirstFileA((strDir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string strName = fd.cFileName;
        if (strName == "." || strName == "..") continue;
        const std::string strPath = strDir + "\\" + strName;
        ::SetFileAttributesA(strPath.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveTree(strPath);
        else
          ::DeleteFileA(strPath.c_str());
      } while (::FindNextFileA(h, &fd));
      ::FindClose(h);
    }
    ::RemoveDirectoryA(strDir.c_str());
  }

  std::string m_strDir;
};

TEST_F(Win32BackendTest, AReparsePointIsListedAsALinkAndNeverMovedOrDeleted) {
  // Wine shows a symbolic link to a directory as a reparse point (a link to a file it shows as
  // the file itself, so that case cannot be made here).
  ASSERT_TRUE(::CreateDirectoryA(Path("real").c_str(), nullptr));
  const std::string strLink = Path("BlackBoxFile_9.velm");
  if (!MakeUnixLink(Path("real"), strLink)) GTEST_SKIP() << "no symbolic link can be made here";
  std::vector<FindEntry> entries;
  ASSERT_TRUE(Backend().FindFiles(Path("*.*").c_str(), &entries));
  std::vector<std::string> kinds;
  for (const FindEntry& e : entries) {
    if (e.strName == "." || e.strName == "..") continue;
    kinds.push_back(e.strName + (e.bDirectory ? "/" : "") + (e.bLink ? "@" : ""));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"BlackBoxFile_9.velm/@", "real/"}));

  EXPECT_FALSE(Backend().MoveFile(strLink.c_str(), Path("moved").c_str(), false));
  EXPECT_EQ(Backend().LastError(), kErrStoppedOnSymlink);
  EXPECT_FALSE(Backend().DeleteFile(strLink.c_str()));
  EXPECT_EQ(Backend().LastError(), kErrStoppedOnSymlink);
  EXPECT_FALSE(Backend().SetFileAttributesNormal(strLink.c_str()));
  EXPECT_EQ(Backend().LastError(), kErrStoppedOnSymlink);
  uint64_t nSize = 99;
  bool bDirectory = false;
  ASSERT_TRUE(Backend().GetFileStatus(strLink.c_str(), &nSize, &bDirectory));
  EXPECT_EQ(nSize, 0u);
  EXPECT_NE(::GetFileAttributesA(strLink.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetFileAttributesA(Path("moved").c_str()), INVALID_FILE_ATTRIBUTES);
  // Removed from the Unix side, so that the directory's removal does not go through it.
  EXPECT_TRUE(RemoveUnixLink(strLink));
}

// The code page the conversions use is the system's ANSI code page (the Windows suites run under
// 936 and again under 1252), not one fixed in the backend.
TEST(Win32CodePage, TheAnsiCodePageIsTheSystems) {
  EXPECT_EQ(NativePlatform().AnsiCodePage(), ::GetACP());
}

// A scratch key under HKEY_LOCAL_MACHINE, removed afterwards.
class Win32RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strKey = "SOFTWARE\\VELM backend test " + std::to_string(::GetCurrentProcessId());
    ASSERT_EQ(NativePlatform().RegCreateKey(kHKeyLocalMachine, m_strKey.c_str(), &m_key),
              kErrSuccess);
  }
  void TearDown() override {
    NativePlatform().RegCloseKey(m_key);
    NativePlatform().RegDeleteTree(kHKeyLocalMachine, m_strKey.c_str());
  }
  std::string m_strKey;
  RegKey m_key = 0;
};

TEST_F(Win32RegistryTest, RootIsTheSystemsLocalMachineKey) {
  EXPECT_EQ(kHKeyLocalMachine, reinterpret_cast<RegKey>(HKEY_LOCAL_MACHINE));
}

TEST_F(Win32RegistryTest, SecretsAreStoredProtectedAndADamagedOneIsRefused) {
  Platform& p = NativePlatform();
  const std::string strSecret = "abcdefghij";
  ASSERT_EQ(p.StoreSecret(m_strKey.c_str(), "FtpPassword", strSecret), kErrSuccess);

  std::vector<Platform::RegValue> values;
  ASSERT_EQ(p.RegEnumValues(m_key, &values), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].dwType, kRegBinary);
  EXPECT_EQ(values[0].data.find(strSecret), std::string::npos) << "stored in the clear";

  // A damaged blob is refused, not returned as garbage.
  std::string tampered = values[0].data;
  tampered[tampered.size() - 30] ^= 0x55;  // inside the cipher text
  ASSERT_EQ(p.RegSetValue(m_key, "FtpPassword", kRegBinary, tampered.data(),
                          static_cast<uint32_t>(tampered.size())),
            kErrSuccess);
  std::string strLoaded = "left";
  EXPECT_NE(p.LoadSecret(m_strKey.c_str(), "FtpPassword", &strLoaded), kErrSuccess);
  EXPECT_TRUE(strLoaded.empty());
}

TEST(Win32Identity, ExecutablePathIsThisProgram) {
  const std::string strPath = NativePlatform().ExecutablePath();
  ASSERT_GT(strPath.size(), 4u);
  EXPECT_EQ(strPath.substr(strPath.size() - 4), ".exe");
  EXPECT_EQ(strPath[1], ':');
  const LocalTime t = NativePlatform().Now();
  EXPECT_GE(t.nYear, 2024);
  EXPECT_TRUE(t.nMonth >= 1 && t.nMonth <= 12);
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
