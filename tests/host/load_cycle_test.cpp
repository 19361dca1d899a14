// Loading and unloading cannot hurt the host: a process that loads the module, uses it, unloads
// it and loads it again 20 times neither crashes nor hangs, and each load really runs start-up
// again; a process that ends with the module still loaded ends promptly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr uint32_t kHostTimeoutMs = 180000;

size_t Count(const std::vector<test::TraceLine>& entries, const std::string& strMessage) {
  size_t n = 0;
  for (const test::TraceLine& entry : entries) n += entry.strMessage == strMessage ? 1 : 0;
  return n;
}

struct HostCase {
  const char* pszExeName;
  bool bService;
};

class LoadCycleTest : public ::testing::TestWithParam<HostCase> {
 protected:
  void SetUp() override { m_install.WriteClientConfig("127.0.0.1", "1"); }

  // The entry that ends each start-up in this host.
  std::string LastStartupMessage() const {
    return GetParam().bService ? "VELMLog.dll is loaded successfully...\n"
                               : test::AnsiBytes(u8"不是OXService.exe调用，不要起轮询线程");
  }

  test::InstallDir m_install;
  test::TempDir m_host;
};

TEST_P(LoadCycleTest, TwentyLoadsAndUnloadsInOneProcess) {
  constexpr int kCycles = 20;
  const test::HostResult result =
      test::RunTestHost(m_host.Path(), GetParam().pszExeName,
                        {"cycle", std::to_string(kCycles), "load", "net", "2"}, kHostTimeoutMs);
  ASSERT_FALSE(result.bTimedOut) << result.strOutput;
  ASSERT_FALSE(result.bCrashed) << result.nExitCode << " " << result.strOutput;
  EXPECT_EQ(0, result.nExitCode) << result.strOutput;
  EXPECT_NE(std::string::npos, result.strOutput.find("cycle 20")) << result.strOutput;
  EXPECT_NE(std::string::npos, result.strOutput.find("net 2")) << result.strOutput;

  const std::vector<test::TraceLine> entries = test::ParseTraceEntries(m_install.ReadTrace());
  // Every load ran the whole start-up again: the module was really gone in between. On Windows
  // a thread that is starting holds the module until it is in its body, so an unload at that
  // moment leaves the module loaded for the next cycle, which then starts nothing anew.
  const size_t nStartups = Count(entries, LastStartupMessage());
#if defined(_WIN32)
  if (GetParam().bService) {
    EXPECT_GE(nStartups, 1u);
    EXPECT_LE(nStartups, static_cast<size_t>(kCycles + 1));
  } else {
    EXPECT_EQ(static_cast<size_t>(kCycles + 1), nStartups);
  }
#else
  EXPECT_EQ(static_cast<size_t>(kCycles + 1), nStartups);
#endif
  for (int i = 0; i < kCycles; ++i) {
    EXPECT_EQ(1u, Count(entries, "cycle " + std::to_string(i))) << i;
  }
  EXPECT_EQ(1u, Count(entries, "Get NetWork State False!"));
}

TEST_P(LoadCycleTest, ProcessEndsPromptlyWithTheModuleStillLoaded) {
  const test::HostResult result =
      test::RunTestHost(m_host.Path(), GetParam().pszExeName,
                        {"debug", "1", "before exit", "exit", "7"}, kHostTimeoutMs);
  ASSERT_FALSE(result.bTimedOut) << result.strOutput;
  EXPECT_FALSE(result.bCrashed) << result.nExitCode;
  EXPECT_EQ(7, result.nExitCode) << result.strOutput;
  const std::vector<test::TraceLine> entries = test::ParseTraceEntries(m_install.ReadTrace());
  EXPECT_EQ(1u, Count(entries, LastStartupMessage()));
  EXPECT_EQ(1u, Count(entries, "before exit"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, LoadCycleTest,
                         ::testing::Values(HostCase{"otherhost.exe", false},
                                           HostCase{"OXSERVICE.EXE", true}),
                         [](const ::testing::TestParamInfo<HostCase>& info) {
                           return std::string(info.param.bService ? "ServiceHost" : "OtherHost");
                         });

}  // namespace
}  // namespace velm
