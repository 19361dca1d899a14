// The size check of every 100th record, the rotation into BlackBox files (counter, free space,
// the 0-size mode, names already taken) and the timed rotation, with faults of the services.
#include "store/rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/locks.h"
#include "include/velmlog.h"
#include "module/startup.h"
#include "platform/platform.h"
#include "store/blackbox_list.h"
#include "store/record_writer.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::kByteOrderMark;
using test::Utf16Le;

constexpr const char* GUID = "BlackBoxGUID";

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install.CreateSettingKey();
    m_installed.emplace(faults);
  }
  void TearDown() override {
    m_installed.reset();
    EXPECT_TRUE(test::IsLockFree(g_LogWriteLock));
    EXPECT_TRUE(test::IsLockFree(g_BlackBoxListLock));
  }

  std::string LogFile(const std::string& strName) const {
    return test::NativeJoin(install.NativeLogDir(), strName);
  }
  std::string AuditLogBytes() const { return test::ReadFileBytes(LogFile("PluginLog.txt")); }
  // The module's own spelling of a file in the log directory, as list entries hold it.
  std::string ModulePath(const std::string& strName) const { return install.LogDir() + strName; }
  // An audit log file of exactly nBytes (byte-order mark, then filler).
  void MakeAuditLog(size_t nBytes) const {
    test::WriteFileBytes(LogFile("PluginLog.txt"), kByteOrderMark + std::string(nBytes - 2, 'x'));
  }
  std::vector<__LOG__STRUCT__> Pending() const {
    CSingleLock guard(g_BlackBoxListLock);
    std::vector<__LOG__STRUCT__> entries;
    for (auto pos = g_BlackBoxList.GetHeadPosition(); pos;) {
      entries.push_back(g_BlackBoxList.GetNext(pos));
    }
    return entries;
  }
  // The next record is the 100th since the last check.
  static void NextRecordChecks() { g_LogCount = SIZE_CHECK_INTERVAL - 1; }
  uint32_t Guid() const {
    uint32_t dw = 0;
    EXPECT_TRUE(install.GetSetting(GUID, &dw));
    return dw;
  }

  test::InstallDir install;
  test::StoreState state{install};
  test::FaultPlatform faults;
  std::optional<test::ScopedPlatform> m_installed;
};

TEST_F(RotationTest, AnotherProcessCannotRotateBetweenTheCounterReadAndWrite) {
  // This process reads 21. Were another one to rotate twice now (22, uploaded and deleted at
  // once, then 23) and this one to write its 22 afterwards, the counter would name a file older
  // than the newest, and the next rotation would make 23 again.
  install.SetSetting(GUID, 21);
  MakeAuditLog(40);
  // Steps of the test when the rotation has read the counter, and before it asks for the rotation
  // lock.
  test::FaultPlatform steps;
  const auto onCounterRead = [&](std::function<void()> step) {
    steps.Add(test::Rule(test::Call::RegQueryValue).Path(GUID).Nth(1).After(
        [step](const test::CallSite&) { step(); }));
  };
  test::ScopedPlatform scoped(steps);
  const auto rotate = [] {
    CSingleLock guard(g_LogWriteLock);
    __LOG__STRUCT__ entry;
    RotateAuditLog(entry);
  };
  // Whether the rotation lock is held by another handle, asked through a handle of its own.
  const std::string strLock = LogFile(ROTATION_LOCK_FILE);
  const auto heldElsewhere = [&] {
    return NativePlatform().TakeFileLock(strLock.c_str()).Error() == kErrLockViolation;
  };
  bool bHeldAtRead = false;
#if defined(_WIN32)
  onCounterRead([&] { bHeldAtRead = heldElsewhere(); });
  rotate();
#else
  int toOther[2];
  int fromOther[2];
  ASSERT_EQ(pipe(toOther), 0);
  ASSERT_EQ(pipe(fromOther), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other process, with its own copy of the module on the same log directory and
    // counter. It starts once this one has read the counter, and says "L" when it asks for the
    // rotation lock, "D" when it is done.
    close(toOther[1]);
    close(fromOther[0]);
    char c = 0;
    if (read(toOther[0], &c, 1) != 1) _exit(2);
    steps.Add(test::Rule(test::Call::TakeFileLock).Nth(1).Before([&](const test::CallSite&) {
      if (write(fromOther[1], "L", 1) != 1) _exit(3);
    }));
    rotate();
    for (const std::string& strName : test::BlackBoxFileNames(install.NativeLogDir())) {
      test::RemovePath(LogFile(strName));
    }
    MakeAuditLog(30);
    rotate();
    MakeAuditLog(20);
    _exit(write(fromOther[1], "D", 1) == 1 ? 0 : 3);
  }
  close(toOther[0]);
  close(fromOther[1]);
  char cOther = 0;
  onCounterRead([&] {
    bHeldAtRead = heldElsewhere();
    // On once the other process has rotated or waits for the lock.
    EXPECT_EQ(write(toOther[1], "G", 1), 1);
    EXPECT_EQ(read(fromOther[0], &cOther, 1), 1);
  });
  rotate();
  close(toOther[1]);
  int nStatus = 0;
  ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
  close(fromOther[0]);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
  EXPECT_EQ(cOther, 'L');
  const std::vector<std::string> files = test::BlackBoxFileNames(install.NativeLogDir());
  ASSERT_FALSE(files.empty());
  uint32_t dwNewest = 0;
  for (const std::string& strName : files) {
    dwNewest = std::max(dwNewest, static_cast<uint32_t>(std::atol(strName.c_str() + 13)));
  }
  EXPECT_GE(Guid(), dwNewest);
  EXPECT_EQ(Guid(), 23u);
#endif
  EXPECT_TRUE(bHeldAtRead);
}

TEST_F(RotationTest, ALockHeldElsewherePastTheShareBoundDoesNotHoldUpTheRotation) {
  // A process that hangs while it holds the rotation lock: the rotation tries for as long as it
  // would wait for the audit log file, then goes on without the lock, so the record that asked
  // for it is not held up for good.
  install.SetSetting(GUID, 5);
  MakeAuditLog(40);
  Result<std::unique_ptr<FileLock>> held =
      NativePlatform().TakeFileLock(LogFile(ROTATION_LOCK_FILE).c_str());
  ASSERT_TRUE(held.Ok()) << held.Error();
  const std::unique_ptr<FileLock> pHeld = held.Take();
  {
    CSingleLock guard(g_LogWriteLock);
    __LOG__STRUCT__ entry;
    RotateAuditLog(entry);
  }
  EXPECT_EQ(Guid(), 6u);
  EXPECT_EQ(test::BlackBoxFileNames(install.NativeLogDir()),
            std::vector<std::string>{"BlackBoxFile_6.velm"});
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "not taken (33), rotating without it"), 1u);
}

TEST_F(RotationTest, ALinkInPlaceOfTheAuditLogIsLeftAlone) {
  // The link points at a file larger than the limit: records must not reach it, and neither the
  // size check nor the timed check may turn the link into a BlackBox file or use up a number.
  const std::string strTarget = LogFile("target.txt");
  const std::string strTargetBytes = kByteOrderMark + std::string(200000, 'x');
  test::WriteFileBytes(strTarget, strTargetBytes);
  test::PlantLink(faults, LogFile("PluginLog.txt"), strTarget);
  install.SetSetting(GUID, 41);
  NextRecordChecks();
  WriteNormalLog(1, 0, "through the link");
  EXPECT_EQ(TimedRotationCheck(), 1);
  EXPECT_TRUE(test::IsPlantedLink(LogFile("PluginLog.txt"), strTarget));
  EXPECT_EQ(test::ReadFileBytes(strTarget), strTargetBytes);
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Guid(), 41u);
  EXPECT_EQ(test::CountOf(install.ReadTrace(),
                          "Not a regular file, left alone: " + install.AuditLogPath()),
            1u);
}

TEST_F(RotationTest, EveryHundredthRecordChecksAndRotatesBeforeItIsWritten) {
  test::SetBlackBoxSize(install, 1);  // 1024 bytes: passed after a few records
  for (int i = 1; i <= 99; ++i) WriteNormalLog(i, 0, "record of the first file");
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "2..."), 0u);
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());

  WriteNormalLog(100, 0, "hundredth");
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "2..."), 1u);
  const test::DecodedLog first = test::DecodeLog(LogFile("BlackBoxFile_2.velm"));
  ASSERT_EQ(first.records.size(), 99u);
  EXPECT_TRUE(first.bByteOrderMark);
  EXPECT_EQ(first.records.front(), "1|audit|record of the first file");
  EXPECT_EQ(first.records.back(), "99|audit|record of the first file");
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("100|audit|hundredth\r\n"));

  for (int i = 101; i <= 200; ++i) WriteNormalLog(i, 0, "record of the second file");
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "2..."), 2u);
  const test::DecodedLog second = test::DecodeLog(LogFile("BlackBoxFile_3.velm"));
  ASSERT_EQ(second.records.size(), 100u);
  EXPECT_EQ(second.records.front(), "100|audit|hundredth");
  EXPECT_EQ(Guid(), 3u);
}

TEST_F(RotationTest, RotatesOnlyAFileLargerThanTheLimit) {
  struct Case {
    uint32_t dwBlackBoxSize;
    size_t nFileSize;
    bool bRotates;
  } const cases[] = {
      {100, 102400, false}, {100, 102401, true},  {1, 1024, false},
      {1, 1025, true},      {0, 10485760, false}, {0, 10485761, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dwBlackBoxSize << " KB, " << c.nFileSize << " bytes");
    for (const std::string& strName : test::BlackBoxFileNames(install.NativeLogDir())) {
      test::RemovePath(LogFile(strName));
    }
    test::SetBlackBoxSize(install, c.dwBlackBoxSize);
    MakeAuditLog(c.nFileSize);
    NextRecordChecks();
    WriteNormalLog(1, 0, "r");
    const std::string strRecord = Utf16Le("1|audit|r\r\n");
    if (!c.bRotates) {
      EXPECT_EQ(AuditLogBytes().size(), c.nFileSize + strRecord.size());
      EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
      continue;
    }
    EXPECT_EQ(AuditLogBytes(), kByteOrderMark + strRecord);
    // With no BlackBox size the old file is deleted rather than kept.
    EXPECT_EQ(test::BlackBoxFileNames(install.NativeLogDir()).size(),
              c.dwBlackBoxSize == 0 ? 0u : 1u);
  }
}

TEST_F(RotationTest, MissingAuditLogAtACheckIsTraced) {
  NextRecordChecks();
  WriteNormalLog(1, 0, "first");
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "Now No Log File..."), 1u);
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("1|audit|first\r\n"));
}

TEST_F(RotationTest, CounterGivesTheNumber) {
  struct Case {
    bool bPresent;
    uint32_t dwBefore;
    const char* pszFile;
    uint32_t dwAfter;
  } const cases[] = {
      {false, 0, "BlackBoxFile_2.velm", 2},
      {true, 1, "BlackBoxFile_2.velm", 2},
      {true, 2, "BlackBoxFile_3.velm", 3},
      {true, 41, "BlackBoxFile_42.velm", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszFile);
    if (c.bPresent) {
      install.SetSetting(GUID, c.dwBefore);
    } else {
      install.ClearSetting(GUID);
    }
    MakeAuditLog(10);
    {
      CSingleLock guard(g_LogWriteLock);
      __LOG__STRUCT__ entry;
      entry.nUid = 77;
      entry.nType = 88;
      RotateAuditLog(entry);
    }
    EXPECT_EQ(test::ReadFileBytes(LogFile(c.pszFile)), kByteOrderMark + std::string(8, 'x'));
    EXPECT_FALSE(test::FileExists(LogFile("PluginLog.txt")));
    EXPECT_EQ(Guid(), c.dwAfter);
    const std::vector<__LOG__STRUCT__> pending = Pending();
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.back().strFile, ModulePath(c.pszFile));
    EXPECT_EQ(pending.back().nUid, 77);
    EXPECT_EQ(pending.back().nType, 88);
    test::RemovePath(LogFile(c.pszFile));
  }
}

TEST_F(RotationTest, SuccessiveRotationsCountOn) {
  install.ClearSetting(GUID);
  test::SetBlackBoxSize(install, 1);
  for (int i = 0; i < 300; ++i) WriteNormalLog(i, 0, "a record long enough to pass 1 KB soon");
  EXPECT_EQ(test::BlackBoxFileNames(install.NativeLogDir()),
            (std::vector<std::string>{"BlackBoxFile_2.velm", "BlackBoxFile_3.velm",
                                      "BlackBoxFile_4.velm"}));
  EXPECT_EQ(Guid(), 4u);
  // The entry made by a record's size check carries that record's numbers.
  const std::vector<__LOG__STRUCT__> pending = Pending();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].nUid, 99);
  EXPECT_EQ(pending[2].nUid, 299);
}

TEST_F(RotationTest, NeverReplacesAnOlderBlackBoxFile) {
  // The counter was reset while older files remain: the next free number is taken and stored.
  install.SetSetting(GUID, 1);
  test::WriteFileBytes(LogFile("BlackBoxFile_2.velm"), "older two");
  test::WriteFileBytes(LogFile("BlackBoxFile_3.velm"), "older three");
  test::MakeDirectory(LogFile("BlackBoxFile_4.velm"));
  MakeAuditLog(6);
  {
    CSingleLock guard(g_LogWriteLock);
    __LOG__STRUCT__ entry;
    RotateAuditLog(entry);
  }
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_2.velm")), "older two");
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_3.velm")), "older three");
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_5.velm")), kByteOrderMark + "xxxx");
  EXPECT_EQ(Guid(), 5u);
  const std::vector<__LOG__STRUCT__> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].strFile, ModulePath("BlackBoxFile_5.velm"));
}

TEST_F(RotationTest, TheCounterIsWrittenWithoutWaitingForTheDisk) {
  // Every record waits for a rotation. Its counter need not outlive a crash: the rotation after
  // one meets the names taken since and passes them (NeverReplacesAnOlderBlackBoxFile, and
  // ACounterLeftUnreadableCountsOnPastTheFilesThere below). Both writes are tried: the first
  // name is taken, so the number used is written again.
  install.SetSetting(GUID, 6);
  test::WriteFileBytes(LogFile("BlackBoxFile_7.velm"), "older seven");
  MakeAuditLog(6);
  // The writes of the counter, by whether they wait for the disk.
  test::FaultPlatform counting;
  const test::RuleCount& waiting = counting.Add(test::Rule(test::Call::RegSetValue).Path(GUID));
  const test::RuleCount& lazy = counting.Add(test::Rule(test::Call::RegSetValueLazily).Path(GUID));
  {
    test::ScopedPlatform scoped(counting);
    CSingleLock guard(g_LogWriteLock);
    __LOG__STRUCT__ entry;
    RotateAuditLog(entry);
  }
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_8.velm")), kByteOrderMark + "xxxx");
  EXPECT_EQ(Guid(), 8u);
  EXPECT_EQ(waiting.Matched(), 0);
  EXPECT_EQ(lazy.Matched(), 2);
}

TEST_F(RotationTest, ACounterLeftUnreadableCountsOnPastTheFilesThere) {
  // What a crash may leave of a counter written without waiting for the disk, where the file
  // system commits the rename before the data: a value that is no number, counted as 1.
  test::RegSetRaw(SETTING_KEY, GUID, kRegDword, std::string());
  test::WriteFileBytes(LogFile("BlackBoxFile_2.velm"), "older two");
  test::WriteFileBytes(LogFile("BlackBoxFile_3.velm"), "older three");
  MakeAuditLog(6);
  {
    CSingleLock guard(g_LogWriteLock);
    __LOG__STRUCT__ entry;
    RotateAuditLog(entry);
  }
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_2.velm")), "older two");
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_3.velm")), "older three");
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_4.velm")), kByteOrderMark + "xxxx");
  EXPECT_EQ(Guid(), 4u);
}

TEST_F(RotationTest, NoBlackBoxSizeDeletesWithoutTouchingCounterOrList) {
  test::SetBlackBoxSize(install, 0);
  install.SetSetting(GUID, 41);
  MakeAuditLog(100);
  TimedRotationCheck();
  EXPECT_FALSE(test::FileExists(LogFile("PluginLog.txt")));
  EXPECT_EQ(Guid(), 41u);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
}

// The trace lines that hold strText.
std::vector<std::string> TraceLinesWith(const std::string& strTrace, const std::string& strText) {
  std::vector<std::string> lines;
  for (size_t nStart = 0; nStart < strTrace.size();) {
    size_t nEnd = strTrace.find("\r\n", nStart);
    if (nEnd == std::string::npos) nEnd = strTrace.size();
    const std::string strLine = strTrace.substr(nStart, nEnd - nStart);
    if (strLine.find(strText) != std::string::npos) lines.push_back(strLine);
    nStart = nEnd + 2;
  }
  return lines;
}

TEST_F(RotationTest, LowSpaceOnTheLogDisksDeletesTheOldestPendingFileFirst) {
  // The log directory's disk decides, not the disk of the current directory (the "elsewhere"
  // figure), and every deletion is a failure line with the file, its size and the space seen.
  constexpr uint64_t nPlenty = uint64_t{1} << 40;
  struct Case {
    const char* pszName;
    bool bQueryFails;
    uint64_t nLogDisk;
    uint64_t nElsewhere;
    bool bWithPending;
    bool bDeletes;
  } const cases[] = {
      {"exactly the threshold", false, 262144000, 262144000, true, false},
      {"one byte below", false, 262143999, 262143999, true, true},
      {"below, empty list", false, 0, 0, false, false},
      {"query fails", true, 0, 0, true, false},
      {"log disk low, current disk not", false, 1048576, nPlenty, true, true},
      {"current disk low, log disk not", false, nPlenty, 1048576, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::FaultPlatform local;
    test::ScopedPlatform scoped(local);
    if (c.bQueryFails) {
      local.Add(test::Rule(test::Call::GetFreeSpace).Fail(kErrInvalidParameter));
    } else {
      local.Add(test::Rule(test::Call::GetFreeSpace).Where([&](const test::CallSite& site) {
        return install.LogDir() == site.pszPath;
      }).Succeed(c.nLogDisk));
      local.Add(test::Rule(test::Call::GetFreeSpace).Succeed(c.nElsewhere));
    }
    install.ClearTrace();
    install.SetSetting(GUID, 9);
    const std::string strOld = ModulePath("BlackBoxFile_9.velm");
    if (c.bWithPending) {
      test::WriteFileBytes(LogFile("BlackBoxFile_9.velm"), "old");
      CSingleLock guard(g_BlackBoxListLock);
      __LOG__STRUCT__ entry;
      entry.strFile = strOld;
      g_BlackBoxList.AddTail(entry);
    }
    MakeAuditLog(4);
    TimedRotationCheck();
    EXPECT_EQ(local.Calls(test::Call::GetFreeSpace), 1);
    // The file this rotation makes is never the one deleted.
    EXPECT_TRUE(test::FileExists(LogFile("BlackBoxFile_10.velm")));
    std::vector<std::string> expected;
    if (c.bWithPending && !c.bDeletes) expected.push_back(strOld);
    expected.push_back(ModulePath("BlackBoxFile_10.velm"));
    std::vector<std::string> files;
    for (const __LOG__STRUCT__& entry : Pending()) files.push_back(entry.strFile);
    EXPECT_EQ(files, expected);
    EXPECT_EQ(test::FileExists(LogFile("BlackBoxFile_9.velm")), c.bWithPending && !c.bDeletes);
    const std::vector<std::string> lines = TraceLinesWith(install.ReadTrace(), "Low disk space");
    if (c.bDeletes) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("[F] ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("Low disk space: " + std::to_string(c.nLogDisk) + " bytes free in " +
                              install.LogDir() + ", deleted " + strOld + " (3 bytes) "),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
    WriteNormalLog(1, 0, "next");
    EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("1|audit|next\r\n"));
    test::RemovePath(LogFile("PluginLog.txt"));
    for (const std::string& strName : test::BlackBoxFileNames(install.NativeLogDir())) {
      test::RemovePath(LogFile(strName));
    }
    {
      CSingleLock guard(g_BlackBoxListLock);
      g_BlackBoxList.RemoveAll();
    }
  }
}

TEST_F(RotationTest, FailedDeletionKeepsTheEntryForTheNextRotation) {
  faults.Add(test::Rule(test::Call::GetFreeSpace).Succeed(0));
  const std::string strGone = ModulePath("BlackBoxFile_1.velm");  // not on the disk
  {
    CSingleLock guard(g_BlackBoxListLock);
    __LOG__STRUCT__ entry;
    entry.strFile = strGone;
    g_BlackBoxList.AddTail(entry);
  }
  MakeAuditLog(4);
  TimedRotationCheck();
  const std::vector<__LOG__STRUCT__> pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].strFile, strGone);
  const std::vector<std::string> lines = TraceLinesWith(install.ReadTrace(), "Low disk space");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[F] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(strGone + " (0 bytes) not deleted (2) "), std::string::npos) << lines[0];
}

TEST_F(RotationTest, TimedCheckSkipsMissingAndEmptyFiles) {
  EXPECT_EQ(TimedRotationCheck(), 1);
  test::WriteFileBytes(LogFile("PluginLog.txt"), "");
  EXPECT_EQ(TimedRotationCheck(), 1);
  EXPECT_TRUE(test::FileExists(LogFile("PluginLog.txt")));
  EXPECT_EQ(install.ReadTrace(), "");
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
  EXPECT_TRUE(Pending().empty());
}

TEST_F(RotationTest, TimedCheckRotatesAFileHoldingOnlyTheMark) {
  install.ClearSetting(GUID);
  test::WriteFileBytes(LogFile("PluginLog.txt"), kByteOrderMark);
  EXPECT_EQ(TimedRotationCheck(), 1);
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_2.velm")), kByteOrderMark);
  EXPECT_EQ(test::CountOf(install.ReadTrace(), "-----Time 3-------"), 1u);
  const std::vector<__LOG__STRUCT__> pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].nUid, 0);
  EXPECT_EQ(pending[0].nType, 0);
  EXPECT_EQ(pending[0].strFile, ModulePath("BlackBoxFile_2.velm"));
}

TEST_F(RotationTest, FailedRenameKeepsTheFileAndUsesUpTheNumber) {
  install.ClearSetting(GUID);
  MakeAuditLog(2000);
  test::SetBlackBoxSize(install, 1);
  const test::RuleCount& moves =
      faults.Add(test::Rule(test::Call::MoveFile).Times(1).Fail(kErrAccessDenied));
  NextRecordChecks();
  WriteNormalLog(1, 0, "stays");
  EXPECT_EQ(moves.Applied(), 1);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Guid(), 2u);
  EXPECT_EQ(AuditLogBytes().size(), 2000 + Utf16Le("1|audit|stays\r\n").size());

  // The next check rotates; the number that failed is not used again.
  NextRecordChecks();
  WriteNormalLog(2, 0, "fresh");
  EXPECT_EQ(test::BlackBoxFileNames(install.NativeLogDir()),
            std::vector<std::string>{"BlackBoxFile_3.velm"});
  EXPECT_EQ(AuditLogBytes(), kByteOrderMark + Utf16Le("2|audit|fresh\r\n"));
}

TEST_F(RotationTest, RenameWaitsWhileAnotherProcessWritesTheFile) {
  install.ClearSetting(GUID);
  MakeAuditLog(20);
  const test::RuleCount& moves =
      faults.Add(test::Rule(test::Call::MoveFile).Times(3).Fail(kErrSharingViolation));
  TimedRotationCheck();
  EXPECT_EQ(moves.Applied(), 3);
  EXPECT_EQ(test::ReadFileBytes(LogFile("BlackBoxFile_2.velm")).size(), 20u);
  EXPECT_EQ(Pending().size(), 1u);
}

TEST_F(RotationTest, UnopenableRegistryKeyLeavesTheFileGrowing) {
  install.SetSetting(GUID, 5);
  MakeAuditLog(2000);
  test::SetBlackBoxSize(install, 1);
  test::RuleCount& refused =
      faults.Add(test::Rule(test::Call::RegOpenKey).Fail(kErrAccessDenied));
  NextRecordChecks();
  WriteNormalLog(1, 0, "kept");
  EXPECT_EQ(AuditLogBytes().size(), 2000 + Utf16Le("1|audit|kept\r\n").size());
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
  EXPECT_TRUE(Pending().empty());
  EXPECT_NE(install.ReadTrace().find("[F]"), std::string::npos);

  refused.Remove();
  NextRecordChecks();
  WriteNormalLog(2, 0, "moved");
  EXPECT_EQ(test::BlackBoxFileNames(install.NativeLogDir()),
            std::vector<std::string>{"BlackBoxFile_6.velm"});
  EXPECT_EQ(Guid(), 6u);
}

}  // namespace
}  // namespace velm
