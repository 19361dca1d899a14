// Memory of the failed-file list's take-over: a file.txt of N lines as the send-file threads
// write them (paths of an installed agent) read by GetFailedFileList, each size in a process of
// its own. Prints the growth of the peak RSS over the walk, per line and for the whole file, and
// what the entries taken over still hold once the walk is done.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/module_state.h"
#include "platform/platform.h"
#include "store/blackbox_list.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "upload/processing_thread.h"

namespace velm {
namespace {

// VmRSS or VmHWM of this process, in KiB.
long StatusKiB(const char* pszField) {
  std::ifstream status("/proc/self/status");
  std::string strLine;
  const size_t nField = strlen(pszField);
  while (std::getline(status, strLine)) {
    if (strLine.compare(0, nField, pszField) == 0 && strLine[nField] == ':') {
      return std::stol(strLine.substr(nField + 1));
    }
  }
  return -1;
}

// One line as a send-file thread lists a file it could not send, in UTF-16LE.
void AppendLine(std::string& strOut, size_t nNumber) {
  const std::string strText = "0\t0\tC:\\Program Files\\ZYB VELM AGENT\\VELMLog\\BlackBoxFile_" +
                              std::to_string(1000000 + nNumber) + ".velm\r\n";
  for (char c : strText) {
    strOut.push_back(c);
    strOut.push_back('\0');
  }
}

struct Figures {
  long nPeakGrowthKiB = 0;  // peak RSS during the walk over the RSS before it
  long nHeldKiB = 0;        // RSS after the walk, entries still held, over the RSS before it
  uint64_t nFileBytes = 0;
  size_t nEntries = 0;
  double dSeconds = 0;
  bool bRead = false;
};

// In a child process, so that the peak of one size is not that of another.
Figures WalkInChild(size_t nLines) {
  test::InstallDir install;
  test::StoreState store(install);
  const std::string strPath = test::NativePath(install.Layout().FailedListFile());
  {
    std::ofstream file(strPath, std::ios::binary);
    std::string strBlock("\xFF\xFE", 2);
    for (size_t i = 0; i < nLines; ++i) {
      AppendLine(strBlock, i);
      if (strBlock.size() > (1u << 16)) {
        file.write(strBlock.data(), static_cast<std::streamsize>(strBlock.size()));
        strBlock.clear();
      }
    }
    file.write(strBlock.data(), static_cast<std::streamsize>(strBlock.size()));
  }
  const std::string strModulePath = install.Layout().FailedListFile();
  memset(g_FailedListFile, 0, sizeof g_FailedListFile);
  memcpy(g_FailedListFile, strModulePath.data(), strModulePath.size());

  Figures figures;
  figures.nFileBytes =
      static_cast<uint64_t>(std::ifstream(strPath, std::ios::binary | std::ios::ate).tellg());
  // The peak is measured from here: 5 resets VmHWM to the current RSS.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long nBefore = StatusKiB("VmRSS");
  CQXTransFileThrd thrd;
  CLogList list;
  const auto start = std::chrono::steady_clock::now();
  figures.bRead = thrd.GetFailedFileList(list);
  figures.dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.nPeakGrowthKiB = StatusKiB("VmHWM") - nBefore;
  figures.nHeldKiB = StatusKiB("VmRSS") - nBefore;
  figures.nEntries = list.GetCount();
  g_FailedListFile[0] = '\0';
  return figures;
}

void BM_TakeOverFailedList(benchmark::State& state) {
  const size_t nLines = static_cast<size_t>(state.range(0));
  test::TempDir registry;
  setenv("VELM_REGISTRY_ROOT", registry.Path().c_str(), 1);
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const Figures figures = WalkInChild(nLines);
      const ssize_t nWritten = write(fds[1], &figures, sizeof figures);
      _exit(nWritten == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
    }
    close(fds[1]);
    Figures figures;
    const bool bGot =
        read(fds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    close(fds[0]);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    if (!bGot || !figures.bRead || figures.nEntries != nLines) {
      state.SkipWithError("the list was not read whole");
      return;
    }
    state.SetIterationTime(figures.dSeconds);
    const double dLines = static_cast<double>(nLines);
    state.counters["file_MiB"] = static_cast<double>(figures.nFileBytes) / (1024.0 * 1024.0);
    state.counters["peak_growth_MiB"] = static_cast<double>(figures.nPeakGrowthKiB) / 1024.0;
    state.counters["peak_B_per_line"] =
        static_cast<double>(figures.nPeakGrowthKiB) * 1024.0 / dLines;
    state.counters["held_B_per_line"] = static_cast<double>(figures.nHeldKiB) * 1024.0 / dLines;
    printf(
        "\n%zu lines, file.txt %.1f MiB: peak RSS +%.1f MiB (%.0f B a line), held after the "
        "walk +%.1f MiB (%.0f B a line), %.2f s\n",
        nLines, static_cast<double>(figures.nFileBytes) / (1024.0 * 1024.0),
        static_cast<double>(figures.nPeakGrowthKiB) / 1024.0,
        static_cast<double>(figures.nPeakGrowthKiB) * 1024.0 / dLines,
        static_cast<double>(figures.nHeldKiB) / 1024.0,
        static_cast<double>(figures.nHeldKiB) * 1024.0 / dLines, figures.dSeconds);
  }
}

BENCHMARK(BM_TakeOverFailedList)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(450000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velm

BENCHMARK_MAIN();
