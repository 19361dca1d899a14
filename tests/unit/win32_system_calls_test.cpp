// The flags the Win32 backend gives the system: every open of the module's files opens a
// symbolic link as itself (FILE_FLAG_OPEN_REPARSE_POINT), and the FTP password is protected for
// the machine, never with a prompt. Wine behaves alike with or without them, so the calls are
// watched through the backend's table of system calls and forwarded to the system.
#ifdef _WIN32

#include "platform/win32/win32_system_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/locks.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "store/rotation.h"
#include "tests/support/module_state.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "tests/support/upload_env.h"
#include "velmlog.h"

namespace velm {
namespace {

using win32::g_systemCalls;
using win32::ScopedSystemCall;

// Puts recording functions into g_systemCalls for the length of a block, runs real module code
// there, and checks the recorded flags after the block. The recorders are plain functions with no
// context argument, so they leave what they see in namespace-level variables, which each test
// resets before it starts watching. The file opens are covered by one parameterised test with a
// step for each case, the secret by a single store and load.
struct OpenCall {
  std::string strPath;
  DWORD dwFlags;
};
std::vector<OpenCall> g_opens;

// Records before forwarding, so failed opens are noted too, and nothing runs after CreateFileA
// that could change the last error its caller reads.
HANDLE WINAPI RecordCreateFile(LPCSTR pszPath, DWORD dwAccess, DWORD dwShare,
                               LPSECURITY_ATTRIBUTES pSecurity, DWORD dwDisposition, DWORD dwFlags,
                               HANDLE hTemplate) {
  g_opens.push_back(OpenCall{pszPath, dwFlags});
  return ::CreateFileA(pszPath, dwAccess, dwShare, pSecurity, dwDisposition, dwFlags, hTemplate);
}

// The size check comes first because the subtraction would otherwise wrap and compare would throw.
// For "log/a.txt" and "a.txt" the comparison starts at 9 - 5 = 4. Case matters.
bool EndsWith(const std::string& str, const std::string& strEnd) {
  return str.size() >= strEnd.size() &&
         str.compare(str.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

struct OpenCase {
  // Also becomes the last part of the generated test's name, so it must be unique and made of
  // letters and digits.
  const char* pszName;
  // The file of the log or run directory that the step must open.
  const char* pszFile;
  std::function<void(const test::InstallDir&)> step;
};
// GoogleTest finds this overload by argument lookup; without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class Win32OpenFlagsTest : public ::testing::TestWithParam<OpenCase> {
 protected:
  void SetUp() override {
    test::SetModulePath(g_FailedListFile, install.Layout().FailedListFile());
    // The vector outlives each fixture, so the opens of the previous case would otherwise be
    // judged again.
    g_opens.clear();
  }
  void TearDown() override {
    test::ResetUploadState();
    test::ResetModuleState();
  }

  // Must stay declared before store, which is built from it and is therefore destroyed first.
  test::InstallDir install;
  test::StoreState store{install};
};

TEST_P(Win32OpenFlagsTest, EveryOpenOfTheModulesFilesOpensALinkAsItself) {
  {
    ScopedSystemCall<decltype(g_systemCalls.pfnCreateFileA)> watch(g_systemCalls.pfnCreateFileA,
                                                                   &RecordCreateFile);
    // An ASSERT that fails inside a step leaves only that step; the checks below still run on what
    // was recorded.
    GetParam().step(install);
  }
  bool bFileOpened = false;
  // Each recorded open needs the flag, whichever file it is for, and the expected file must be
  // among them, so an empty list cannot pass.
  for (const OpenCall& call : g_opens) {
    bFileOpened = bFileOpened || EndsWith(call.strPath, GetParam().pszFile);
    EXPECT_NE(call.dwFlags & FILE_FLAG_OPEN_REPARSE_POINT, 0u) << call.strPath;
  }
  EXPECT_TRUE(bFileOpened) << GetParam().pszFile << " not opened";
}

void WriteRecord(const test::InstallDir&) { WriteNormalLog(7, 1, "record"); }

// The last argument names the cases, as in
// Steps/Win32OpenFlagsTest.EveryOpenOfTheModulesFilesOpensALinkAsItself/Record.
INSTANTIATE_TEST_SUITE_P(
    Steps, Win32OpenFlagsTest,
    ::testing::Values(OpenCase{"Record", AUDIT_LOG_FILE, &WriteRecord},
                      OpenCase{"Trace", DEBUG_LOG_FILE,
                               [](const test::InstallDir&) { WriteDebug(1, "trace line"); }},
                      OpenCase{"FailedListAppendAndTakeOver", FAILED_LIST_FILE,
                               [](const test::InstallDir& install) {
                                 const std::string strPath =
                                     install.LogDir() + "BlackBoxFile_3.velm";
                                 ASSERT_TRUE(CTransFileThrd::AddFailedFile(strPath.c_str()));
                                 CQXTransFileThrd thrd;
                                 CLogList list;
                                 ASSERT_TRUE(thrd.GetFailedFileList(list));
                                 EXPECT_EQ(list.GetCount(), 1);
                               }},
                      OpenCase{"Rotation", ROTATION_LOCK_FILE,
                               [](const test::InstallDir& install) {
                                 WriteRecord(install);
                                 // Created after the record is written, so WriteNormalLog runs
                                 // outside the guard and RotateAuditLog within its lifetime.
                                 CSingleLock guard(g_LogWriteLock);
                                 __LOG__STRUCT__ entry;
                                 entry.nUid = 7;
                                 entry.nType = 1;
                                 RotateAuditLog(entry);
                               }}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.pszName; });

// Each holds the flags of the latest call only.
DWORD g_dwProtectFlags;
DWORD g_dwUnprotectFlags;

// Forwards to the real call, so that the load that follows has a genuine blob to decrypt.
WINBOOL WINAPI RecordProtect(DATA_BLOB* pIn, LPCWSTR pszDescription, DATA_BLOB* pEntropy,
                             PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPrompt, DWORD dwFlags,
                             DATA_BLOB* pOut) {
  g_dwProtectFlags = dwFlags;
  return ::CryptProtectData(pIn, pszDescription, pEntropy, pvReserved, pPrompt, dwFlags, pOut);
}

WINBOOL WINAPI RecordUnprotect(DATA_BLOB* pIn, LPWSTR* ppszDescription, DATA_BLOB* pEntropy,
                               PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPrompt, DWORD dwFlags,
                               DATA_BLOB* pOut) {
  g_dwUnprotectFlags = dwFlags;
  return ::CryptUnprotectData(pIn, ppszDescription, pEntropy, pvReserved, pPrompt, dwFlags, pOut);
}

// The password is protected for the machine, so that the service reads what an administrator
// stored whatever account it runs as, and neither call may ask the user anything.
TEST(Win32SecretFlags, TheSecretIsProtectedForTheMachineWithoutAPrompt) {
  Platform& p = NativePlatform();
  ToolPlatform& tools = NativeTools();
  const std::string strKey =
      "SOFTWARE\\VELM secret flags test " + std::to_string(::GetCurrentProcessId());
  RegKey key = 0;
  ASSERT_EQ(tools.RegCreateKey(kHKeyLocalMachine, strKey.c_str(), &key).Error(), kErrSuccess);
  // Only the key's existence is needed: the store and the load below are given its path, not this
  // handle.
  p.RegCloseKey(key);
  // Zero differs from both expected values, so a recorder that was never reached fails the test.
  g_dwProtectFlags = 0;
  g_dwUnprotectFlags = 0;
  std::string strLoaded;
  {
    ScopedSystemCall<decltype(g_systemCalls.pfnCryptProtectData)> protect(
        g_systemCalls.pfnCryptProtectData, &RecordProtect);
    ScopedSystemCall<decltype(g_systemCalls.pfnCryptUnprotectData)> unprotect(
        g_systemCalls.pfnCryptUnprotectData, &RecordUnprotect);
    // EXPECT instead of ASSERT, so that a failure here still reaches the removal of the key.
    EXPECT_EQ(tools.StoreSecret(strKey.c_str(), "FtpPassword", "abcdefghij").Error(), kErrSuccess);
    EXPECT_EQ(p.LoadSecret(strKey.c_str(), "FtpPassword", &strLoaded).Error(), kErrSuccess);
  }
  static_cast<void>(tools.RegDeleteTree(kHKeyLocalMachine, strKey.c_str()));
  EXPECT_EQ(strLoaded, "abcdefghij");
  // Compared for equality, not by mask: LOCAL_MACHINE (0x4) with UI_FORBIDDEN (0x1) must give
  // exactly 0x5, and the unprotect call exactly 0x1.
  EXPECT_EQ(g_dwProtectFlags,
            static_cast<DWORD>(CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN));
  EXPECT_EQ(g_dwUnprotectFlags, static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN));
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
