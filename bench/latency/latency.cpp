// How long a host thread waits in WriteNormalLog, and what the module costs against the least the
// same work can cost, measured side by side in one run:
//
//   scan        record latency (p50, p99, p99.9, max) with and without another thread rescanning
//               a log directory of 50,000 waiting BlackBox files five times back to back, with
//               the audit log file rotated at 1 KB, 100 KB and 10 MB
//   rotation    one rotation (RotateAuditLog under g_LogWriteLock), median and max
//   single      one thread: WriteNormalLog against the bare floor, the open-append-close of the
//               trace line and of the record (POSIX: open, write, close twice; Win32: CreateFile,
//               SetFilePointer, WriteFile, CloseHandle twice)
//   threads     records per second of 1, 2, 4, 8 and 16 threads against the floor the design
//               allows at the same concurrency: the trace line appended by every thread at once,
//               the record one thread at a time (under a lock of the kind g_LogWriteLock is),
//               each an open without sharing, an append and a close (POSIX: open, flock, write,
//               close, the flock being how the backend keeps other opens out; Win32: CreateFile
//               without sharing, SetFilePointer, WriteFile, CloseHandle)
//   processes   the same for 1, 2, 4 and 8 processes (POSIX only), whose record appends exclude
//               each other by flock on the open file
//
//   velm_latency [scan|rotation|single|threads|processes]...   (none: all of them)
//
// The module's paths are pointed at a directory of its own (VELM_BENCH_DIR, else /var/tmp or the
// Windows temporary directory); the debug trace is written there too, as WriteNormalLog traces
// "Write Normal..." for every record. The POSIX registry is a directory of the run's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
// windows.h with the names of the platform seam that it turns into macros undone.
#include "platform/win32/win32_api.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#endif

#include "base/known_settings.h"
#include "base/locks.h"
#include "bench/record_bytes.h"
#include "include/velmlog.h"
#include "base/module_state.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "store/blackbox_list.h"
#include "store/rotation.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int RECORD_UID = 123456;
constexpr const char* RECORD_TEXT =
    "user=alice action=open object=C:\\Data\\report-2024.docx result=ok";
constexpr int WAITING_FILES = 50000;
// The waiting files are numbered from here, far above the numbers the rotations use.
constexpr int WAITING_FIRST = 1000000;
constexpr int SCANS = 5;
constexpr int ROUNDS = 5;
#if defined(_WIN32)
// Every call costs a round trip to the Wine server.
constexpr int SINGLE_RECORDS = 5000;
#else
constexpr int SINGLE_RECORDS = 20000;
#endif

// The run's directory: the native spelling and the module's (with its trailing separator).
fs::path g_dir;
std::string g_strModuleDir;

std::string ModulePath(const char* pszName) { return g_strModuleDir + pszName; }

void SetPath(char* pszDest, const std::string& strValue) {
  memset(pszDest, 0, velm::PATH_BUFFER_SIZE);
  strncpy(pszDest, strValue.c_str(), velm::PATH_BUFFER_SIZE - 1);
}

// The bytes WriteNormalLog appends for the record, and a trace line as long as the module's.
const std::string g_strRecord = velm_bench::RecordBytes(RECORD_UID, RECORD_TEXT);
const std::string g_strTraceLine = "[I]  1/ 2, 8:40:12 (t 123456;p 654321),Write Normal...\r\n";

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void PrintPercentiles(const char* pszWhat, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  if (us.empty()) return;
  printf("  %-34s n=%7zu  p50 %9.1f us  p99 %9.1f us  p99.9 %9.1f us  max %9.1f us\n", pszWhat,
         us.size(), at(0.50), at(0.99), at(0.999), us.back());
}

// Removes what the module left: the audit log file, the trace, the BlackBox files the rotations
// made (the waiting ones stay), and the pending list.
void StartFresh(uint32_t dwBlackBoxSize) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(g_dir, ec)) {
    const std::string strName = entry.path().filename().string();
    if (strName.rfind("BlackBoxFile_", 0) == 0) {
      if (atoi(strName.c_str() + 13) < WAITING_FIRST) fs::remove(entry.path(), ec);
    } else if (strName != "registry" && strName != velm::ROTATION_LOCK_FILE) {
      fs::remove(entry.path(), ec);
    }
  }
  {
    velm::CSingleLock guard(velm::g_BlackBoxListLock);
    velm::g_BlackBoxList.RemoveAll();
  }
  velm::g_BlackBoxSize = dwBlackBoxSize;
  velm::g_LogCount = 0;
}

// The floor's appends.
#if defined(_WIN32)
void FloorAppend(const std::string& strPath, const std::string& strBytes, bool bExclusive) {
  HANDLE h;
  for (;;) {
    h = CreateFileA(strPath.c_str(), GENERIC_WRITE, bExclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) break;
    Sleep(0);
  }
  if (h == INVALID_HANDLE_VALUE) return;
  SetFilePointer(h, 0, nullptr, FILE_END);
  DWORD dwDone = 0;
  WriteFile(h, strBytes.data(), static_cast<DWORD>(strBytes.size()), &dwDone, nullptr);
  CloseHandle(h);
}
#else
void FloorAppend(const std::string& strPath, const std::string& strBytes, bool bExclusive) {
  const int fd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (bExclusive) flock(fd, LOCK_EX);
  if (write(fd, strBytes.data(), strBytes.size()) < 0) perror("write");
  close(fd);
}
#endif

// One record of the floor: the trace line, appended by every writer at once, then the record's
// append. bExclusive: the record's file is opened without sharing, as the module opens the audit
// log file (POSIX: flock on the open file; Win32: no sharing in CreateFile). bSerialised: the
// record is appended under a lock of the kind g_LogWriteLock is, one thread at a time.
void FloorRecord(bool bExclusive, bool bSerialised = false) {
  static const std::string strTrace = (g_dir / "floor-trace.txt").string();
  static const std::string strLog = (g_dir / "floor-log.txt").string();
  static velm::CCriticalSection s_lock;
  FloorAppend(strTrace, g_strTraceLine, false);
  if (!bSerialised) {
    FloorAppend(strLog, g_strRecord, bExclusive);
    return;
  }
  velm::CSingleLock guard(s_lock);
  FloorAppend(strLog, g_strRecord, bExclusive);
}

void MakeWaitingFiles() {
  for (int i = 0; i < WAITING_FILES; ++i) {
    std::ofstream(g_dir / ("BlackBoxFile_" + std::to_string(WAITING_FIRST + i) + ".velm")) << "x";
  }
}

void RunScan() {
  printf("\nRecord latency, with another thread rescanning %d waiting BlackBox files %d times back"
         " to back, and without:\n",
         WAITING_FILES, SCANS);
  MakeWaitingFiles();
  for (uint32_t dwSize : {1u, 100u, 10240u}) {
    std::vector<double> quiet;
    std::vector<double> scanning[2];
    double dScanMs = 0;
    for (int nRound = 0; nRound < 2; ++nRound) {
      StartFresh(dwSize);
      for (int i = 0; i < 20000; ++i) {
        const auto t0 = Clock::now();
        WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
        quiet.push_back(Micros(Clock::now() - t0));
      }
      for (int nScans : {1, SCANS}) {
        StartFresh(dwSize);
        std::atomic<bool> bDone{false};
        std::thread scanner([&] {
          const auto t0 = Clock::now();
          for (int i = 0; i < nScans; ++i) velm::ScanBlackBoxFiles();
          if (nScans == SCANS) dScanMs += Micros(Clock::now() - t0) / 1000 / SCANS;
          bDone = true;
        });
        while (!bDone) {
          const auto t0 = Clock::now();
          WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
          scanning[nScans == 1 ? 0 : 1].push_back(Micros(Clock::now() - t0));
        }
        scanner.join();
      }
    }
    printf(" BlackBoxSize %u KB (one scan takes %.0f ms):\n", static_cast<unsigned>(dwSize),
           dScanMs / 2);
    PrintPercentiles("no scan", quiet);
    PrintPercentiles("1 scan", scanning[0]);
    PrintPercentiles("5 scans back to back", scanning[1]);
  }
  StartFresh(100);
  std::error_code ec;
  for (int i = 0; i < WAITING_FILES; ++i) {
    fs::remove(g_dir / ("BlackBoxFile_" + std::to_string(WAITING_FIRST + i) + ".velm"), ec);
  }
}

void RunRotation() {
  printf("\nOne rotation (RotateAuditLog under g_LogWriteLock, a 1-record audit log file):\n");
  std::vector<double> us;
  for (int i = 0; i < 500; ++i) {
    StartFresh(100);
    WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
    const auto t0 = Clock::now();
    {
      velm::CSingleLock guard(velm::g_LogWriteLock);
      velm::__LOG__STRUCT__ entry;
      velm::RotateAuditLog(entry);
    }
    us.push_back(Micros(Clock::now() - t0));
  }
  StartFresh(100);
  std::sort(us.begin(), us.end());
  printf("  median %.0f us, p99 %.0f us, max %.0f us (%zu rotations)\n", us[us.size() / 2],
         us[us.size() * 99 / 100], us.back(), us.size());
}

// Records per second of nThreads threads writing nRecords in all.
template <typename Body>
double RecordsPerSecond(int nThreads, int nRecords, Body body) {
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < nRecords / nThreads; ++i) body();
    });
  }
  for (std::thread& thread : threads) thread.join();
  return nRecords / std::chrono::duration<double>(Clock::now() - t0).count();
}

void RunSingle() {
  printf("\nOne thread, WriteNormalLog against the floor (BlackBoxSize 10 MB; medians of %d"
         " interleaved rounds of %d):\n",
         ROUNDS, SINGLE_RECORDS);
  std::vector<double> module;
  std::vector<double> floor;
  for (int nRound = 0; nRound < ROUNDS; ++nRound) {
    StartFresh(10240);
    module.push_back(1e9 / RecordsPerSecond(1, SINGLE_RECORDS, [] {
                       WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
                     }));
    StartFresh(10240);
    floor.push_back(1e9 / RecordsPerSecond(1, SINGLE_RECORDS, [] { FloorRecord(false); }));
  }
  printf("  module %.0f ns per record / floor %.0f ns = %.2f\n", Median(module), Median(floor),
         Median(module) / Median(floor));
}

void RunThreads() {
  printf("\nThreads: records per second against the floor at the same concurrency (medians of %d"
         " interleaved rounds of 40000 records):\n",
         ROUNDS);
  for (uint32_t dwSize : {100u, 10240u}) {
    for (int nThreads : {1, 2, 4, 8, 16}) {
      std::vector<double> module;
      std::vector<double> floor;
      for (int nRound = 0; nRound < ROUNDS; ++nRound) {
        StartFresh(dwSize);
        module.push_back(RecordsPerSecond(nThreads, 40000, [] {
          WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
        }));
        StartFresh(dwSize);
        floor.push_back(RecordsPerSecond(nThreads, 40000, [] { FloorRecord(true, true); }));
      }
      printf("  BlackBoxSize %5u KB, %2d threads: module %8.0f/s, floor %8.0f/s, floor/module "
             "%.2f\n",
             static_cast<unsigned>(dwSize), nThreads, Median(module), Median(floor),
             Median(floor) / Median(module));
    }
  }
}

#if !defined(_WIN32)
// Records per second of nProcesses processes writing nRecords in all.
template <typename Body>
double ProcessRecordsPerSecond(int nProcesses, int nRecords, Body body) {
  const auto t0 = Clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < nProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < nRecords / nProcesses; ++i) body();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return nRecords / std::chrono::duration<double>(Clock::now() - t0).count();
}

void RunProcesses() {
  printf("\nProcesses: records per second against the floor at the same concurrency (medians of"
         " %d interleaved rounds of 40000 records):\n",
         ROUNDS);
  for (uint32_t dwSize : {100u, 10240u}) {
    for (int nProcesses : {1, 2, 4, 8}) {
      std::vector<double> module;
      std::vector<double> floor;
      for (int nRound = 0; nRound < ROUNDS; ++nRound) {
        StartFresh(dwSize);
        module.push_back(ProcessRecordsPerSecond(nProcesses, 40000, [] {
          WriteNormalLog(RECORD_UID, 1, RECORD_TEXT);
        }));
        StartFresh(dwSize);
        floor.push_back(ProcessRecordsPerSecond(nProcesses, 40000, [] { FloorRecord(true); }));
      }
      printf("  BlackBoxSize %5u KB, %d processes: module %8.0f/s, floor %8.0f/s, floor/module "
             "%.2f\n",
             static_cast<unsigned>(dwSize), nProcesses, Median(module), Median(floor),
             Median(floor) / Median(module));
    }
  }
}
#endif

bool MakeRunDirectory() {
  const char* pszBase = getenv("VELM_BENCH_DIR");
  fs::path base = pszBase ? fs::path(pszBase) : fs::path();
#if defined(_WIN32)
  if (base.empty()) base = fs::temp_directory_path();
  g_dir = base / ("velm-latency-" + std::to_string(GetCurrentProcessId()));
#else
  if (base.empty()) base = "/var/tmp";
  g_dir = base / ("velm-latency-" + std::to_string(getpid()));
#endif
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  if (!fs::create_directories(g_dir / "registry", ec)) return false;
  g_strModuleDir = g_dir.string();
  g_strModuleDir += fs::path::preferred_separator;
#if !defined(_WIN32)
  setenv(velm::posix::kRegistryRootVariable, (g_dir / "registry").c_str(), 1);
  velm::posix::SetAnsiCodePageForTest(936);
#endif
  velm::RegKey hKey = 0;
  if (velm::NativeTools()
          .RegCreateKey(velm::kHKeyLocalMachine, velm::SETTING_KEY, &hKey)
          .Failed()) {
    return false;
  }
  const unsigned char one[4] = {1, 0, 0, 0};
  static_cast<void>(
      velm::Sys().RegSetValue(hKey, "BlackBoxGUID", velm::kRegDword, one, sizeof one));
  velm::Sys().RegCloseKey(hKey);
  SetPath(velm::g_LogDir, g_strModuleDir);
  SetPath(velm::g_AuditLogFile, ModulePath("PluginLog.txt"));
  SetPath(velm::g_DebugLogFile, ModulePath("QXLog.txt"));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!MakeRunDirectory()) {
    fprintf(stderr, "no directory to measure in\n");
    return 1;
  }
  printf("measured in %s\n", g_dir.string().c_str());
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"single", "rotation", "threads", "processes", "scan"};
  for (const std::string& strPart : parts) {
    if (strPart == "scan") {
      RunScan();
    } else if (strPart == "rotation") {
      RunRotation();
    } else if (strPart == "single") {
      RunSingle();
    } else if (strPart == "threads") {
      RunThreads();
    } else if (strPart == "processes") {
#if defined(_WIN32)
      printf("\nProcesses: not measured on this build\n");
#else
      RunProcesses();
#endif
    } else {
      fprintf(stderr, "unknown part %s\n", strPart.c_str());
    }
    fflush(stdout);
  }
  StartFresh(100);
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
