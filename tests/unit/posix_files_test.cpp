// What the POSIX backend adds to the platform's file calls to give their Win32 behaviour: share
// modes and refused renames and deletions between processes (advisory locks), links and other
// files that are not regular never followed, an open that meets a move or deletion made between
// its steps, and deletion at restart as the registry tool reads it.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "platform/tool_platform.h"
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
    Result<std::unique_ptr<File>> opened =
        sys.OpenFile(strPath.c_str(), access, share, disposition);
    if (pErr) *pErr = opened.Error();
    return opened.Take();
  }
  // Takes a released file again; its error in *pErr, whether it was taken.
  static bool Retake(File& file, const std::string& strPath, WinError* pErr) {
    const Status retaken = file.RetakeShare(strPath.c_str());
    *pErr = retaken.Error();
    return retaken.Ok();
  }
  // A read into *pRead, the number of bytes read; whether the read succeeded.
  static bool ReadInto(File& file, void* pData, size_t n, size_t* pRead) {
    const Result<size_t> read = file.Read(pData, n);
    *pRead = read.Value();
    return read.Ok();
  }
};

// A child process that holds a file open until told to close it.
class Holder {
 public:
  Holder(const std::string& strPath, FileAccess access, FileShare share) {
    EXPECT_EQ(pipe(m_toChild), 0);
    EXPECT_EQ(pipe(m_toParent), 0);
    m_pid = fork();
    if (m_pid == 0) {
      auto pFile = NativePlatform()
                       .OpenFile(strPath.c_str(), access, share, FileDisposition::OpenExisting)
                       .Take();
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
  // Both attempts are refused, for reading and for writing, because the holder shares nothing.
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
  // This reader is closed again at the end of the statement, so the writer below is refused
  // because of the other process alone.
  EXPECT_TRUE(Open(strPath, FileAccess::Read, FileShare::Read));
  WinError dwErr = 0;
  EXPECT_FALSE(Open(strPath, FileAccess::Write, FileShare::None, &dwErr));
  EXPECT_EQ(dwErr, kErrSharingViolation);
}

TEST_F(PosixFilesTest, RenameAndDeleteAreRefusedWhileAnotherProcessHoldsTheFile) {
  for (FileShare share : {FileShare::None, FileShare::Read}) {
    SCOPED_TRACE(share == FileShare::None ? "held without sharing" : "held by a sharing reader");
    std::string strPath = MakeFile("busy.txt", "data");
    std::string strTarget = dir.Join("moved.txt");
    FileAccess access = share == FileShare::None ? FileAccess::Write : FileAccess::Read;
    {
      Holder holder(strPath, access, share);
      ASSERT_TRUE(holder.Holding());
      EXPECT_EQ(sys.MoveFile(strPath.c_str(), strTarget.c_str(), false).Error(),
                kErrSharingViolation);
      EXPECT_EQ(sys.MoveFile(strPath.c_str(), strTarget.c_str(), true).Error(),
                kErrSharingViolation);
      EXPECT_EQ(sys.DeleteFile(strPath.c_str()).Error(), kErrSharingViolation);
      EXPECT_EQ(ReadAll(strPath), "data");
      EXPECT_FALSE(test::FileExists(strTarget));
    }
    EXPECT_TRUE(sys.MoveFile(strPath.c_str(), strTarget.c_str(), false).Ok());
    EXPECT_EQ(ReadAll(strTarget), "data");
    EXPECT_TRUE(sys.DeleteFile(strTarget.c_str()).Ok());
    EXPECT_FALSE(test::FileExists(strTarget));
  }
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
    EXPECT_EQ(sys.OpenTraceFile(strPath.c_str()).Error(), WinError{ELOOP});
    EXPECT_EQ(sys.MoveFile(strPath.c_str(), dir.Join("moved.txt").c_str(), false).Error(),
              kErrStoppedOnSymlink);
    EXPECT_EQ(sys.DeleteFile(strPath.c_str()).Error(), kErrStoppedOnSymlink);
    EXPECT_EQ(sys.SetFileAttributesNormal(strPath.c_str()).Error(), kErrStoppedOnSymlink);
    // The status of the link itself.
    uint64_t nSize = 99;
    bool bDirectory = true;
    EXPECT_TRUE(sys.GetFileStatus(strPath.c_str(), &nSize, &bDirectory).Ok());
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
  ASSERT_TRUE(sys.FindFiles((dir.Path() + "\\*.*").c_str(), &entries).Ok());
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
  ASSERT_EQ(NativeTools().RegCreateKey(kHKeyLocalMachine, posix::kSessionManagerKey, &hKey).Error(),
            kErrSuccess);
  std::string strFirst = MakeFile("one.velm", "1");
  std::string strSecond = MakeFile("two.velm", "2");
  EXPECT_TRUE(sys.DeleteFileAtRestart(strFirst.c_str()).Ok());
  EXPECT_TRUE(sys.DeleteFileAtRestart((dir.Path() + "\\two.velm").c_str()).Ok());
  uint32_t dwType = 0;
  char buf[4096];
  uint32_t nSize = sizeof(buf);
  EXPECT_EQ(sys.RegQueryValue(hKey, posix::kPendingRenameValue, &dwType, buf, &nSize).Error(),
            kErrSuccess);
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
       EXPECT_TRUE(sys.MoveFile(strLog.c_str(), (strOther + ".moved").c_str(), false).Ok());
     },
     "record"},
    {"Deleted",
     [](Platform& sys, const std::string& strLog, const std::string&) {
       EXPECT_TRUE(sys.DeleteFile(strLog.c_str()).Ok());
     },
     "record"},
    {"ReplacedByAMove",
     [](Platform& sys, const std::string& strLog, const std::string& strOther) {
       EXPECT_TRUE(sys.MoveFile(strOther.c_str(), strLog.c_str(), true).Ok());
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
  ASSERT_TRUE(pFile->SeekToEnd().Ok());
  ASSERT_TRUE(pFile->Write("record", 6).Ok());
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
  ASSERT_TRUE(sys.MoveFile(strLog.c_str(), strFirst.c_str(), false).Ok());
  auto pReader = Open(strFirst, FileAccess::Read, FileShare::Read);
  ASSERT_TRUE(pReader);
  char buf[8] = {};
  size_t nRead = 0;
  ASSERT_TRUE(ReadInto(*pReader, buf, sizeof buf, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "old");
  pReader.reset();
  ASSERT_TRUE(sys.MoveFile(strFirst.c_str(), strSecond.c_str(), false).Ok());
  auto pWriter = Open(strSecond, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pWriter);
  ASSERT_TRUE(pWriter->SeekToEnd().Ok());
  ASSERT_TRUE(pWriter->Write("+", 1).Ok());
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
      auto pFile = child
                       .OpenFile(strLog.c_str(), FileAccess::Write, FileShare::None,
                                 FileDisposition::OpenAlways)
                       .Take();
      if (!pFile) continue;  // held by the rotation: try again
      char szRecord[16];
      snprintf(szRecord, sizeof(szRecord), "%07d\n", i);
      if (pFile->SeekToEnd().Failed() || pFile->Write(szRecord, 8).Failed()) _exit(2);
      ++i;
    }
    _exit(0);
  }
  std::vector<std::pair<std::string, uint64_t>> moved;
  for (int n = 0; n < 2000 && moved.size() < 150; ++n) {
    std::string strTarget = dir.Join("BlackBoxFile_" + std::to_string(moved.size()) + ".velm");
    if (sys.MoveFile(strLog.c_str(), strTarget.c_str(), false).Ok()) {
      uint64_t nSize = 0;
      EXPECT_TRUE(sys.GetFileStatus(strTarget.c_str(), &nSize, nullptr).Ok());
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

// A writer's file released between records: others get in meanwhile, and it is taken again
// only while no one holds it and its name still names it; otherwise the writer opens the name.
struct ReleasedCase {
  const char* pszName;
  // Done to dir/PluginLog.txt (which holds "old") while the writer's file is released;
  // dir/other.txt holds "other".
  std::function<void(Platform&, const std::string& strLog, const std::string& strOther)> change;
  bool bTakenAgain;
  // The name's content once the writer has written "+": after taking its file again, or else
  // through a new open of the name.
  const char* pszLogAfter;
};

void PrintTo(const ReleasedCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class PosixReleasedFileTest : public PosixFilesTest,
                              public ::testing::WithParamInterface<ReleasedCase> {};

const ReleasedCase kReleasedCases[] = {
    {"NothingHappened", [](Platform&, const std::string&, const std::string&) {}, true, "old+"},
    {"AnotherOpenAppended",
     [](Platform& sys, const std::string& strLog, const std::string&) {
       auto pOther = sys.OpenFile(strLog.c_str(), FileAccess::Write, FileShare::None,
                                  FileDisposition::OpenExisting)
                         .Take();
       ASSERT_TRUE(pOther) << "a released file keeps others out";
       ASSERT_TRUE(pOther->SeekToEnd().Ok());
       ASSERT_TRUE(pOther->Write("more", 4).Ok());
     },
     true, "oldmore+"},
    {"MovedByTheModule",
     [](Platform& sys, const std::string& strLog, const std::string& strOther) {
       ASSERT_TRUE(sys.MoveFile(strLog.c_str(), (strOther + ".moved").c_str(), false).Ok());
     },
     false, "+"},
    {"RenamedWithoutTheModule",
     [](Platform&, const std::string& strLog, const std::string& strOther) {
       ASSERT_EQ(rename(strLog.c_str(), (strOther + ".moved").c_str()), 0);
     },
     false, "+"},
    {"Deleted",
     [](Platform& sys, const std::string& strLog, const std::string&) {
       ASSERT_TRUE(sys.DeleteFile(strLog.c_str()).Ok());
     },
     false, "+"},
    {"ReplacedByAMove",
     [](Platform& sys, const std::string& strLog, const std::string& strOther) {
       ASSERT_TRUE(sys.MoveFile(strOther.c_str(), strLog.c_str(), true).Ok());
     },
     false, "other+"},
};

TEST_P(PosixReleasedFileTest, IsTakenAgainOnlyWhileItsNameNamesIt) {
  const ReleasedCase& c = GetParam();
  const std::string strLog = MakeFile("PluginLog.txt", "old");
  const std::string strOther = MakeFile("other.txt", "other");
  auto pFile = Open(strLog, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pFile);
  ASSERT_TRUE(pFile->ReleaseShare());
  c.change(sys, strLog, strOther);

  WinError dwErr = kErrSuccess;
  const bool bTaken = Retake(*pFile, strLog, &dwErr);
  ASSERT_EQ(bTaken, c.bTakenAgain) << dwErr;
  if (bTaken) {
    EXPECT_EQ(dwErr, kErrSuccess);
    // Held again: others are kept out as by an open.
    WinError dwOther = kErrSuccess;
    EXPECT_FALSE(Open(strLog, FileAccess::Write, FileShare::None, &dwOther));
    EXPECT_EQ(dwOther, kErrSharingViolation);
  } else {
    EXPECT_NE(dwErr, kErrSharingViolation);
    pFile = Open(strLog, FileAccess::Write, FileShare::None, &dwErr, FileDisposition::OpenAlways);
    ASSERT_TRUE(pFile) << dwErr;
  }
  ASSERT_TRUE(pFile->SeekToEnd().Ok());
  ASSERT_TRUE(pFile->Write("+", 1).Ok());
  pFile.reset();
  EXPECT_EQ(ReadAll(strLog), c.pszLogAfter);
  if (test::FileExists(strOther + ".moved")) {
    EXPECT_EQ(ReadAll(strOther + ".moved"), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(Posix, PosixReleasedFileTest, ::testing::ValuesIn(kReleasedCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(PosixFilesTest, AReleasedFileHeldByAnotherProcessIsWaitedFor) {
  const std::string strLog = MakeFile("PluginLog.txt", "old");
  auto pFile = Open(strLog, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pFile);
  ASSERT_TRUE(pFile->ReleaseShare());
  {
    Holder holder(strLog, FileAccess::Write, FileShare::None);
    ASSERT_TRUE(holder.Holding());
    WinError dwErr = kErrSuccess;
    EXPECT_FALSE(Retake(*pFile, strLog, &dwErr));
    EXPECT_EQ(dwErr, kErrSharingViolation);
  }
  WinError dwErr = kErrSuccess;
  EXPECT_TRUE(Retake(*pFile, strLog, &dwErr)) << dwErr;
}

// A child shares the parent's open file description, and with it the lock: a file the parent
// released is never taken again in the child, where it would exclude nothing. The child opens
// the name and waits its turn like any other process.
TEST_F(PosixFilesTest, AReleasedFileIsNotTakenAgainInAChildProcess) {
  const std::string strLog = MakeFile("PluginLog.txt", "old");
  auto pFile = Open(strLog, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pFile);
  ASSERT_TRUE(pFile->ReleaseShare());
  WinError dwErr = kErrSuccess;
  ASSERT_TRUE(Retake(*pFile, strLog, &dwErr)) << dwErr;
  ASSERT_TRUE(pFile->ReleaseShare());
  const pid_t pid = fork();
  if (pid == 0) {
    WinError dwChild = kErrSuccess;
    if (Retake(*pFile, strLog, &dwChild)) _exit(1);
    if (dwChild == kErrSharingViolation) _exit(2);
    _exit(0);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "1: taken again in the child";
  // The parent takes it again as before.
  EXPECT_TRUE(Retake(*pFile, strLog, &dwErr)) << dwErr;
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
