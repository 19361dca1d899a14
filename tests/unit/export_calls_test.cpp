// The host's calls in progress at unload: the unload waits until every one has returned, and a
// call made once the unload has begun returns at once, touching nothing.
#include "module/export_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/module_state.h"
#include "platform/module_entry.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/module_state.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "velmlog.h"

namespace velm {
namespace {

class ExportCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every open of the audit log is held until the test lets it go: a writer that waits for
    // another process's hold of the file, for as long as the test wants.
    platform.Add(test::Rule(test::Call::OpenFile).Path("PluginLog.txt").Before(
        [this](const test::CallSite&) { held.Pass(); }));
  }
  void TearDown() override {
    held.Open();
    test::ResetModuleState();
  }

  test::InstallDir install;
  test::StoreState store{install};
  test::Gate held;
  test::FaultPlatform platform;
  test::ScopedPlatform scoped{platform};
};

TEST_F(ExportCallsTest, UnloadWaitsForTheCallsInsideAndRefusesLaterOnes) {
  constexpr int kCallers = 8;
  g_NetWorkState = 1;
  std::atomic<int> nReturned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      WriteNormalLog(i, 0, "inside");
      ++nReturned;
    });
  }
  // One caller waits for the audit log, the others for the writer's lock behind it.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return ExportCallsRunning() == kCallers && held.Waiting() == 1; }, 20000));

  // What the unload's end sees: no call left inside, and every held call's record written. (The
  // callers' own count of returns is raised after their call has left, so it may still lag.)
  std::atomic<bool> bUnloaded{false};
  uint32_t nRunningAtUnloadEnd = 1;
  size_t nRecordsAtUnloadEnd = 0;
  std::thread unloader([&] {
    OnModuleUnload(false);
    nRunningAtUnloadEnd = ExportCallsRunning();
    nRecordsAtUnloadEnd = test::DecodeLog(test::NativePath(install.AuditLogPath())).records.size();
    bUnloaded = true;
  });
  const std::string strWaitLine =
      "Unload waits for export calls in progress: " + std::to_string(kCallers);
  const bool bUnloadBegun = test::WaitUntil(
      [&] { return install.ReadTrace().find(strWaitLine) != std::string::npos; }, 20000);
  EXPECT_TRUE(bUnloadBegun) << install.ReadTrace();

  // Calls made now return at once and change nothing.
  const std::string strTraceBefore = install.ReadTrace();
  EXPECT_EQ(WriteDebug(1, "late"), -1);
  EXPECT_EQ(GetNetWorkState(0), 0);
  EXPECT_EQ(g_NetWorkState.load(), 1);
  EXPECT_EQ(install.ReadTrace(), strTraceBefore);
  // Every caller is still held, so the unload is still waiting.
  EXPECT_FALSE(bUnloaded.load());
  EXPECT_EQ(nReturned.load(), 0);

  held.Open();
  unloader.join();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(nRunningAtUnloadEnd, 0u);
  EXPECT_EQ(nRecordsAtUnloadEnd, static_cast<size_t>(kCallers));
  EXPECT_EQ(nReturned.load(), kCallers);
  EXPECT_EQ(ExportCallsRunning(), 0u);
  // The calls in progress ended as they would have without the unload: every record is written.
  WriteNormalLog(99, 0, "after the unload");
  const test::DecodedLog log = test::DecodeLog(test::NativePath(install.AuditLogPath()));
  EXPECT_EQ(log.records.size(), static_cast<size_t>(kCallers));
  for (const std::string& strRecord : log.records) {
    EXPECT_EQ(strRecord.find("after the unload"), std::string::npos);
  }
}

// The unload's wait for a call inside the module is a series of pauses through the platform: the
// caller held there is let go only once the unload has paused three times, and the unload ends
// only after that caller's record is written.
TEST_F(ExportCallsTest, UnloadWaitsForACallInsideThroughThePlatformsPauses) {
  std::atomic<int> nPauses{0};
  platform.Add(test::Rule(test::Call::Pause).Succeed().Before([&](const test::CallSite&) {
    if (++nPauses == 3) held.Open();
  }));
  std::thread caller([] { WriteNormalLog(1, 0, "inside"); });
  ASSERT_TRUE(test::WaitUntil([&] { return held.Waiting() == 1; }, 20000));

  std::vector<std::string> recordsAtUnloadEnd;
  std::thread unloader([&] {
    OnModuleUnload(false);
    recordsAtUnloadEnd = test::DecodeLog(test::NativePath(install.AuditLogPath())).records;
  });
  // Without the platform's pauses nothing lets the caller go; it is let go anyway then, so that
  // the test ends.
  EXPECT_TRUE(test::WaitUntil([&] { return nPauses.load() >= 3; }, 20000));
  held.Open();
  unloader.join();
  caller.join();
  EXPECT_EQ(recordsAtUnloadEnd, std::vector<std::string>{"1|audit|inside"});
  EXPECT_EQ(ExportCallsRunning(), 0u);
}

}  // namespace
}  // namespace velm
