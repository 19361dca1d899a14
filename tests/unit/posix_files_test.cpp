// The POSIX backend's files: Win32 share modes between opens and between processes, renames and
// deletions refused while a file is held, dispositions, the trace file's text mode, enumeration.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::TempDir;

std::string ReadAll(const std::string& strPath) { return test::ReadFileBytes(strPath); }

class PosixFilesTest : public ::testing::Test {
 protected:
  Platform& sys = NativePlatform();
  TempDir dir;

  std::string MakeFile(const std::string& strName, const std::string& strBytes) {
    std::string strPath = dir.Join(strName);
    test::WriteFileBytes(strPath, strBytes);
    return strPath;
  }
  std::unique_ptr<File> Open(const std::string& strPath, FileAccess access, FileShare share,
                             WinError* pErr = nullptr,
                             FileDisposition disposition = FileDisposition::OpenExisting) {
    WinError dwErr = 0;
    auto pFile = sys.OpenFile(strPath.c_str(), access, share, disposition, &dwErr);
    if (pErr) *pErr = dwErr;
    return pFile;
  }
};

struct ShareCase {
  const char* pszName;
  FileAccess firstAccess;
  FileShare firstShare;
  FileAccess secondAccess;
  FileShare secondShare;
  bool bSecondOpens;
};

const ShareCase kShareCases[] = {
    {"WriterExcludesReader", FileAccess::Write, FileShare::None, FileAccess::Read, FileShare::Read,
     false},
    {"WriterExcludesWriter", FileAccess::Write, FileShare::None, FileAccess::Write, FileShare::None,
     false},
    {"SharedReadersCoexist", FileAccess::Read, FileShare::Read, FileAccess::Read, FileShare::Read,
     true},
    {"SharedReaderExcludesWriter", FileAccess::Read, FileShare::Read, FileAccess::Write,
     FileShare::None, false},
    {"UnsharedReaderExcludesReader", FileAccess::Read, FileShare::None, FileAccess::Read,
     FileShare::Read, false},
    {"WriterSharingReadStillExcludesReader", FileAccess::Write, FileShare::Read, FileAccess::Read,
     FileShare::Read, false},
};

class PosixShareModeTest : public PosixFilesTest,
                           public ::testing::WithParamInterface<ShareCase> {};

TEST_P(PosixShareModeTest, SecondOpenInSameProcess) {
  const ShareCase& c = GetParam();
  std::string strPath = MakeFile("shared.txt", "abc");
  auto pFirst = Open(strPath, c.firstAccess, c.firstShare);
  ASSERT_TRUE(pFirst);
  WinError dwErr = 0;
  auto pSecond = Open(strPath, c.secondAccess, c.secondShare, &dwErr);
  if (c.bSecondOpens) {
    EXPECT_TRUE(pSecond);
  } else {
    EXPECT_FALSE(pSecond);
    EXPECT_EQ(dwErr, kErrSharingViolation);
    EXPECT_EQ(sys.LastError(), kErrSharingViolation);
    // Closing the first open lifts the exclusion.
    EXPECT_TRUE(pFirst->Close());
    pFirst.reset();
    EXPECT_TRUE(Open(strPath, c.secondAccess, c.secondShare));
  }
}

INSTANTIATE_TEST_SUITE_P(Posix, PosixShareModeTest, ::testing::ValuesIn(kShareCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// A child process that holds a file open until told to let go.
class Holder {
 public:
  Holder(const std::string& strPath, FileAccess access, FileShare share) {
    EXPECT_EQ(pipe(m_toChild), 0);
    EXPECT_EQ(pipe(m_toParent), 0);
    m_pid = fork();
    if (m_pid == 0) {
      auto pFile = NativePlatform().OpenFile(strPath.c_str(), access, share,
                                             FileDisposition::OpenExisting, nullptr);
      char c = pFile ? 'y' : 'n';
      if (write(m_toParent[1], &c, 1) != 1) _exit(2);
      if (read(m_toChild[0], &c, 1) != 1) _exit(3);
      pFile.reset();
      _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(m_toParent[0], &c, 1), 1);
    m_bHolding = c == 'y';
  }
  ~Holder() { Release(); }
  bool Holding() const { return m_bHolding; }
  void Release() {
    if (m_pid <= 0) return;
    char c = 'x';
    EXPECT_EQ(write(m_toChild[1], &c, 1), 1);
    int nStatus = 0;
    waitpid(m_pid, &nStatus, 0);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    m_pid = -1;
    for (int fd : {m_toChild[0], m_toChild[1], m_toParent[0], m_toParent[1]}) close(fd);
  }

 private:
  int m_toChild[2] = {-1, -1};
  int m_toParent[2] = {-1, -1};
  pid_t m_pid = -1;
  bool m_bHolding = false;
};

TEST_F(PosixFilesTest, AnotherProcessHoldingWithoutSharingExcludesUs) {
  std::string strPath = MakeFile("held.txt", "abc");
  Holder holder(strPath, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(holder.Holding());
  WinError dwErr = 0;
  EXPECT_FALSE(Open(strPath, FileAccess::Read, FileShare::Read, &dwErr));
  EXPECT_EQ(dwErr, kErrSharingViolation);
  EXPECT_FALSE(Open(strPath, FileAccess::Write, FileShare::None, &dwErr));
  EXPECT_EQ(dwErr, kErrSharingViolation);
  holder.Release();
  EXPECT_TRUE(Open(strPath, FileAccess::Write, FileShare::None));
}

TEST_F(PosixFilesTest, ReadersInTwoProcessesShare) {
  std::string strPath = MakeFile("read.txt", "abc");
  Holder holder(strPath, FileAccess::Read, FileShare::Read);
  ASSERT_TRUE(holder.Holding());
  EXPECT_TRUE(Open(strPath, FileAccess::Read, FileShare::Read));
  WinError dwErr = 0;
  EXPECT_FALSE(Open(strPath, FileAccess::Write, FileShare::None, &dwErr));
  EXPECT_EQ(dwErr, kErrSharingViolation);
}

TEST_F(PosixFilesTest, RenameAndDeleteAreRefusedWhileHeld) {
  for (FileShare share : {FileShare::None, FileShare::Read}) {
    SCOPED_TRACE(share == FileShare::None ? "held without sharing" : "held by a sharing reader");
    std::string strPath = MakeFile("busy.txt", "data");
    std::string strTarget = dir.Join("moved.txt");
    FileAccess access = share == FileShare::None ? FileAccess::Write : FileAccess::Read;
    {
      Holder holder(strPath, access, share);
      ASSERT_TRUE(holder.Holding());
      EXPECT_FALSE(sys.MoveFile(strPath.c_str(), strTarget.c_str(), false));
      EXPECT_EQ(sys.LastError(), kErrSharingViolation);
      EXPECT_FALSE(sys.MoveFile(strPath.c_str(), strTarget.c_str(), true));
      EXPECT_EQ(sys.LastError(), kErrSharingViolation);
      EXPECT_FALSE(sys.DeleteFile(strPath.c_str()));
      EXPECT_EQ(sys.LastError(), kErrSharingViolation);
      EXPECT_EQ(ReadAll(strPath), "data");
      EXPECT_FALSE(test::FileExists(strTarget));
    }
    // The same open in this process refuses them as well.
    {
      auto pFile = Open(strPath, access, share);
      ASSERT_TRUE(pFile);
      EXPECT_FALSE(sys.MoveFile(strPath.c_str(), strTarget.c_str(), false));
      EXPECT_FALSE(sys.DeleteFile(strPath.c_str()));
      EXPECT_EQ(sys.LastError(), kErrSharingViolation);
    }
    EXPECT_TRUE(sys.MoveFile(strPath.c_str(), strTarget.c_str(), false));
    EXPECT_EQ(ReadAll(strTarget), "data");
    EXPECT_TRUE(sys.DeleteFile(strTarget.c_str()));
    EXPECT_FALSE(test::FileExists(strTarget));
  }
}

TEST_F(PosixFilesTest, MoveWithoutReplaceKeepsAnExistingTarget) {
  std::string strFrom = MakeFile("from.txt", "new");
  std::string strTo = MakeFile("to.txt", "old");
  EXPECT_FALSE(sys.MoveFile(strFrom.c_str(), strTo.c_str(), false));
  EXPECT_EQ(sys.LastError(), kErrAlreadyExists);
  EXPECT_EQ(ReadAll(strFrom), "new");
  EXPECT_EQ(ReadAll(strTo), "old");
  EXPECT_TRUE(sys.MoveFile(strFrom.c_str(), strTo.c_str(), true));
  EXPECT_EQ(ReadAll(strTo), "new");
  EXPECT_FALSE(test::FileExists(strFrom));
}

TEST_F(PosixFilesTest, ReplacingAHeldTargetIsRefused) {
  std::string strFrom = MakeFile("from.txt", "new");
  std::string strTo = MakeFile("to.txt", "old");
  auto pHeld = Open(strTo, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pHeld);
  EXPECT_FALSE(sys.MoveFile(strFrom.c_str(), strTo.c_str(), true));
  EXPECT_EQ(sys.LastError(), kErrSharingViolation);
  EXPECT_EQ(ReadAll(strTo), "old");
}

TEST_F(PosixFilesTest, MissingFilesAndDirectoriesGiveWin32Codes) {
  WinError dwErr = 0;
  EXPECT_FALSE(Open(dir.Join("none.txt"), FileAccess::Read, FileShare::Read, &dwErr));
  EXPECT_EQ(dwErr, kErrFileNotFound);
  EXPECT_FALSE(Open(dir.Join("nodir/none.txt"), FileAccess::Write, FileShare::None, &dwErr,
                    FileDisposition::OpenAlways));
  EXPECT_EQ(dwErr, kErrPathNotFound);
  EXPECT_FALSE(sys.MoveFile(dir.Join("none.txt").c_str(), dir.Join("x.txt").c_str(), false));
  EXPECT_EQ(sys.LastError(), kErrFileNotFound);
  EXPECT_FALSE(sys.DeleteFile(dir.Join("none.txt").c_str()));
  EXPECT_EQ(sys.LastError(), kErrFileNotFound);
  // A directory is not a file to open.
  test::MakeDirectory(dir.Join("sub"));
  EXPECT_FALSE(Open(dir.Join("sub"), FileAccess::Read, FileShare::Read, &dwErr));
  EXPECT_EQ(dwErr, kErrAccessDenied);
}

TEST_F(PosixFilesTest, FreeSpaceIsQueriedForTheDirectoryNamed) {
  test::MakeDirectory(dir.Join("logs"));
  uint64_t nFree = 0;
  EXPECT_TRUE(sys.GetFreeSpace((dir.Join("logs") + "\\").c_str(), &nFree));
  EXPECT_GT(nFree, 0u);
  // Not the current directory's disk: a directory that is not there cannot be queried.
  EXPECT_FALSE(sys.GetFreeSpace(dir.Join("gone").c_str(), &nFree));
  EXPECT_EQ(sys.LastError(), kErrFileNotFound);
}

TEST_F(PosixFilesTest, FreeSpaceIsThatOfTheFileSystemHoldingTheDirectory) {
  // A directory of the test's own in /dev/shm, a tmpfs where there is one: its free space can
  // be no more than the tmpfs's size, while the test's directory is on a disk with more free.
  char szShm[] = "/dev/shm/velm-free-XXXXXX";
  if (!mkdtemp(szShm)) GTEST_SKIP() << "no /dev/shm";
  struct statvfs shm {};
  struct statvfs here {};
  const bool bStat = statvfs(szShm, &shm) == 0 && statvfs(dir.Path().c_str(), &here) == 0;
  const uint64_t nShmSize = uint64_t{shm.f_blocks} * shm.f_frsize;
  const bool bApart =
      bStat && shm.f_fsid != here.f_fsid && uint64_t{here.f_bavail} * here.f_frsize / 2 > nShmSize;
  uint64_t nShm = 0;
  uint64_t nHere = 0;
  const bool bShm = sys.GetFreeSpace(szShm, &nShm);
  const bool bHere = sys.GetFreeSpace(dir.Path().c_str(), &nHere);
  rmdir(szShm);
  if (!bApart) GTEST_SKIP() << "/dev/shm is not a file system smaller than the free disk space";
  ASSERT_TRUE(bShm);
  ASSERT_TRUE(bHere);
  EXPECT_LE(nShm, nShmSize);
  EXPECT_GT(nHere, nShmSize);
}

TEST_F(PosixFilesTest, OpenAlwaysCreatesOrKeepsWithoutTruncating) {
  std::string strPath = dir.Join("always.txt");
  WinError dwErr = 99;
  auto pFile =
      Open(strPath, FileAccess::Write, FileShare::None, &dwErr, FileDisposition::OpenAlways);
  ASSERT_TRUE(pFile);
  EXPECT_EQ(dwErr, kErrSuccess);
  EXPECT_EQ(sys.LastError(), kErrSuccess);  // it was created
  ASSERT_TRUE(pFile->Write("abc", 3));
  ASSERT_TRUE(pFile->Close());
  pFile = Open(strPath, FileAccess::Write, FileShare::None, &dwErr, FileDisposition::OpenAlways);
  ASSERT_TRUE(pFile);
  EXPECT_EQ(sys.LastError(), kErrAlreadyExists);  // as OPEN_ALWAYS reports an existing file
  uint64_t nSize = 0;
  ASSERT_TRUE(pFile->Size(&nSize));
  EXPECT_EQ(nSize, 3u);
  ASSERT_TRUE(pFile->SeekToEnd());
  ASSERT_TRUE(pFile->Write("de", 2));
  pFile.reset();
  EXPECT_EQ(ReadAll(strPath), "abcde");
}

TEST_F(PosixFilesTest, ReadReturnsWhatIsThere) {
  std::string strPath = MakeFile("r.txt", "hello");
  auto pFile = Open(strPath, FileAccess::Read, FileShare::Read);
  ASSERT_TRUE(pFile);
  char buf[16] = {};
  size_t nRead = 0;
  ASSERT_TRUE(pFile->Read(buf, sizeof(buf), &nRead));
  EXPECT_EQ(std::string(buf, nRead), "hello");
  ASSERT_TRUE(pFile->Read(buf, sizeof(buf), &nRead));
  EXPECT_EQ(nRead, 0u);
}

TEST_F(PosixFilesTest, ReadsGoOnFromWhereSeekPutThePosition) {
  std::string strPath = MakeFile("s.txt", "0123456789");
  auto pFile = Open(strPath, FileAccess::Read, FileShare::None);
  ASSERT_TRUE(pFile);
  char buf[16] = {};
  size_t nRead = 0;
  ASSERT_TRUE(pFile->Read(buf, 6, &nRead));
  ASSERT_TRUE(pFile->Seek(2));
  ASSERT_TRUE(pFile->Read(buf, 3, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "234");
  ASSERT_TRUE(pFile->Read(buf, 2, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "56");
  ASSERT_TRUE(pFile->Seek(8));
  ASSERT_TRUE(pFile->Read(buf, sizeof(buf), &nRead));
  EXPECT_EQ(std::string(buf, nRead), "89");
  ASSERT_TRUE(pFile->Seek(0));
  ASSERT_TRUE(pFile->Read(buf, 1, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "0");
}

TEST_F(PosixFilesTest, BackslashesAreDirectorySeparators) {
  test::MakeDirectory(dir.Join("a"));
  std::string strWindowsStyle = dir.Path() + "\\a\\b.txt";
  auto pFile = Open(strWindowsStyle, FileAccess::Write, FileShare::None, nullptr,
                    FileDisposition::OpenAlways);
  ASSERT_TRUE(pFile);
  ASSERT_TRUE(pFile->Write("x", 1));
  pFile.reset();
  EXPECT_EQ(ReadAll(dir.Join("a/b.txt")), "x");
  uint64_t nSize = 0;
  bool bDirectory = true;
  EXPECT_TRUE(sys.GetFileStatus(strWindowsStyle.c_str(), &nSize, &bDirectory));
  EXPECT_EQ(nSize, 1u);
  EXPECT_FALSE(bDirectory);
  EXPECT_TRUE(sys.GetFileStatus((dir.Path() + "\\a").c_str(), &nSize, &bDirectory));
  EXPECT_TRUE(bDirectory);
  EXPECT_FALSE(sys.GetFileStatus((dir.Path() + "\\a\\none").c_str(), &nSize, &bDirectory));
  EXPECT_EQ(sys.LastError(), kErrFileNotFound);
}

TEST_F(PosixFilesTest, ReadOnlyFileIsNotDeletedUntilMadeNormal) {
  std::string strPath = MakeFile("ro.txt", "x");
  ASSERT_EQ(chmod(strPath.c_str(), 0444), 0);
  EXPECT_FALSE(sys.DeleteFile(strPath.c_str()));
  EXPECT_EQ(sys.LastError(), kErrAccessDenied);
  EXPECT_TRUE(test::FileExists(strPath));
  EXPECT_TRUE(sys.SetFileAttributesNormal(strPath.c_str()));
  EXPECT_TRUE(sys.DeleteFile(strPath.c_str()));
  EXPECT_FALSE(test::FileExists(strPath));
  EXPECT_FALSE(sys.SetFileAttributesNormal(strPath.c_str()));
}

TEST_F(PosixFilesTest, TraceFileWritesCrLfAndAppends) {
  std::string strPath = dir.Join("trace.txt");
  int nErrno = -1;
  auto pTrace = sys.OpenTraceFile(strPath.c_str(), &nErrno);
  ASSERT_TRUE(pTrace);
  ASSERT_TRUE(pTrace->Write("a\nb\n", 4));
  EXPECT_EQ(pTrace->Close(), 0);
  pTrace = sys.OpenTraceFile(strPath.c_str(), &nErrno);
  ASSERT_TRUE(pTrace);
  ASSERT_TRUE(pTrace->Write("c\r\n", 3));  // text mode turns every LF into CR LF
  pTrace.reset();
  EXPECT_EQ(ReadAll(strPath), "a\r\nb\r\nc\r\r\n");
  // The directory is not created.
  EXPECT_FALSE(sys.OpenTraceFile(dir.Join("nodir\\trace.txt").c_str(), &nErrno));
  EXPECT_EQ(nErrno, ENOENT);
}

TEST_F(PosixFilesTest, FindFilesMatchesAsFindFirstFile) {
  for (const char* pszName : {"a.txt", "b.velm", "BlackBoxFile_1.velm", "noext", "[x].log"})
    MakeFile(pszName, "x");
  test::MakeDirectory(dir.Join("BlackBoxFile_2.velm"));
  struct Case {
    const char* pszPattern;
    std::vector<std::string> expected;  // sorted
  } cases[] = {
      {"*.*",
       {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm/", "[x].log", "a.txt", "b.velm", "noext"}},
      {"*", {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm/", "[x].log", "a.txt", "b.velm", "noext"}},
      {"[x]*", {"[x].log"}},
      {"*.VELM", {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm/", "b.velm"}},
      {"?.txt", {"a.txt"}},
      {"blackboxfile_*.velm", {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm/"}},
      {"*.none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszPattern);
    std::vector<FindEntry> entries;
    ASSERT_TRUE(sys.FindFiles((dir.Path() + "\\" + c.pszPattern).c_str(), &entries));
    std::vector<std::string> names;
    for (const FindEntry& e : entries) names.push_back(e.strName + (e.bDirectory ? "/" : ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected);
  }
  std::vector<FindEntry> entries;
  EXPECT_FALSE(sys.FindFiles((dir.Path() + "\\nodir\\*.*").c_str(), &entries));
}

TEST_F(PosixFilesTest, LinksAndOtherFilesThatAreNotRegularAreNeverFollowed) {
  const std::string strTarget = MakeFile("target.txt", "target");
  const std::string strLink = dir.Join("link.txt");
  ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);
  const std::string strDangling = dir.Join("dangling.txt");
  ASSERT_EQ(symlink(dir.Join("missing.txt").c_str(), strDangling.c_str()), 0);
  const std::string strDirLink = dir.Join("dirlink");
  ASSERT_EQ(symlink(dir.Path().c_str(), strDirLink.c_str()), 0);
  const std::string strPipe = dir.Join("pipe.txt");
  ASSERT_EQ(mkfifo(strPipe.c_str(), 0600), 0);

  for (const std::string& strPath : {strLink, strDangling}) {
    SCOPED_TRACE(strPath);
    for (FileAccess access : {FileAccess::Read, FileAccess::Write}) {
      for (FileDisposition disposition :
           {FileDisposition::OpenExisting, FileDisposition::OpenAlways}) {
        WinError dwErr = 0;
        EXPECT_FALSE(Open(strPath, access, FileShare::None, &dwErr, disposition));
        EXPECT_EQ(dwErr, kErrStoppedOnSymlink);
      }
    }
    int nErrno = 0;
    EXPECT_FALSE(sys.OpenTraceFile(strPath.c_str(), &nErrno));
    EXPECT_EQ(nErrno, ELOOP);
    EXPECT_FALSE(sys.MoveFile(strPath.c_str(), dir.Join("moved.txt").c_str(), false));
    EXPECT_EQ(sys.LastError(), kErrStoppedOnSymlink);
    EXPECT_FALSE(sys.DeleteFile(strPath.c_str()));
    EXPECT_EQ(sys.LastError(), kErrStoppedOnSymlink);
    EXPECT_FALSE(sys.SetFileAttributesNormal(strPath.c_str()));
    EXPECT_EQ(sys.LastError(), kErrStoppedOnSymlink);
    // The status of the link itself.
    uint64_t nSize = 99;
    bool bDirectory = true;
    EXPECT_TRUE(sys.GetFileStatus(strPath.c_str(), &nSize, &bDirectory));
    EXPECT_EQ(nSize, 0u);
    EXPECT_FALSE(bDirectory);
  }
  EXPECT_EQ(ReadAll(strTarget), "target");
  EXPECT_FALSE(test::FileExists(dir.Join("missing.txt")));
  EXPECT_FALSE(test::FileExists(dir.Join("moved.txt")));
  struct stat st {};
  EXPECT_EQ(lstat(strLink.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A pipe neither keeps an open waiting for its other end nor is opened.
  EXPECT_FALSE(Open(strPipe, FileAccess::Write, FileShare::None));
  WinError dwErr = 0;
  EXPECT_FALSE(Open(strPipe, FileAccess::Read, FileShare::Read, &dwErr));
  EXPECT_EQ(dwErr, kErrAccessDenied);

  std::vector<FindEntry> entries;
  ASSERT_TRUE(sys.FindFiles((dir.Path() + "\\*.*").c_str(), &entries));
  std::vector<std::string> kinds;
  for (const FindEntry& e : entries)
    kinds.push_back(e.strName + (e.bDirectory ? "/" : "") + (e.bLink ? "@" : ""));
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"dangling.txt@", "dirlink@", "link.txt@", "pipe.txt@",
                                             "target.txt"}));
}

TEST_F(PosixFilesTest, DeleteAtRestartIsRecordedForTheRegistryTool) {
  TempDir registry;
  const char* pszOld = getenv(posix::kRegistryRootVariable);
  std::string strOld = pszOld ? pszOld : "";
  setenv(posix::kRegistryRootVariable, registry.Path().c_str(), 1);
  RegKey hKey = 0;
  ASSERT_EQ(sys.RegCreateKey(kHKeyLocalMachine, posix::kSessionManagerKey, &hKey), kErrSuccess);
  std::string strFirst = MakeFile("one.velm", "1");
  std::string strSecond = MakeFile("two.velm", "2");
  EXPECT_TRUE(sys.DeleteFileAtRestart(strFirst.c_str()));
  EXPECT_TRUE(sys.DeleteFileAtRestart((dir.Path() + "\\two.velm").c_str()));
  uint32_t dwType = 0;
  char buf[4096];
  uint32_t nSize = sizeof(buf);
  EXPECT_EQ(sys.RegQueryValue(hKey, posix::kPendingRenameValue, &dwType, buf, &nSize), kErrSuccess);
  EXPECT_EQ(dwType, posix::kRegMultiSz);
  std::string strExpected = strFirst + std::string(1, '\0') + std::string(1, '\0') + strSecond +
                            std::string(1, '\0') + std::string(1, '\0') + std::string(1, '\0');
  EXPECT_EQ(std::string(buf, nSize), strExpected);
  EXPECT_TRUE(test::FileExists(strFirst));  // nothing happens before the restart
  sys.RegCloseKey(hKey);
  if (pszOld) {
    setenv(posix::kRegistryRootVariable, strOld.c_str(), 1);
  } else {
    unsetenv(posix::kRegistryRootVariable);
  }
}

// What another thread or process does to the audit log file between a writer's open and its
// lock: the writer's record goes to the file the name means once the lock is taken.
struct ChangeCase {
  const char* pszName;
  // Done to dir/PluginLog.txt; dir/other.txt holds "other".
  std::function<void(Platform&, const std::string& strLog, const std::string& strOther)> change;
  const char* pszLogAfter;
};

void PrintTo(const ChangeCase& c, std::ostream* pOut) { *pOut << c.pszName; }

std::function<void()> g_onOpened;
void RunOnOpened(const char*) {
  if (g_onOpened) std::exchange(g_onOpened, nullptr)();
}

class PosixOpenMeetsChangeTest : public PosixFilesTest,
                                 public ::testing::WithParamInterface<ChangeCase> {
 protected:
  void SetUp() override { posix::SetOpenedHookForTest(&RunOnOpened); }
  void TearDown() override {
    posix::SetOpenedHookForTest(nullptr);
    g_onOpened = nullptr;
  }
};

const ChangeCase kChangeCases[] = {
    {"MovedAway",
     [](Platform& sys, const std::string& strLog, const std::string& strOther) {
       EXPECT_TRUE(sys.MoveFile(strLog.c_str(), (strOther + ".moved").c_str(), false));
     },
     "record"},
    {"Deleted",
     [](Platform& sys, const std::string& strLog, const std::string&) {
       EXPECT_TRUE(sys.DeleteFile(strLog.c_str()));
     },
     "record"},
    {"ReplacedByAMove",
     [](Platform& sys, const std::string& strLog, const std::string& strOther) {
       EXPECT_TRUE(sys.MoveFile(strOther.c_str(), strLog.c_str(), true));
     },
     "otherrecord"},
};

TEST_P(PosixOpenMeetsChangeTest, TheRecordGoesToTheFileTheNameMeansAtTheLock) {
  const std::string strLog = MakeFile("PluginLog.txt", "old");
  const std::string strOther = MakeFile("other.txt", "other");
  g_onOpened = [&] { GetParam().change(sys, strLog, strOther); };
  WinError dwErr = kErrSuccess;
  auto pFile = Open(strLog, FileAccess::Write, FileShare::None, &dwErr, FileDisposition::OpenAlways);
  ASSERT_TRUE(pFile) << dwErr;
  EXPECT_FALSE(g_onOpened) << "the change was not made";
  ASSERT_TRUE(pFile->SeekToEnd());
  ASSERT_TRUE(pFile->Write("record", 6));
  pFile.reset();
  EXPECT_EQ(ReadAll(strLog), GetParam().pszLogAfter);
  if (test::FileExists(strOther + ".moved")) {
    EXPECT_EQ(ReadAll(strOther + ".moved"), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(Posix, PosixOpenMeetsChangeTest, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(PosixFilesTest, AMovedFileOpensByItsNewNameAndMovesOn) {
  // The mark a move leaves makes an open look the name up again, and only that.
  const std::string strLog = MakeFile("PluginLog.txt", "old");
  const std::string strFirst = dir.Join("BlackBoxFile_1.velm");
  const std::string strSecond = dir.Join("BlackBoxFile_2.velm");
  ASSERT_TRUE(sys.MoveFile(strLog.c_str(), strFirst.c_str(), false));
  auto pReader = Open(strFirst, FileAccess::Read, FileShare::Read);
  ASSERT_TRUE(pReader);
  char buf[8] = {};
  size_t nRead = 0;
  ASSERT_TRUE(pReader->Read(buf, sizeof buf, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "old");
  pReader.reset();
  ASSERT_TRUE(sys.MoveFile(strFirst.c_str(), strSecond.c_str(), false));
  auto pWriter = Open(strSecond, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pWriter);
  ASSERT_TRUE(pWriter->SeekToEnd());
  ASSERT_TRUE(pWriter->Write("+", 1));
  pWriter.reset();
  EXPECT_EQ(ReadAll(strSecond), "old+");
}

// A rotation in one process never moves a file away under a writer in another: every byte the
// writer appended is found, and no file changes after it was moved.
TEST_F(PosixFilesTest, WriterInAnotherProcessNeverWritesIntoAMovedFile) {
  std::string strLog = dir.Join("PluginLog.txt");
  constexpr int kRecords = 3000;
  pid_t pid = fork();
  if (pid == 0) {
    Platform& child = NativePlatform();
    for (int i = 0; i < kRecords;) {
      auto pFile = child.OpenFile(strLog.c_str(), FileAccess::Write, FileShare::None,
                                  FileDisposition::OpenAlways, nullptr);
      if (!pFile) continue;  // held by the rotation: try again
      char szRecord[16];
      snprintf(szRecord, sizeof(szRecord), "%07d\n", i);
      if (!pFile->SeekToEnd() || !pFile->Write(szRecord, 8)) _exit(2);
      ++i;
    }
    _exit(0);
  }
  std::vector<std::pair<std::string, uint64_t>> moved;
  for (int n = 0; n < 2000 && moved.size() < 150; ++n) {
    std::string strTarget = dir.Join("BlackBoxFile_" + std::to_string(moved.size()) + ".velm");
    if (sys.MoveFile(strLog.c_str(), strTarget.c_str(), false)) {
      uint64_t nSize = 0;
      sys.GetFileStatus(strTarget.c_str(), &nSize, nullptr);
      moved.emplace_back(strTarget, nSize);
    }
    usleep(50);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  std::string strAll;
  for (const auto& [strPath, nSize] : moved) {
    std::string strBytes = ReadAll(strPath);
    EXPECT_EQ(strBytes.size(), nSize) << strPath << " changed after it was moved";
    strAll += strBytes;
  }
  strAll += ReadAll(strLog);
  ASSERT_EQ(strAll.size(), static_cast<size_t>(kRecords) * 8);
  for (int i = 0; i < kRecords; ++i) {
    char szRecord[16];
    snprintf(szRecord, sizeof(szRecord), "%07d\n", i);
    ASSERT_EQ(strAll.compare(static_cast<size_t>(i) * 8, 8, szRecord), 0) << i;
  }
  EXPECT_GT(moved.size(), 1u);
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
