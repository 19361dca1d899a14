// What the POSIX backend's registry adds to the platform's registry contract: a store shared by
// the processes of the machine, atomic writes that leave no temporary file, values written in
// place, secrets readable only by their owner, keys that cannot be written, and the ANSI code
// page setting read from it.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/known_settings.h"
#include "platform/posix/posix_platform.h"
#include "platform/tool_platform.h"
#include "tests/support/scoped_registry.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr const char* kKey = "SOFTWARE\\Velm Test\\Sub";

// Each test gets a registry root of its own.
class PosixRegistryTest : public ::testing::Test {
 protected:
  RegKey Create(const char* pszKey) {
    RegKey hKey = 0;
    EXPECT_EQ(NativeTools().RegCreateKey(kHKeyLocalMachine, pszKey, &hKey).Error(), kErrSuccess);
    return hKey;
  }
  WinError Set(RegKey hKey, const char* pszName, uint32_t dwType, const std::string& data) {
    return sys.RegSetValue(hKey, pszName, dwType, data.data(), static_cast<uint32_t>(data.size()))
        .Error();
  }
  // The value's bytes, or "" with *pErr set.
  std::string Get(RegKey hKey, const char* pszName, uint32_t* pType = nullptr,
                  WinError* pErr = nullptr) {
    char buf[65536];
    uint32_t nSize = sizeof(buf);
    uint32_t dwType = 0;
    WinError dwErr = sys.RegQueryValue(hKey, pszName, &dwType, buf, &nSize).Error();
    if (pErr) *pErr = dwErr;
    if (pType) *pType = dwType;
    return dwErr == kErrSuccess ? std::string(buf, nSize) : std::string();
  }

  Platform& sys = NativePlatform();
  const test::ScopedRegistry m_registry;
};

TEST_F(PosixRegistryTest, ValuesPersistAcrossProcesses) {
  RegKey hKey = Create(kKey);
  sys.RegCloseKey(hKey);
  pid_t pid = fork();
  if (pid == 0) {
    Platform& child = NativePlatform();
    RegKey hChild = 0;
    if (child.RegOpenKey(kHKeyLocalMachine, kKey, &hChild).Error() != 0) _exit(2);
    uint32_t dwValue = 41;
    if (child.RegSetValue(hChild, "Counter", kRegDword, &dwValue, 4).Error() != 0) _exit(3);
    _exit(0);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(nStatus));
  ASSERT_EQ(WEXITSTATUS(nStatus), 0);
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, kKey, &hKey).Error(), kErrSuccess);
  EXPECT_EQ(Get(hKey, "counter"), std::string("\x29\0\0\0", 4));
  sys.RegCloseKey(hKey);
}

// Writers in several processes replace one value over and over while this process reads it:
// every read sees one whole value, never a mixture or a missing one.
TEST_F(PosixRegistryTest, ALazyWriteOverwritesAValueOfTheSameSizeInPlace) {
  // A counter written at every rotation: overwritten where it is, with no rename that a file
  // system might wait for the disk at. Anything else is written whole, as RegSetValue does.
  struct Case {
    const char* pszName;
    bool bBefore;
    uint32_t dwTypeBefore;
    std::string before;
    bool bInPlace;
  } const cases[] = {
      {"SameTypeAndSize", true, kRegDword, std::string("\x01\0\0\0", 4), true},
      {"Missing", false, kRegDword, std::string(), false},
      {"Unreadable", true, kRegDword, std::string(), false},
      {"OtherType", true, kRegSz, std::string("abc", 4), false},
      {"OtherSize", true, kRegDword, std::string("\x01\0\0\0\0\0\0\0", 8), false},
  };
  RegKey hKey = Create(kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    static_cast<void>(NativeTools().RegDeleteValue(hKey, "Counter"));
    if (c.bBefore) {
      ASSERT_EQ(Set(hKey, "Counter", c.dwTypeBefore, c.before), kErrSuccess);
    }
    const std::string strFile =
        m_registry.Root() + "/HKEY_LOCAL_MACHINE/software/velm test/sub/@counter";
    struct stat stBefore {};
    const bool bExisted = stat(strFile.c_str(), &stBefore) == 0;
    ASSERT_EQ(bExisted, c.bBefore);
    const unsigned char next[4] = {0x2A, 0, 0, 0};
    ASSERT_EQ(sys.RegSetValueLazily(hKey, "Counter", kRegDword, next, sizeof next).Error(),
              kErrSuccess);
    uint32_t dwType = 0;
    EXPECT_EQ(Get(hKey, "Counter", &dwType), std::string("\x2A\0\0\0", 4));
    EXPECT_EQ(dwType, kRegDword);
    struct stat stAfter {};
    ASSERT_EQ(stat(strFile.c_str(), &stAfter), 0);
    EXPECT_EQ(bExisted && stAfter.st_ino == stBefore.st_ino, c.bInPlace);
  }
  sys.RegCloseKey(hKey);
}

TEST_F(PosixRegistryTest, ConcurrentWritersNeverLeaveATornValue) {
  RegKey hKey = Create(kKey);
  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  constexpr size_t kBytes = 20000;
  ASSERT_EQ(Set(hKey, "Big", kRegBinary, std::string(kBytes, 'a')), kErrSuccess);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      Platform& child = NativePlatform();
      RegKey hChild = 0;
      if (child.RegOpenKey(kHKeyLocalMachine, kKey, &hChild).Error() != 0) _exit(2);
      for (int i = 0; i < kWrites; ++i) {
        std::string data(kBytes, static_cast<char>('b' + (w * kWrites + i) % 20));
        if (child.RegSetValue(hChild, "BIG", kRegBinary, data.data(), kBytes).Error() != 0)
          _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  int nReads = 0;
  bool bRunning = true;
  while (bRunning) {
    uint32_t dwType = 0;
    WinError dwErr = 0;
    std::string data = Get(hKey, "big", &dwType, &dwErr);
    ASSERT_EQ(dwErr, kErrSuccess);
    ASSERT_EQ(data.size(), kBytes);
    ASSERT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "torn value";
    ++nReads;
    bRunning = false;
    for (pid_t pid : children) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) bRunning = true;
    }
  }
  EXPECT_GT(nReads, 1);
  // No temporary file is left behind next to the value.
  std::vector<FindEntry> entries;
  ASSERT_TRUE(
      sys.FindFiles((m_registry.Root() + "/HKEY_LOCAL_MACHINE/software/velm test/sub/*").c_str(),
                    &entries)
          .Ok());
  for (const FindEntry& e : entries) EXPECT_NE(e.strName.rfind(".tmp", 0), 0u) << e.strName;
  sys.RegCloseKey(hKey);
}

TEST_F(PosixRegistryTest, TemporaryFilesOfKilledWritersAreRemovedByTheNextWriter) {
  RegKey hKey = Create(kKey);
  ASSERT_EQ(Set(hKey, "Kept", kRegSz, "kept"), kErrSuccess);
  const std::string strDir = m_registry.Root() + "/HKEY_LOCAL_MACHINE/software/velm test/sub/";
  const std::string strValueFile = test::ReadFileBytes(strDir + "@kept");
  ASSERT_FALSE(strValueFile.empty());
  // A process that is gone: a child that has ended and been waited for.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string strGone = std::to_string(gone);
  // Left by killed writers: a complete value under its temporary name, and the tree of a
  // deleted key taken aside but not yet removed.
  const std::string strOrphan = strDir + ".tmp-" + strGone + "-" + strGone + "-0";
  test::WriteFileBytes(strOrphan, strValueFile);
  const std::string strOrphanTree = strDir + ".tmp-" + strGone + "-" + strGone + "-1";
  test::MakeDirectory(strOrphanTree);
  test::WriteFileBytes(strOrphanTree + "/@x", strValueFile);
  // Writers at work: one of a running process, and one whose process this one cannot see but
  // which holds its lock.
  const std::string strRunning = strDir + ".tmp-" + std::to_string(getpid()) + "-1-7";
  test::WriteFileBytes(strRunning, strValueFile);
  const std::string strLocked = strDir + ".tmp-" + strGone + "-" + strGone + "-2";
  test::WriteFileBytes(strLocked, strValueFile);
  const int fdLock = open(strLocked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fdLock, 0);
  ASSERT_EQ(flock(fdLock, LOCK_EX), 0);

  // None of them is a value.
  std::vector<Platform::RegValue> values;
  ASSERT_EQ(sys.RegEnumValues(hKey, &values).Error(), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].strName, "Kept");

  ASSERT_EQ(Set(hKey, "Next", kRegSz, "next"), kErrSuccess);
  EXPECT_FALSE(test::FileExists(strOrphan));
  EXPECT_FALSE(test::FileExists(strOrphanTree));
  EXPECT_TRUE(test::FileExists(strRunning));
  EXPECT_TRUE(test::FileExists(strLocked));
  EXPECT_EQ(Get(hKey, "Kept"), "kept");
  EXPECT_EQ(Get(hKey, "Next"), "next");
  ASSERT_EQ(sys.RegEnumValues(hKey, &values).Error(), kErrSuccess);
  EXPECT_EQ(values.size(), 2u);

  // Once its lock is released, the writer out of sight counts as killed too.
  close(fdLock);
  ASSERT_EQ(Set(hKey, "Next", kRegSz, "again"), kErrSuccess);
  EXPECT_FALSE(test::FileExists(strLocked));
  EXPECT_TRUE(test::FileExists(strRunning));
  sys.RegCloseKey(hKey);
}

// Names in a key's directory that are temporary files of a writer.
std::vector<std::string> TemporaryFiles(const std::string& strDir) {
  std::vector<std::string> names;
  if (DIR* pDir = opendir(strDir.c_str())) {
    while (dirent* pEnt = readdir(pDir)) {
      if (strncmp(pEnt->d_name, ".tmp-", 5) == 0) names.push_back(pEnt->d_name);
    }
    closedir(pDir);
  }
  return names;
}

// A write that fails leaves the value as it was and no temporary file behind: neither when the
// data cannot be written (past the process's file size limit) nor when the finished file cannot
// be renamed into place (a directory stands where the value's file goes). Each writer of a value
// is tried: a plain value and a secret.
TEST_F(PosixRegistryTest, AFailedWriteLeavesNoTemporaryFile) {
  const std::string strDir =
      m_registry.Root() + "/HKEY_LOCAL_MACHINE/software/zyb velm agent/qxlog/setting";
  RegKey hKey = Create(SETTING_KEY);
  ASSERT_EQ(Set(hKey, "Kept", kRegSz, "kept"), kErrSuccess);
  const struct {
    const char* pszName;
    bool bSecret;
    bool bSizeLimit;  // else the rename is blocked
  } cases[] = {
      {"value, data not written", false, true},
      {"value, not renamed", false, false},
      {"secret, data not written", true, true},
      {"secret, not renamed", true, false},
  };
  const std::string strBig(64 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    const char* pszValue = c.bSecret ? "FtpPassword" : "Blocked";
    const std::string strValueFile = strDir + (c.bSecret ? "/@ftppassword" : "/@blocked");
    if (!c.bSizeLimit) test::MakeDirectory(strValueFile);
    // The size limit is the process's, so the write runs in a child of its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.bSizeLimit) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      }
      const WinError err = c.bSecret
                               ? NativeTools().StoreSecret(SETTING_KEY, pszValue, strBig).Error()
                               : Set(hKey, pszValue, kRegSz, strBig);
      _exit(err == kErrSuccess ? 0 : 1);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(child, &nStatus, 0), child);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 1) << "the write did not fail";
    EXPECT_EQ(TemporaryFiles(strDir), std::vector<std::string>{});
    EXPECT_EQ(Get(hKey, "Kept"), "kept");
    if (!c.bSizeLimit) test::RemovePath(strValueFile);
    WinError err = kErrSuccess;
    Get(hKey, pszValue, nullptr, &err);
    EXPECT_EQ(err, kErrFileNotFound);
  }
  sys.RegCloseKey(hKey);
}

TEST_F(PosixRegistryTest, SecretsAreReadableOnlyByTheirOwner) {
  sys.RegCloseKey(Create("SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING"));
  ASSERT_EQ(NativeTools()
                .StoreSecret("software\\zyb velm agent\\qxlog\\setting", "FtpPassword", "secret")
                .Error(),
            kErrSuccess);
  struct stat st {};
  ASSERT_EQ(stat((m_registry.Root() +
                  "/HKEY_LOCAL_MACHINE/software/zyb velm agent/qxlog/setting/@ftppassword")
                     .c_str(),
                 &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs fn on a thread of its own that has given up the right to override file permissions, so
// that the permission bits of the test's own store hold for it even when the tests run as root.
// Capabilities belong to a thread, so the rest of the program keeps its rights.
template <typename Fn>
void WithoutPermissionOverride(Fn fn) {
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    data[0].permitted &= ~(1u << CAP_DAC_OVERRIDE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    fn();
  });
  worker.join();
}

TEST_F(PosixRegistryTest, FullAccessToAKeyThatCannotBeWrittenIsDenied) {
  sys.RegCloseKey(Create("SOFTWARE\\Velm Test\\Locked"));
  sys.RegCloseKey(Create("SOFTWARE\\Velm Test\\Open"));
  const std::string strLocked = m_registry.Root() + "/HKEY_LOCAL_MACHINE/software/velm test/locked";
  ASSERT_EQ(chmod(strLocked.c_str(), 0555), 0);
  WithoutPermissionOverride([&] {
    RegKey hKey = 1;
    EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Locked", &hKey).Error(),
              kErrAccessDenied);
    EXPECT_EQ(hKey, 0u);
    hKey = 1;
    EXPECT_EQ(
        NativeTools().RegCreateKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Locked", &hKey).Error(),
        kErrAccessDenied);
    EXPECT_EQ(hKey, 0u);
    // Only the key that cannot be written is refused.
    EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Open", &hKey).Error(),
              kErrSuccess);
    EXPECT_EQ(Set(hKey, "Counter", kRegDword, std::string(4, '\1')), kErrSuccess);
    sys.RegCloseKey(hKey);
  });
  // With the right to write it, the same key opens.
  ASSERT_EQ(chmod(strLocked.c_str(), 0755), 0);
  WithoutPermissionOverride([&] {
    RegKey hKey = 0;
    EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Locked", &hKey).Error(),
              kErrSuccess);
    EXPECT_EQ(Set(hKey, "Counter", kRegDword, std::string(4, '\1')), kErrSuccess);
    sys.RegCloseKey(hKey);
  });
}

TEST_F(PosixRegistryTest, CodePageComesFromTheRegistryOnce) {
  struct Case {
    const char* pszSetting;  // nullptr: no value
    uint32_t dwExpected;
  } cases[] = {{"936", 936}, {"65001", 65001}, {nullptr, 65001}, {"12x", 65001}, {"1252", 65001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszSetting ? c.pszSetting : "(missing)");
    RegKey hKey = Create(posix::kCodePageKey);
    if (c.pszSetting) {
      ASSERT_EQ(Set(hKey, posix::kCodePageValue, kRegSz,
                    std::string(c.pszSetting, strlen(c.pszSetting) + 1)),
                kErrSuccess);
    } else {
      static_cast<void>(NativeTools().RegDeleteValue(hKey, posix::kCodePageValue));
    }
    sys.RegCloseKey(hKey);
    // A fresh process reads the setting on first use and keeps it.
    pid_t pid = fork();
    if (pid == 0) {
      posix::SetAnsiCodePageForTest(0);
      uint32_t dwFirst = NativePlatform().AnsiCodePage();
      RegKey hChild = 0;
      static_cast<void>(
          NativeTools().RegCreateKey(kHKeyLocalMachine, posix::kCodePageKey, &hChild));
      const char* pszOther = dwFirst == 936 ? "65001" : "936";
      static_cast<void>(NativePlatform().RegSetValue(hChild, posix::kCodePageValue, kRegSz,
                                                     pszOther,
                                                     static_cast<uint32_t>(strlen(pszOther) + 1)));
      _exit(NativePlatform().AnsiCodePage() == dwFirst ? static_cast<int>(dwFirst % 256) : 255);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), static_cast<int>(c.dwExpected % 256));
  }
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
