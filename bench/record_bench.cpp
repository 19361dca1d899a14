// The cost of one audit record against the least a record can cost: a loop that opens the same
// file for appending, writes the same UTF-16LE bytes and closes it. Measured side by side in one
// run on a tmpfs and on a disk directory, and with 8 writer threads against one; the ratios are
// printed at the end.
//
// The module's paths are pointed at the directory directly (no library is loaded). The debug
// trace is measured both ways: with no trace file (the trace open fails at once, as when the
// VELMRun directory is missing) and with the trace written next to the log, since WriteNormalLog
// traces "Write Normal..." for every record.
//
//   record_bench [--benchmark_*flags]   (VELM_BENCH_DISK_DIR overrides the disk directory)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench/record_bytes.h"
#include "include/velmlog.h"
#include "module/startup.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "store/record_writer.h"
#include "store/rotation.h"
#include "tests/support/fault_platform.h"

// Every C++ allocation of the process is counted, so the run shows what a record allocates.
namespace {
std::atomic<uint64_t> g_nAllocations{0};
}  // namespace

void* operator new(size_t n) {
  g_nAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement operator new takes its memory from malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int RECORD_UID = 123456;
constexpr const char* RECORD_TEXT =
    "user=alice action=open object=C:\\Data\\report-2024.docx result=ok";
constexpr int REPETITIONS = 5;

struct Place {
  const char* pszName;
  std::string strDir;
};
std::vector<Place> g_places;

void SetPath(char* pszDest, const std::string& strValue) {
  memset(pszDest, 0, velm::PATH_BUFFER_SIZE);
  strncpy(pszDest, strValue.c_str(), velm::PATH_BUFFER_SIZE - 1);
}

void StartFresh(const Place& place, bool bTrace) {
  std::filesystem::remove(place.strDir + "/PluginLog.txt");
  std::filesystem::remove(place.strDir + "/bare.txt");
  std::filesystem::remove(place.strDir + "/QXLog.txt");
  SetPath(velm::g_LogDir, place.strDir + "/");
  SetPath(velm::g_AuditLogFile, place.strDir + "/PluginLog.txt");
  // Not written with ?: : together with the counting operator new above, GCC 12 at -O2 made a
  // wrong string of the empty branch here and the trace went to a file named "4".
  std::string strTrace;
  if (bTrace) strTrace = place.strDir + "/QXLog.txt";
  SetPath(velm::g_DebugLogFile, strTrace);
  // With no BlackBox size a file past 10 MB is deleted at a size check: the log stays bounded
  // without a registry.
  velm::g_BlackBoxSize = 0;
  velm::g_LogCount = 0;
}

void BM_Record(benchmark::State& state, const Place* pPlace, bool bTrace) {
  if (state.thread_index() == 0) StartFresh(*pPlace, bTrace);
  const uint64_t nAllocationsBefore = g_nAllocations.load();
  for (auto _ : state) WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.threads() == 1) {
    state.counters["allocs/record"] =
        static_cast<double>(g_nAllocations.load() - nAllocationsBefore) /
        static_cast<double>(state.iterations());
  }
}

void BM_BareAppend(benchmark::State& state, const Place* pPlace) {
  if (state.thread_index() == 0) StartFresh(*pPlace, false);
  const std::string strPath = pPlace->strDir + "/bare.txt";
  const std::string strBytes = velm_bench::RecordBytes(RECORD_UID, RECORD_TEXT);
  for (auto _ : state) {
    const int fd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    if (write(fd, strBytes.data(), strBytes.size()) != static_cast<ssize_t>(strBytes.size())) {
      state.SkipWithError("write failed");
    }
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// The store's own work, without the system: files that take the bytes and forget them, a trace
// that cannot be opened, ids and time without system calls.
class NoIoFile final : public velm::File {
 public:
  velm::Status SeekToEnd() override { return velm::Status(); }
  velm::Status Seek(uint64_t) override { return velm::Status(); }
  velm::Status Write(const void*, size_t n) override {
    m_nSize += n;
    return velm::Status();
  }
  velm::Result<size_t> Read(void*, size_t) override { return size_t{0}; }
  velm::Result<uint64_t> Size() override { return m_nSize; }
  velm::Status Truncate(uint64_t nSize) override {
    m_nSize = nSize;
    return velm::Status();
  }
  velm::Status Close() override { return velm::Status(); }

 private:
  uint64_t m_nSize = 2;
};

void BM_StoreOnly(benchmark::State& state) {
  using velm::test::Call;
  using velm::test::Rule;
  velm::test::FaultPlatform platform;
  platform.SetClock(velm::LocalTime{2024, 9, 3, 9, 5, 7});
  platform.FixIds(1, 1);
  platform.openFile = [](const char*, velm::FileAccess, velm::FileShare, velm::FileDisposition)
      -> velm::Result<std::unique_ptr<velm::File>> {
    return std::unique_ptr<velm::File>(std::make_unique<NoIoFile>());
  };
  platform.Add(Rule(Call::OpenTraceFile).Fail(2));
  platform.Add(Rule(Call::GetFileStatus).Succeed(2));
  velm::SetPlatformForTest(&platform);
  for (auto _ : state) WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
  velm::SetPlatformForTest(nullptr);
  state.SetItemsProcessed(state.iterations());
}

// Keeps the medians of every run, by name, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double dRealNs = 0;
    double dItemsPerSecond = 0;
    double dAllocationsPerRecord = -1;
  };
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      Figure figure;
      figure.dRealNs = run.GetAdjustedRealTime();
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) figure.dItemsPerSecond = it->second.value;
      const auto itAllocations = run.counters.find("allocs/record");
      if (itAllocations != run.counters.end()) {
        figure.dAllocationsPerRecord = itAllocations->second.value;
      }
      // Keyed without the repetition count, as Name() spells the benchmarks.
      std::string strName = run.run_name.str();
      const size_t nRepeats = strName.find("/repeats:");
      if (nRepeats != std::string::npos) {
        const size_t nEnd = strName.find('/', nRepeats + 1);
        strName.erase(nRepeats, nEnd == std::string::npos ? std::string::npos : nEnd - nRepeats);
      }
      m_figures[strName] = figure;
    }
  }
  const Figure* Find(const std::string& strName) const {
    const auto it = m_figures.find(strName);
    return it == m_figures.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Figure> m_figures;
};

std::string Name(const char* pszWhat, const Place& place) {
  return std::string(pszWhat) + "/" + place.pszName;
}

void PrintRatios(const RatioReporter& reporter) {
  printf("\nRatios (medians of %d repetitions, measured in this run):\n", REPETITIONS);
  if (const auto* pStore = reporter.Find("StoreOnly/real_time")) {
    printf(
        "  CPU work of one WriteNormalLog without system calls (trace header included): %.0f ns\n",
        pStore->dRealNs);
  }
  for (const Place& place : g_places) {
    const auto* pBare = reporter.Find(Name("BareAppend", place) + "/real_time");
    for (const char* pszRecord : {"Record_NoTrace", "Record_Trace"}) {
      const auto* pRecord = reporter.Find(Name(pszRecord, place) + "/real_time/threads:1");
      if (!pBare || !pRecord || pBare->dRealNs <= 0) continue;
      printf(
          "  %-8s %-15s %8.0f ns per record / bare append %8.0f ns = %.2f  (target <= 1.25);"
          " %.2f C++ allocations per record\n",
          place.pszName, pszRecord, pRecord->dRealNs, pBare->dRealNs,
          pRecord->dRealNs / pBare->dRealNs, pRecord->dAllocationsPerRecord);
    }
    for (const char* pszRecord : {"Record_NoTrace", "Record_Trace"}) {
      const auto* pOne = reporter.Find(Name(pszRecord, place) + "/real_time/threads:1");
      const auto* pEight = reporter.Find(Name(pszRecord, place) + "/real_time/threads:8");
      if (!pOne || !pEight || pOne->dItemsPerSecond <= 0) continue;
      printf(
          "  %-8s %-15s 8 threads %9.0f records/s / 1 thread %9.0f records/s = %.2f  "
          "(target >= 1.0)\n",
          place.pszName, pszRecord, pEight->dItemsPerSecond, pOne->dItemsPerSecond,
          pEight->dItemsPerSecond / pOne->dItemsPerSecond);
    }
  }
}

std::string MakeDir(const std::string& strBase) {
  std::string strTemplate = strBase + "/velm-bench-XXXXXX";
  if (!mkdtemp(strTemplate.data())) return std::string();
  return strTemplate;
}

}  // namespace

int main(int argc, char** argv) {
  // The code page of the target systems, set up before the first record.
  velm::posix::SetAnsiCodePageForTest(936);
  const char* pszDisk = getenv("VELM_BENCH_DISK_DIR");
  const std::string strTmpfs = MakeDir("/dev/shm");
  const std::string strDisk = MakeDir(pszDisk ? pszDisk : "/var/tmp");
  if (!strTmpfs.empty()) g_places.push_back({"tmpfs", strTmpfs});
  if (!strDisk.empty()) g_places.push_back({"disk", strDisk});
  if (g_places.empty()) {
    fprintf(stderr, "no directory to measure in\n");
    return 1;
  }
  benchmark::RegisterBenchmark("StoreOnly", BM_StoreOnly)->UseRealTime()->Repetitions(REPETITIONS);
  for (const Place& place : g_places) {
    printf("%s: %s\n", place.pszName, place.strDir.c_str());
    benchmark::RegisterBenchmark(Name("BareAppend", place).c_str(), BM_BareAppend, &place)
        ->UseRealTime()
        ->Repetitions(REPETITIONS);
    for (bool bTrace : {false, true}) {
      benchmark::RegisterBenchmark(Name(bTrace ? "Record_Trace" : "Record_NoTrace", place).c_str(),
                                   BM_Record, &place, bTrace)
          ->UseRealTime()
          ->Threads(1)
          ->Threads(8)
          ->Repetitions(REPETITIONS);
    }
  }
  // Repetitions of different benchmarks are interleaved, so a slow moment of the machine does
  // not fall on one side of a ratio only.
  // Given first, so that a flag on the command line overrides it.
  std::string strInterleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, strInterleave.data());
  int nArgs = static_cast<int>(args.size());
  benchmark::Initialize(&nArgs, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  for (const Place& place : g_places) std::filesystem::remove_all(place.strDir);
  return 0;
}
