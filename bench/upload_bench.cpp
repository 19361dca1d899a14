// Upload throughput of the service host's machinery: 200 BlackBox files of 100 KB handed out by
// the processing-file thread with its 50 ms dispatch pause and sent to a loopback FTP server.
// The pauses alone take 10 s; the target is a total of at most 1.2 times that, with memory flat.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/locks.h"
#include "module/startup.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "store/blackbox_list.h"
#include "store/blackbox_name.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "upload/qxthread.h"
#include "upload/processing_thread.h"
#include "upload/send_file_thread.h"

namespace velm {
namespace {

// With the 50 ms pause, 200 files give 200 * 50 / 1000.0 = 10 s of pauses, the base that the
// measured ratio is taken against.
constexpr int kFiles = 200;
constexpr size_t kFileBytes = 100 * 1024;

// The second field of statm is the resident size in pages, so it is multiplied by the page size.
// The first field is read only to get past it.
double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long nPages = 0, nResident = 0;
  statm >> nPages >> nResident;
  return static_cast<double>(nResident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Linux gives ru_maxrss in KiB, so one division by 1024 yields MiB. The value is a high-water mark
// of the whole process and never falls, so it also covers the set-up.
double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

template <size_t N>
void SetPath(char (&dest)[N], const std::string& strValue) {
  // Zeroing the whole buffer and copying at most N - 1 bytes keeps the result terminated; a longer
  // value is cut off without an error.
  memset(dest, 0, N);
  memcpy(dest, strValue.data(), std::min(strValue.size(), N - 1));
}

void BM_Upload200Files(benchmark::State& state) {
  // A registry of the benchmark's own, as the test programs have.
  test::TempDir registry;
  // Set before the first registry access below; the 1 replaces a value inherited from the
  // environment.
  setenv("VELM_REGISTRY_ROOT", registry.Path().c_str(), 1);
  for (auto _ : state) {
    test::FtpServer server;
    if (!server.Running()) {
      state.SkipWithError("the FTP server did not start");
      return;
    }
    test::InstallDir install;
    test::StoreState store(install);
    install.CreateSettingKey();
    test::RegSetString(SETTING_KEY, "FtpUser", test::kFtpUser);
    static_cast<void>(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", test::kFtpPassword));
    install.SetSetting("FtpPort", server.Port());
    SetPath(g_FailedListFile, install.Layout().FailedListFile());
    SetPath(g_ServerIP, "127.0.0.1");
    g_TerminalID = 12;
    g_NetWorkState = 1;

    const std::string strContents(kFileBytes, 'r');
    for (int i = 1; i <= kFiles; ++i) {
      test::WriteFileBytes(
          test::NativeJoin(install.NativeLogDir(),
                           BLACKBOX_PREFIX + std::to_string(i) + BLACKBOX_SUFFIX),
          strContents);
    }
    // As at start-up, but with the scan first, so that the first pass (at once) finds them all.
    ScanBlackBoxFiles();
    // Taken after the files are written and scanned, so growth above it comes from the upload
    // phase and not from the set-up.
    const double dRssStart = RssMiB();
    double dRssMax = dRssStart;

    // The clock starts before the controller and its threads exist, so their start-up counts
    // towards the total.
    const auto start = std::chrono::steady_clock::now();
    g_pCtr = new CQXCtr;
    StartAllThreads(3);
    bool bDone = false;
    while (!bDone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      dRssMax = std::max(dRssMax, RssMiB());
      // An empty directory is not enough: the count of transfer threads must be back at zero too.
      // Polling every 10 ms adds about that much to the total at most.
      bDone =
          test::BlackBoxFileNames(install.NativeLogDir()).empty() && g_TransFileThrdNum.load() == 0;
      // Giving up leaves bDone false, so the figures are still printed but the run is reported as
      // failed below.
      if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) break;
    }
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The global is cleared before the delete, so code that reads it during the destruction finds
    // null. The time was taken above, which leaves the teardown out.
    CQXCtr* pCtr = g_pCtr;
    g_pCtr = nullptr;
    delete pCtr;

    const size_t nUploaded = server.Files().size();
    const double dPauses = kFiles * DISPATCH_PAUSE_MS / 1000.0;
    state.SetIterationTime(dSeconds);
    state.counters["files_uploaded"] = static_cast<double>(nUploaded);
    state.counters["total_s"] = dSeconds;
    state.counters["pauses_s"] = dPauses;
    state.counters["ratio"] = dSeconds / dPauses;
    state.counters["rss_start_MiB"] = dRssStart;
    state.counters["rss_max_MiB"] = dRssMax;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    printf(
        "\n%d files of %zu KB: %zu uploaded in %.2f s against %.1f s of dispatch pauses "
        "(%.3fx, target <= 1.2x); RSS %.1f MiB at the start, %.1f MiB at most during the run "
        "(peak RSS of the process %.1f MiB)\n",
        kFiles, kFileBytes / 1024, nUploaded, dSeconds, dPauses, dSeconds / dPauses, dRssStart,
        dRssMax, PeakRssMiB());
    // Files can leave the directory without reaching the server, so the server's own count is
    // compared as well.
    if (!bDone || nUploaded != static_cast<size_t>(kFiles)) {
      state.SkipWithError("not every file was uploaded");
    }
    g_FailedListFile[0] = '\0';
    g_ServerIP[0] = '\0';
  }
}

// Manual time reports just the span given to SetIterationTime, without the set-up of server,
// registry and files.
BENCHMARK(BM_Upload200Files)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velm

BENCHMARK_MAIN();
