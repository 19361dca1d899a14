// The file lock of the backend this build has: one holder at a time, whether the other one is in
// this process or another, free again once the holder releases it or its process ends, and never
// taken on anything but a regular file of that name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/platform.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velm {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir.Join("counter.lock"); }
  static std::unique_ptr<FileLock> TakeAt(const std::string& strPath, WinError* pErr) {
    Result<std::unique_ptr<FileLock>> taken = NativePlatform().TakeFileLock(strPath.c_str());
    if (pErr) *pErr = taken.Error();
    return taken.Take();
  }
  std::unique_ptr<FileLock> Take(WinError* pErr) const { return TakeAt(Path(), pErr); }

  test::TempDir dir;
};

TEST_F(FileLockTest, OneHolderAtATime) {
  WinError dwErr = kErrInvalidParameter;
  std::unique_ptr<FileLock> pFirst = Take(&dwErr);
  ASSERT_TRUE(pFirst);
  EXPECT_EQ(dwErr, kErrSuccess);
  EXPECT_TRUE(test::FileExists(Path()));
  EXPECT_EQ(test::ReadFileBytes(Path()), "");

  // A second open of the file in this process meets the lock as another process would.
  EXPECT_FALSE(Take(&dwErr));
  EXPECT_EQ(dwErr, kErrLockViolation);

  // The holder releases it: free again, and the file stays where it was, empty.
  pFirst.reset();
  EXPECT_TRUE(Take(&dwErr));
  EXPECT_EQ(dwErr, kErrSuccess);
  EXPECT_EQ(test::ReadFileBytes(Path()), "");
}

TEST_F(FileLockTest, OnlyARegularFileIsLocked) {
  test::MakeDirectory(dir.Join("a directory"));
  struct Case {
    std::string strPath;
    WinError dwError;
  } const cases[] = {
      {dir.Join("a directory"), kErrAccessDenied},
      {test::NativeJoin(dir.Join("missing"), "counter.lock"), kErrPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strPath);
    WinError dwErr = kErrSuccess;
    EXPECT_FALSE(TakeAt(c.strPath, &dwErr));
    EXPECT_EQ(dwErr, c.dwError);
  }
#if !defined(_WIN32)
  // A link is not followed: neither its target nor a file in its place is locked.
  const std::string strTarget = dir.Join("target");
  test::WriteFileBytes(strTarget, "target");
  ASSERT_EQ(symlink(strTarget.c_str(), Path().c_str()), 0);
  WinError dwErr = kErrSuccess;
  EXPECT_FALSE(Take(&dwErr));
  EXPECT_EQ(dwErr, kErrStoppedOnSymlink);
  EXPECT_EQ(test::ReadFileBytes(strTarget), "target");
  EXPECT_TRUE(TakeAt(strTarget, &dwErr));
#endif
}

#if !defined(_WIN32)
TEST_F(FileLockTest, AnotherProcessIsHeldOffUntilTheHolderEnds) {
  // Held here: another process is refused.
  std::unique_ptr<FileLock> pMine = Take(nullptr);
  ASSERT_TRUE(pMine);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WinError dwErr = kErrSuccess;
    _exit(!Take(&dwErr) && dwErr == kErrLockViolation ? 0 : 1);
  }
  int nStatus = -1;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
  pMine.reset();

  // Held by another process that is killed while holding it: the system releases it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const std::unique_ptr<FileLock> pLock = Take(nullptr);
    if (!pLock || write(fds[1], "H", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  char c = 0;
  const bool bHolds = read(fds[0], &c, 1) == 1;
  close(fds[0]);
  WinError dwErr = kErrSuccess;
  const bool bRefused = !Take(&dwErr) && dwErr == kErrLockViolation;
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  EXPECT_TRUE(bHolds);
  EXPECT_TRUE(bRefused);
  EXPECT_TRUE(Take(&dwErr));
  EXPECT_EQ(dwErr, kErrSuccess);
}
#endif

}  // namespace
}  // namespace velm
