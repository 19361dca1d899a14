// Service hosts killed with SIGKILL at random moments while they write, rotate, upload and write
// the registry, then a last host that finds what they left: no record whose call had returned is
// lost, no file holds a torn record, the registry reads back, and every BlackBox file left behind
// is uploaded. A record that reaches the server twice (the kill fell between a finished upload and
// the local deletion) is counted and reported.
//
// VELM_CRASH_ROUNDS sets the number of kills (default 12), VELM_CRASH_SEED the random moments.
#include <cinttypes>
#include <cstdio>

#include "tests/proof/proof_env.h"

namespace velm {
namespace {

using test::FtpServer;
using test::HostProcess;
using test::RecordCount;

TEST(CrashTest, KilledServiceHostsLoseNoReturnedRecord) {
  const uint32_t nRounds = test::EnvOr("VELM_CRASH_ROUNDS", 12);
  const uint32_t nSeed = test::EnvOr("VELM_CRASH_SEED", std::random_device{}());
  std::mt19937 rng(nSeed);
  test::InstallDir install;
  test::TempDir exeDir;
  FtpServer server;
  ASSERT_TRUE(server.Running());
  // 64 KB BlackBox files, a rotation every 300 ms and a pass every 200 ms: every kill is likely
  // to fall into a record, a rotation, an upload or a registry write.
  test::ConfigureService(install, server, 200, 300, 64);

  std::set<long> returned;
  int nKilled = 0;
  for (uint32_t nRound = 0; nRound < nRounds; ++nRound) {
    const long nFirstUid = static_cast<long>(nRound) * 1000000;
    HostProcess host(
        test::TestHostProgram(), exeDir.Path(), "oxservice.exe",
        {test::BuiltLibrary(), "net", "1", "logged", "900000", std::to_string(nFirstUid), "crash"});
    ASSERT_TRUE(host.Started());
    const uint32_t dwKillMs = std::uniform_int_distribution<uint32_t>(100, 1500)(rng);
    const test::HostResult result = host.Wait(dwKillMs);  // SIGKILL when it still runs
    nKilled += result.bTimedOut;
    EXPECT_TRUE(result.bTimedOut) << "round " << nRound << " ended by itself: " << result.strOutput;
    for (const std::vector<long>& line : test::OutputLines(result.strOutput, "ok")) {
      if (!line.empty()) returned.insert(line[0]);
    }
  }

  // The next start picks up everything that was left and uploads it.
  const test::HostResult last =
      test::RunTestHost(exeDir.Path(), "oxservice.exe",
                        {"net", "1", "drain", install.NativeLogDir(), "120000", "unload"}, 180000);
  EXPECT_EQ(last.nExitCode, 0) << last.strOutput;

  RecordCount count;
  size_t nTemporary = 0;
  test::CountServerFiles(server, &count, &nTemporary);
  const std::vector<std::string> left = test::LocalLogFiles(install);
  for (const std::string& strName : left) {
    count.AddFile("local " + strName,
                  test::ReadFileBytes(test::NativeJoin(install.NativeLogDir(), strName)));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " files were not uploaded by the next start";

  size_t nLost = 0;
  for (long nUid : returned) {
    if (count.Count(std::to_string(nUid) + "|audit|crash") == 0) {
      if (++nLost <= 10) ADD_FAILURE() << "record " << nUid << " returned and was lost";
    }
  }
  size_t nDuplicated = 0;
  size_t nFound = 0;
  for (const auto& [strRecord, n] : count.All()) {
    nFound += 1;
    nDuplicated += static_cast<size_t>(n - 1);
  }
  for (const std::string& strProblem : count.Check().problems) ADD_FAILURE() << strProblem;
  // A record reaches the server twice only in a whole file uploaded twice.
  std::set<std::string> contents;
  size_t nInRepeatedFiles = 0;
  for (const std::string& strName : server.Files()) {
    if (strName.compare(0, 4, "data") != 0) continue;
    const std::string strBytes = server.FileBytes(strName);
    if (!contents.insert(strBytes).second) {
      nInRepeatedFiles += test::DecodeLogBytes(strBytes).records.size();
    }
  }
  EXPECT_EQ(nDuplicated, nInRepeatedFiles) << "a record reached the server twice in another way";

  // The registry store reads back whole.
  uint32_t dwGuid = 0;
  EXPECT_TRUE(install.GetSetting("BlackBoxGUID", &dwGuid));
  RegKey key = 0;
  ASSERT_EQ(Sys().RegOpenKey(kHKeyLocalMachine, SETTING_KEY, &key).Error(), kErrSuccess);
  std::vector<Platform::RegValue> values;
  EXPECT_EQ(Sys().RegEnumValues(key, &values).Error(), kErrSuccess);
  Sys().RegCloseKey(key);

  printf("crash: seed %" PRIu32
         ", %d kills, %zu records returned before a kill, %zu distinct "
         "records found, %zu lost, %zu duplicated on the server, %zu torn files, %zu files on the "
         "server (%zu under a temporary name), BlackBoxGUID %" PRIu32 "\n",
         nSeed, nKilled, returned.size(), nFound, nLost, nDuplicated, count.Check().nTorn,
         count.Check().nFiles, nTemporary, dwGuid);
  EXPECT_EQ(nLost, 0u);
  EXPECT_GT(returned.size(), 0u);
}

}  // namespace
}  // namespace velm
