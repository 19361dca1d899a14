// The POSIX backend's registry: a store shared by the processes of the machine, with Win32
// result codes, names compared without regard to case, atomic writes, secrets readable only by
// their owner, and the ANSI code page setting read from it.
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

#include "platform/posix/posix_platform.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr const char* kKey = "SOFTWARE\\Velm Test\\Sub";

// Each test gets a registry root of its own.
class PosixRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pszOld = getenv(posix::kRegistryRootVariable);
    m_bHadRoot = pszOld != nullptr;
    if (pszOld) m_strOldRoot = pszOld;
    setenv(posix::kRegistryRootVariable, m_root.Path().c_str(), 1);
  }
  void TearDown() override {
    if (m_bHadRoot) {
      setenv(posix::kRegistryRootVariable, m_strOldRoot.c_str(), 1);
    } else {
      unsetenv(posix::kRegistryRootVariable);
    }
  }

  RegKey Create(const char* pszKey) {
    RegKey hKey = 0;
    EXPECT_EQ(sys.RegCreateKey(kHKeyLocalMachine, pszKey, &hKey), kErrSuccess);
    return hKey;
  }
  WinError Set(RegKey hKey, const char* pszName, uint32_t dwType, const std::string& data) {
    return sys.RegSetValue(hKey, pszName, dwType, data.data(), static_cast<uint32_t>(data.size()));
  }
  // The value's bytes, or "" with *pErr set.
  std::string Get(RegKey hKey, const char* pszName, uint32_t* pType = nullptr,
                  WinError* pErr = nullptr) {
    char buf[65536];
    uint32_t nSize = sizeof(buf);
    uint32_t dwType = 0;
    WinError dwErr = sys.RegQueryValue(hKey, pszName, &dwType, buf, &nSize);
    if (pErr) *pErr = dwErr;
    if (pType) *pType = dwType;
    return dwErr == kErrSuccess ? std::string(buf, nSize) : std::string();
  }

  Platform& sys = NativePlatform();
  test::TempDir m_root;
  std::string m_strOldRoot;
  bool m_bHadRoot = false;
};

TEST_F(PosixRegistryTest, ValuesKeepTypeAndRawBytes) {
  RegKey hKey = Create(kKey);
  const std::string binary("\x00\x01\xFF\x00", 4);
  ASSERT_EQ(Set(hKey, "Bin", kRegBinary, binary), kErrSuccess);
  ASSERT_EQ(Set(hKey, "Text", kRegSz, std::string("C:\\Agent", 8)), kErrSuccess);  // no NUL
  ASSERT_EQ(Set(hKey, "Empty", kRegSz, ""), kErrSuccess);
  ASSERT_EQ(Set(hKey, "", kRegDword, std::string("\x29\0\0\0", 4)), kErrSuccess);
  uint32_t dwType = 0;
  EXPECT_EQ(Get(hKey, "Bin", &dwType), binary);
  EXPECT_EQ(dwType, kRegBinary);
  EXPECT_EQ(Get(hKey, "Text", &dwType), "C:\\Agent");
  EXPECT_EQ(dwType, kRegSz);
  WinError dwErr = 99;
  EXPECT_EQ(Get(hKey, "Empty", &dwType, &dwErr), "");
  EXPECT_EQ(dwErr, kErrSuccess);
  EXPECT_EQ(Get(hKey, "", &dwType), std::string("\x29\0\0\0", 4));
  EXPECT_EQ(dwType, kRegDword);
  // Overwriting replaces type and data.
  ASSERT_EQ(Set(hKey, "Bin", kRegSz, "x"), kErrSuccess);
  EXPECT_EQ(Get(hKey, "Bin", &dwType), "x");
  EXPECT_EQ(dwType, kRegSz);
  sys.RegCloseKey(hKey);
}

TEST_F(PosixRegistryTest, MissingKeysAndValuesGiveCode2AndOpenNeverCreates) {
  RegKey hKey = 123;
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, kKey, &hKey), kErrFileNotFound);
  EXPECT_EQ(hKey, 0u);
  // Still missing: the failed open created nothing.
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, kKey, &hKey), kErrFileNotFound);
  RegKey hCreated = Create(kKey);
  sys.RegCloseKey(hCreated);
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, kKey, &hKey), kErrSuccess);
  WinError dwErr = 0;
  Get(hKey, "Missing", nullptr, &dwErr);
  EXPECT_EQ(dwErr, kErrFileNotFound);
  EXPECT_EQ(sys.RegDeleteValue(hKey, "Missing"), kErrFileNotFound);
  RegKey hChild = 0;
  EXPECT_EQ(sys.RegOpenKey(hKey, "Child", &hChild), kErrFileNotFound);
  sys.RegCloseKey(hKey);
  EXPECT_EQ(sys.RegDeleteTree(kHKeyLocalMachine, "SOFTWARE\\Nothing"), kErrFileNotFound);
}

TEST_F(PosixRegistryTest, SmallBufferGivesMoreDataWithTheSizeNeeded) {
  RegKey hKey = Create(kKey);
  ASSERT_EQ(Set(hKey, "Path", kRegSz, std::string("0123456789", 11)), kErrSuccess);
  char buf[16] = {};
  uint32_t nSize = 10;
  uint32_t dwType = 0;
  EXPECT_EQ(sys.RegQueryValue(hKey, "Path", &dwType, buf, &nSize), kErrMoreData);
  EXPECT_EQ(nSize, 11u);
  EXPECT_EQ(dwType, kRegSz);
  // No buffer: the size only.
  nSize = 0;
  EXPECT_EQ(sys.RegQueryValue(hKey, "Path", nullptr, nullptr, &nSize), kErrSuccess);
  EXPECT_EQ(nSize, 11u);
  nSize = 11;
  EXPECT_EQ(sys.RegQueryValue(hKey, "Path", nullptr, buf, &nSize), kErrSuccess);
  EXPECT_STREQ(buf, "0123456789");
  sys.RegCloseKey(hKey);
}

TEST_F(PosixRegistryTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  RegKey hKey = Create("SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING");
  ASSERT_EQ(Set(hKey, "BlackBoxGUID", kRegDword, std::string("\x01\0\0\0", 4)), kErrSuccess);
  sys.RegCloseKey(hKey);
  RegKey hOther = 0;
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "software\\zyb velm agent\\QXLOG\\setting", &hOther),
            kErrSuccess);
  EXPECT_EQ(Get(hOther, "blackboxguid"), std::string("\x01\0\0\0", 4));
  ASSERT_EQ(Set(hOther, "BLACKBOXGUID", kRegDword, std::string("\x02\0\0\0", 4)), kErrSuccess);
  std::vector<Platform::RegValue> values;
  ASSERT_EQ(sys.RegEnumValues(hOther, &values), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);  // one value, whatever spelling wrote it
  EXPECT_EQ(values[0].data, std::string("\x02\0\0\0", 4));
  EXPECT_EQ(values[0].dwType, kRegDword);
  sys.RegCloseKey(hOther);
  // Names that a file system would take as paths are plain names here.
  RegKey hOdd = Create("SOFTWARE\\..\\.hidden\\a/b\\100%\\@x");
  ASSERT_EQ(Set(hOdd, "../x/y%", kRegSz, "odd"), kErrSuccess);
  sys.RegCloseKey(hOdd);
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "software\\..\\.HIDDEN\\A/B\\100%\\@X", &hOdd),
            kErrSuccess);
  EXPECT_EQ(Get(hOdd, "../X/Y%"), "odd");
  values.clear();
  ASSERT_EQ(sys.RegEnumValues(hOdd, &values), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].strName, "../x/y%");
  sys.RegCloseKey(hOdd);
  RegKey hOutside = 0;
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, ".hidden", &hOutside), kErrFileNotFound);
}

TEST_F(PosixRegistryTest, DeleteTreeRemovesSubkeysAndValues) {
  RegKey hKey = Create("SOFTWARE\\Velm Test\\A\\B");
  ASSERT_EQ(Set(hKey, "v", kRegSz, "1"), kErrSuccess);
  sys.RegCloseKey(hKey);
  hKey = Create("SOFTWARE\\Velm Test");
  ASSERT_EQ(Set(hKey, "top", kRegSz, "1"), kErrSuccess);
  EXPECT_EQ(sys.RegDeleteTree(hKey, "a"), kErrSuccess);
  RegKey hGone = 0;
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\A\\B", &hGone),
            kErrFileNotFound);
  EXPECT_EQ(Get(hKey, "top"), "1");
  EXPECT_EQ(sys.RegDeleteValue(hKey, "TOP"), kErrSuccess);
  WinError dwErr = 0;
  Get(hKey, "top", nullptr, &dwErr);
  EXPECT_EQ(dwErr, kErrFileNotFound);
  sys.RegCloseKey(hKey);
  EXPECT_EQ(sys.RegDeleteTree(kHKeyLocalMachine, "SOFTWARE\\VELM TEST"), kErrSuccess);
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test", &hGone), kErrFileNotFound);
}

TEST_F(PosixRegistryTest, ValuesPersistAcrossProcesses) {
  RegKey hKey = Create(kKey);
  sys.RegCloseKey(hKey);
  pid_t pid = fork();
  if (pid == 0) {
    Platform& child = NativePlatform();
    RegKey hChild = 0;
    if (child.RegOpenKey(kHKeyLocalMachine, kKey, &hChild) != 0) _exit(2);
    uint32_t dwValue = 41;
    if (child.RegSetValue(hChild, "Counter", kRegDword, &dwValue, 4) != 0) _exit(3);
    _exit(0);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(nStatus));
  ASSERT_EQ(WEXITSTATUS(nStatus), 0);
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, kKey, &hKey), kErrSuccess);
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
    sys.RegDeleteValue(hKey, "Counter");
    if (c.bBefore) {
      ASSERT_EQ(Set(hKey, "Counter", c.dwTypeBefore, c.before), kErrSuccess);
    }
    const std::string strFile =
        m_root.Path() + "/HKEY_LOCAL_MACHINE/software/velm test/sub/@counter";
    struct stat stBefore {};
    const bool bExisted = stat(strFile.c_str(), &stBefore) == 0;
    ASSERT_EQ(bExisted, c.bBefore);
    const unsigned char next[4] = {0x2A, 0, 0, 0};
    ASSERT_EQ(sys.RegSetValueLazily(hKey, "Counter", kRegDword, next, sizeof next), kErrSuccess);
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
      if (child.RegOpenKey(kHKeyLocalMachine, kKey, &hChild) != 0) _exit(2);
      for (int i = 0; i < kWrites; ++i) {
        std::string data(kBytes, static_cast<char>('b' + (w * kWrites + i) % 20));
        if (child.RegSetValue(hChild, "BIG", kRegBinary, data.data(), kBytes) != 0) _exit(3);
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
  ASSERT_TRUE(sys.FindFiles(
      (m_root.Path() + "/HKEY_LOCAL_MACHINE/software/velm test/sub/*").c_str(), &entries));
  for (const FindEntry& e : entries) EXPECT_NE(e.strName.rfind(".tmp", 0), 0u) << e.strName;
  sys.RegCloseKey(hKey);
}

TEST_F(PosixRegistryTest, TemporaryFilesOfKilledWritersAreRemovedByTheNextWriter) {
  RegKey hKey = Create(kKey);
  ASSERT_EQ(Set(hKey, "Kept", kRegSz, "kept"), kErrSuccess);
  const std::string strDir = m_root.Path() + "/HKEY_LOCAL_MACHINE/software/velm test/sub/";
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
  ASSERT_EQ(sys.RegEnumValues(hKey, &values), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].strName, "Kept");

  ASSERT_EQ(Set(hKey, "Next", kRegSz, "next"), kErrSuccess);
  EXPECT_FALSE(test::FileExists(strOrphan));
  EXPECT_FALSE(test::FileExists(strOrphanTree));
  EXPECT_TRUE(test::FileExists(strRunning));
  EXPECT_TRUE(test::FileExists(strLocked));
  EXPECT_EQ(Get(hKey, "Kept"), "kept");
  EXPECT_EQ(Get(hKey, "Next"), "next");
  ASSERT_EQ(sys.RegEnumValues(hKey, &values), kErrSuccess);
  EXPECT_EQ(values.size(), 2u);

  // Once its lock is let go, the writer out of sight counts as killed too.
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
  constexpr const char* kSettingKey = "SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING";
  const std::string strDir =
      m_root.Path() + "/HKEY_LOCAL_MACHINE/software/zyb velm agent/qxlog/setting";
  RegKey hKey = Create(kSettingKey);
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
      const WinError err = c.bSecret ? sys.StoreSecret(kSettingKey, pszValue, strBig)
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
  RegKey hKey = Create("SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING");
  const std::string strSecret("pa\0ss w\xF6rd", 11);
  ASSERT_EQ(sys.StoreSecret("software\\zyb velm agent\\qxlog\\setting", "FtpPassword", strSecret),
            kErrSuccess);
  std::string strLoaded;
  ASSERT_EQ(sys.LoadSecret("SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING", "ftppassword", &strLoaded),
            kErrSuccess);
  EXPECT_EQ(strLoaded, strSecret);
  struct stat st {};
  ASSERT_EQ(stat((m_root.Path() +
                  "/HKEY_LOCAL_MACHINE/software/zyb velm agent/qxlog/setting/@ftppassword")
                     .c_str(),
                 &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint32_t dwType = 0;
  Get(hKey, "FtpPassword", &dwType);
  EXPECT_EQ(dwType, kRegBinary);
  // A value that was not stored as a secret is not one.
  ASSERT_EQ(Set(hKey, "Plain", kRegBinary, "abc"), kErrSuccess);
  EXPECT_NE(sys.LoadSecret("SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING", "Plain", &strLoaded),
            kErrSuccess);
  EXPECT_TRUE(strLoaded.empty());
  EXPECT_EQ(sys.LoadSecret("SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING", "None", &strLoaded),
            kErrFileNotFound);
  EXPECT_EQ(sys.StoreSecret("SOFTWARE\\No Such Key", "FtpPassword", strSecret), kErrFileNotFound);
  sys.RegCloseKey(hKey);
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
  const std::string strLocked = m_root.Path() + "/HKEY_LOCAL_MACHINE/software/velm test/locked";
  ASSERT_EQ(chmod(strLocked.c_str(), 0555), 0);
  WithoutPermissionOverride([&] {
    RegKey hKey = 1;
    EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Locked", &hKey),
              kErrAccessDenied);
    EXPECT_EQ(hKey, 0u);
    hKey = 1;
    EXPECT_EQ(sys.RegCreateKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Locked", &hKey),
              kErrAccessDenied);
    EXPECT_EQ(hKey, 0u);
    // Only the key that cannot be written is refused.
    EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Open", &hKey), kErrSuccess);
    EXPECT_EQ(Set(hKey, "Counter", kRegDword, std::string(4, '\1')), kErrSuccess);
    sys.RegCloseKey(hKey);
  });
  // With the right to write it, the same key opens.
  ASSERT_EQ(chmod(strLocked.c_str(), 0755), 0);
  WithoutPermissionOverride([&] {
    RegKey hKey = 0;
    EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\Velm Test\\Locked", &hKey), kErrSuccess);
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
      sys.RegDeleteValue(hKey, posix::kCodePageValue);
    }
    sys.RegCloseKey(hKey);
    // A fresh process reads the setting on first use and keeps it.
    pid_t pid = fork();
    if (pid == 0) {
      posix::SetAnsiCodePageForTest(0);
      uint32_t dwFirst = NativePlatform().AnsiCodePage();
      RegKey hChild = 0;
      NativePlatform().RegCreateKey(kHKeyLocalMachine, posix::kCodePageKey, &hChild);
      const char* pszOther = dwFirst == 936 ? "65001" : "936";
      NativePlatform().RegSetValue(hChild, posix::kCodePageValue, kRegSz, pszOther,
                                   static_cast<uint32_t>(strlen(pszOther) + 1));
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
