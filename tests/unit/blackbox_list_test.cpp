// The pending list: the scan's name tests, rescans, and GetNetWorkState's traces and states.
#include "store/blackbox_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "include/velmlog.h"
#include "base/locks.h"
#include "module/startup.h"
#include "store/rotation.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

// Each test puts files in the log directory of a temporary installation, calls ScanBlackBoxFiles
// or GetNetWorkState on the test's own thread, then compares the pending list and the trace with
// what it expects. The list and the network state are process-wide globals, so what one test
// leaves there can reach the next. Tests touch the list directly only under g_BlackBoxListLock.
// Files are written through LogFile, in the system's path form, while list entries and trace text
// are compared with ModulePath, which joins with backslashes.
class BlackBoxListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The state tests leave other values behind, -1 in the last one, so the global goes back to 1.
    g_NetWorkState = 1;
    // Fails here if a scan returned with the lock still held.
    EXPECT_TRUE(test::IsLockFree(g_BlackBoxListLock));
  }
  std::string LogFile(const std::string& strName) const {
    return test::NativeJoin(install.NativeLogDir(), strName);
  }
  std::string ModulePath(const std::string& strName) const { return install.LogDir() + strName; }
  // Returns a copy, so assertions run after the lock is released. GetNext also advances pos, hence
  // the loop without a step expression.
  static std::vector<__LOG__STRUCT__> Pending() {
    CSingleLock guard(g_BlackBoxListLock);
    std::vector<__LOG__STRUCT__> entries;
    for (auto pos = g_BlackBoxList.GetHeadPosition(); pos;) {
      entries.push_back(g_BlackBoxList.GetNext(pos));
    }
    return entries;
  }
  // Sorted because a directory may be enumerated in any order. Duplicates are kept, so a file
  // listed twice still fails the comparison.
  static std::vector<std::string> PendingFiles() {
    std::vector<std::string> files;
    for (const __LOG__STRUCT__& entry : Pending()) files.push_back(entry.strFile);
    std::sort(files.begin(), files.end());
    return files;
  }

  // Must stay before state, which is initialized from it and destroyed first.
  test::InstallDir install;
  test::StoreState state{install};
};

TEST_F(BlackBoxListTest, ARotationDuringTheWalkIsNeitherHeldUpNorLost) {
  // The scan walks without the list's lock, so a rotation (and every record waiting behind it)
  // goes on meanwhile. What the rotation did stays done: the file it added is listed with its
  // record's numbers, the file its low-space step deleted is not listed again.
  install.CreateSettingKey();
  install.SetSetting("BlackBoxGUID", 9);
  test::WriteFileBytes(LogFile("BlackBoxFile_5.velm"), "x");
  test::WriteFileBytes(LogFile("BlackBoxFile_6.velm"), "x");
  test::WriteFileBytes(LogFile("PluginLog.txt"), test::kByteOrderMark + std::string("r\0", 2));
  {
    CSingleLock guard(g_BlackBoxListLock);
    __LOG__STRUCT__ entry;
    entry.strFile = ModulePath("BlackBoxFile_5.velm");
    g_BlackBoxList.AddTail(entry);
  }
  test::FaultPlatform steps;
  steps.Add(test::Rule(test::Call::GetFreeSpace).Succeed(LOW_SPACE_THRESHOLD - 1));
  // Whether the list's lock was free while the scan walked the directory; a step of another
  // thread right after the walk, before the scan puts its list in place (only when the lock is
  // free: a step that takes it would otherwise wait for ever).
  bool bListLockFree = false;
  steps.Add(test::Rule(test::Call::FindFiles).Nth(1).Before([&](const test::CallSite&) {
    bListLockFree = test::IsLockFree(g_BlackBoxListLock);
  }).After([&](const test::CallSite&) {
    if (!bListLockFree) return;
    std::thread rotation([] {
      CSingleLock guard(g_LogWriteLock);
      __LOG__STRUCT__ entry;
      entry.nUid = 7;
      entry.nType = 8;
      RotateAuditLog(entry);
    });
    rotation.join();
  }));
  {
    test::ScopedPlatform scoped(steps);
    ScanBlackBoxFiles();
  }
  EXPECT_TRUE(bListLockFree);
  EXPECT_FALSE(test::FileExists(LogFile("BlackBoxFile_5.velm")));
  const std::vector<__LOG__STRUCT__> pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].strFile, ModulePath("BlackBoxFile_6.velm"));
  EXPECT_EQ(pending[0].nUid, 0);
  EXPECT_EQ(pending[1].strFile, ModulePath("BlackBoxFile_10.velm"));
  EXPECT_EQ(pending[1].nUid, 7);
  EXPECT_EQ(pending[1].nType, 8);
}

TEST_F(BlackBoxListTest, ALinkNamedAsABlackBoxFileIsNotListed) {
  test::FaultPlatform faults;
  const std::string strTarget = LogFile("target.txt");
  {
    test::ScopedPlatform scoped(faults);
    test::WriteFileBytes(strTarget, "target");
    test::WriteFileBytes(LogFile("BlackBoxFile_77.velm"), "x");
    test::PlantLink(faults, LogFile("BlackBoxFile_78.velm"), strTarget);
    ScanBlackBoxFiles();
  }
  EXPECT_EQ(PendingFiles(), std::vector<std::string>{ModulePath("BlackBoxFile_77.velm")});
  EXPECT_EQ(test::CountOf(install.ReadTrace(),
                          "Not a regular file, not listed: " + ModulePath("BlackBoxFile_78.velm")),
            1u);
  EXPECT_TRUE(test::IsPlantedLink(LogFile("BlackBoxFile_78.velm"), strTarget));
  EXPECT_EQ(test::ReadFileBytes(strTarget), "target");
}

TEST_F(BlackBoxListTest, ScanListsExactlyTheBlackBoxNames) {
  // Numbers differ so that the names can coexist on a file system that ignores case.
  const char* const listed[] = {"BlackBoxFile_3.velm", "BlackBoxFile_10.velm", "BlackBoxFile_.velm",
                                "BlackBoxFile_x.velm"};
  // Near misses: wrong case in the stem or the extension, text after the extension, a cut
  // extension, a cut stem, and two dots in a row.
  const char* const ignored[] = {"blackboxfile_5.velm",     "BlackBoxFile_6.VELM",
                                 "BlackBoxFile_7.velm.bak", "BlackBoxFile_8.vel",
                                 "BlackBoxFil_9.velm",      "BlackBoxFile_1..2.velm",
                                 "PluginLog.txt",           "file.txt"};
  for (const char* pszName : listed) test::WriteFileBytes(LogFile(pszName), "x");
  for (const char* pszName : ignored) test::WriteFileBytes(LogFile(pszName), "x");
  // The name matches but it is a directory, so a test of the name alone would wrongly list it.
  test::MakeDirectory(LogFile("BlackBoxFile_4.velm"));

  ScanBlackBoxFiles();
  std::vector<std::string> expected;
  for (const char* pszName : listed) expected.push_back(ModulePath(pszName));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(PendingFiles(), expected);
  for (const __LOG__STRUCT__& entry : Pending()) {
    EXPECT_EQ(entry.nUid, 0);
    EXPECT_EQ(entry.nType, 0);
  }

  const std::string strTrace = install.ReadTrace();
  EXPECT_NE(strTrace.find(install.LogDir() + "*.*"), std::string::npos);
  for (const char* pszName : listed) {
    // The trace holds ANSI bytes, so the UTF-8 literal is converted before the search.
    EXPECT_EQ(test::CountOf(strTrace, test::AnsiBytes(u8"枚举黑匣子文件") + ModulePath(pszName)),
              1u)
        << pszName;
  }
}

TEST_F(BlackBoxListTest, RescanReplacesTheList) {
  test::WriteFileBytes(LogFile("BlackBoxFile_2.velm"), "x");
  {
    // An entry made by a rotation carries its record's numbers; a rescan lists it with 0 and 0.
    CSingleLock guard(g_BlackBoxListLock);
    __LOG__STRUCT__ entry;
    entry.nUid = 12;
    entry.nType = 34;
    entry.strFile = ModulePath("BlackBoxFile_2.velm");
    g_BlackBoxList.AddTail(entry);
  }
  ScanBlackBoxFiles();
  // The first scan must drop the 12/34 entry and the second must drop the first scan's own: one
  // entry remains, not three.
  ScanBlackBoxFiles();
  const std::vector<__LOG__STRUCT__> pending = Pending();
  // ASSERT rather than EXPECT, because pending[0] is read next.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].strFile, ModulePath("BlackBoxFile_2.velm"));
  EXPECT_EQ(pending[0].nUid, 0);
  EXPECT_EQ(pending[0].nType, 0);
}

TEST_F(BlackBoxListTest, MissingLogDirectoryLeavesTheListEmpty) {
  {
    CSingleLock guard(g_BlackBoxListLock);
    __LOG__STRUCT__ entry;
    // A scan that gave up on the missing directory before emptying the list would leave this
    // entry.
    entry.strFile = "stale";
    g_BlackBoxList.AddTail(entry);
  }
  test::RemovePath(install.NativeLogDir());
  ScanBlackBoxFiles();
  EXPECT_TRUE(Pending().empty());
}

TEST_F(BlackBoxListTest, NetworkStateOneScansEachTime) {
  test::WriteFileBytes(LogFile("BlackBoxFile_2.velm"), "x");
  // Starts away from 1, so the check after the call proves that the state was stored.
  g_NetWorkState = 0;
  EXPECT_EQ(GetNetWorkState(1), 1);
  EXPECT_EQ(g_NetWorkState, 1);
  test::WriteFileBytes(LogFile("BlackBoxFile_3.velm"), "x");
  // The state is already 1 here; the new file is found only if the call scans without a change of
  // state.
  EXPECT_EQ(GetNetWorkState(1), 1);
  EXPECT_EQ(g_NetWorkState, 1);
  EXPECT_EQ(PendingFiles(), (std::vector<std::string>{ModulePath("BlackBoxFile_2.velm"),
                                                      ModulePath("BlackBoxFile_3.velm")}));
  const std::string strTrace = install.ReadTrace();
  EXPECT_EQ(test::CountOf(strTrace, "Get NetWork State True!"), 2u);
  EXPECT_EQ(test::CountOf(strTrace, install.LogDir() + "*.*"), 2u);
}

TEST_F(BlackBoxListTest, OtherNetworkStatesAreStoredAsGivenWithoutScan) {
  test::WriteFileBytes(LogFile("BlackBoxFile_2.velm"), "x");
  // 2 shows that only 1 counts as connected, not every non-zero value.
  for (int nState : {2, 0, -1}) {
    SCOPED_TRACE(nState);
    // Without this the second state would find two trace lines instead of one.
    install.ClearTrace();
    EXPECT_EQ(GetNetWorkState(nState), nState);
    EXPECT_EQ(g_NetWorkState, nState);
    EXPECT_TRUE(Pending().empty());
    const std::vector<test::TraceLine> lines = test::ParseTrace(install.ReadTrace());
    // A single line also rules out a scan, which would trace its search pattern.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].strMessage, "Get NetWork State False!");
  }
}

}  // namespace
}  // namespace velm
