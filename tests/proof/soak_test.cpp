// A bounded soak: 16 threads in 3 processes write records for VELM_SOAK_SECONDS (default 300)
// while the service host rotates on its timer and uploads to a server that fails one command in
// ten. Then every record written is on the server, once; and the service host's descriptors,
// threads and memory after the run are those it had after a warm-up before it.
#include <cinttypes>
#include <cstdio>

#include "tests/proof/proof_env.h"

namespace velm {
namespace {

using test::FtpServer;
using test::FtpServerOptions;
using test::HostProcess;
using test::RecordCount;

struct Stats {
  long nRss = 0, nHwm = 0, nFds = 0, nThreads = 0;
};

std::vector<Stats> ParseStats(const std::string& strOutput) {
  std::vector<Stats> stats;
  for (const std::vector<long>& line : test::OutputLines(strOutput, "stats")) {
    if (line.size() == 4) stats.push_back(Stats{line[0], line[1], line[2], line[3]});
  }
  return stats;
}

// Adds "<uid>|audit|<text>" for every record that the nRun-th "writers" command of a host (with
// nThreads threads) reported.
void AddWritten(const std::string& strOutput, size_t nRun, size_t nThreads, long nUidStart,
                const std::string& strText, std::vector<std::string>* pWritten) {
  const std::vector<std::vector<long>> lines = test::OutputLines(strOutput, "writer");
  ASSERT_GE(lines.size(), (nRun + 1) * nThreads) << strOutput;
  for (size_t n = nRun * nThreads; n < (nRun + 1) * nThreads; ++n) {
    const std::vector<long>& line = lines[n];
    ASSERT_EQ(line.size(), 2u);
    for (long i = 0; i < line[1]; ++i) {
      pWritten->push_back(std::to_string(nUidStart + line[0] * 1000000 + i) + "|audit|" + strText);
    }
  }
}

TEST(SoakTest, SixteenWritersInThreeProcessesAgainstAFailingServer) {
  const uint32_t dwSeconds = test::EnvOr("VELM_SOAK_SECONDS", 300);
  const std::string strMs = std::to_string(dwSeconds * 1000);
  test::InstallDir install;
  test::TempDir exeDir;
  FtpServerOptions options;
  options.strFault = "flaky";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  test::ConfigureService(install, server, 1000, 5000, 100);

  // The service host: 6 writers; its figures after a warm-up of 5 s and again after the run,
  // once everything is uploaded and only its own thread and the two workers are left.
  HostProcess service(test::TestHostProgram(), exeDir.Path(), "oxservice.exe",
                      {test::BuiltLibrary(),
                       "net",
                       "1",
                       "writers",
                       "6",
                       "5000",
                       "0",
                       "warm-up",
                       "stats",
                       "1000",
                       "0",
                       "writers",
                       "6",
                       strMs,
                       "0",
                       "soak",
                       "netdrain",
                       install.NativeLogDir(),
                       "300000",
                       "stats",
                       "3",
                       "30000",
                       "unload"});
  HostProcess first(test::TestHostProgram(), exeDir.Path(), "otherhost.exe",
                    {test::BuiltLibrary(), "writers", "5", strMs, "100000000", "soak"});
  HostProcess second(test::TestHostProgram(), exeDir.Path(), "otherhost2.exe",
                     {test::BuiltLibrary(), "writers", "5", strMs, "200000000", "soak"});
  ASSERT_TRUE(service.Started() && first.Started() && second.Started());
  const uint32_t dwBound = dwSeconds * 1000 + 400000;
  const test::HostResult firstResult = first.Wait(dwBound);
  const test::HostResult secondResult = second.Wait(dwBound);
  const test::HostResult serviceResult = service.Wait(dwBound);
  ASSERT_EQ(firstResult.nExitCode, 0) << firstResult.strOutput;
  ASSERT_EQ(secondResult.nExitCode, 0) << secondResult.strOutput;
  ASSERT_EQ(serviceResult.nExitCode, 0) << serviceResult.strOutput;
  // Records the other hosts wrote after the service host's drain are taken by a next start.
  const test::HostResult last = test::RunTestHost(
      exeDir.Path(), "oxservice.exe",
      {"net", "1", "netdrain", install.NativeLogDir(), "120000", "unload"}, 180000);
  EXPECT_EQ(last.nExitCode, 0) << last.strOutput;

  std::vector<std::string> written;
  // The warm-up and the soak of the service host use the same uids with different texts.
  AddWritten(serviceResult.strOutput, 0, 6, 0, "warm-up", &written);
  AddWritten(serviceResult.strOutput, 1, 6, 0, "soak", &written);
  AddWritten(firstResult.strOutput, 0, 5, 100000000, "soak", &written);
  AddWritten(secondResult.strOutput, 0, 5, 200000000, "soak", &written);
  RecordCount count;
  size_t nTemporary = 0;
  test::CountServerFiles(server, &count, &nTemporary);
  EXPECT_TRUE(test::LocalLogFiles(install).empty()) << "files left in the log directory";
  size_t nLost = 0, nDuplicated = 0, nOnServer = 0;
  for (const std::string& strRecord : written) {
    const int n = count.Count(strRecord);
    nOnServer += n > 0;
    nLost += n == 0;
    nDuplicated += n > 1 ? static_cast<size_t>(n - 1) : 0;
  }
  EXPECT_EQ(count.All().size(), nOnServer) << "records on the server that nobody wrote";
  for (const std::string& strProblem : count.Check().problems) ADD_FAILURE() << strProblem;

  const std::vector<Stats> stats = ParseStats(serviceResult.strOutput);
  ASSERT_EQ(stats.size(), 2u) << serviceResult.strOutput;
  const test::FtpStats ftp = server.Stats();
  printf("soak: %" PRIu32
         " s, 16 writers in 3 processes: %zu records written, %zu on the server, "
         "%zu lost, %zu duplicated; %zu files on the server (%zu under a temporary name); server: "
         "%d logins, %d stores, %d renames, %d commands failed\n"
         "soak: service host after the warm-up: rss %ld kB (peak %ld kB), %ld fds, %ld threads; "
         "at the end: rss %ld kB (peak %ld kB), %ld fds, %ld threads\n",
         dwSeconds, written.size(), nOnServer, nLost, nDuplicated, count.Check().nFiles, nTemporary,
         ftp.nLogins, ftp.nStores, ftp.nRenames, ftp.nFailed, stats[0].nRss, stats[0].nHwm,
         stats[0].nFds, stats[0].nThreads, stats[1].nRss, stats[1].nHwm, stats[1].nFds,
         stats[1].nThreads);
  EXPECT_EQ(nLost, 0u);
  EXPECT_GT(ftp.nFailed, 0) << "the server never failed: nothing was proved";
  EXPECT_LE(stats[1].nFds, stats[0].nFds) << "descriptors grew";
  EXPECT_LE(stats[1].nThreads, 3) << "threads left behind";
  EXPECT_LE(stats[1].nRss, stats[0].nRss + stats[0].nRss / 4) << "memory grew";
}

}  // namespace
}  // namespace velm
