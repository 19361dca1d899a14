// A host that loads the built module the way the agent's other modules do (LoadLibraryA / dlopen,
// exports looked up by name) and runs the commands on its command line, for the host tests. The
// tests start it under the executable name they need (otherhost.exe, OXSERVICE.EXE, ...).
//
//   velm_test_host <library path> <command> [<command>...]
//
//   ids                                   prints "pid <p> tid <t>" of this (the loading) thread
//   debug <bInfo> <format> [int:<n>|str:<text>]...
//                                         WriteDebug with up to 4 arguments; prints "debug
//                                         <result>"
//   normal <uid> <type> <text>            WriteNormalLog
//   alarm <uid> <type> <text>             WriteAlarmLog
//   net <state>                           GetNetWorkState; prints "net <result>"
//   records <count> <uidStart> <text>     count records through WriteNormalLog, uids counting up
//   logged <count> <uidStart> <text>      the same, printing "ok <uid>" as each call returns
//   writers <threads> <ms> <uidStart> <text>
//                                         threads write records for ms milliseconds, thread t
//                                         with uids uidStart + t * 1000000 and up, one about
//                                         every 10 ms; prints "writer <t> <count>" for each
//   stats <threads> <ms>                  prints "stats rss=<kB> hwm=<kB> fds=<n> threads=<n>"
//                                         of this process (Linux; zeros elsewhere), once it runs
//                                         at most <threads> threads or after <ms> milliseconds
//   sleep <ms>                            waits (for scenarios with the module's own threads)
//   unload | load                         FreeLibrary / dlclose (prints "unloaded in <ms> ms"),
//                                         and loading again
//   waitfor <path> <ms>                   waits until the file <path> exists (the test's signal
//                                         to go on); exit 5 on time-out
//   waittext <path> <text> <ms>           waits until the file <path> holds <text>; exit 5 on
//                                         time-out
//   touch <path>                          makes the empty file <path> (this host's signal to the
//                                         test)
//   settle <ms>                           waits until this process has no more threads than
//                                         before the first load; exit 5 on time-out
//   counts                                prints "threads <n> handles <n>" of this process (fds
//                                         on POSIX), and the same as they were before the first
//                                         load: "base threads <n> handles <n>"
//   cycle <n>                             n times: load, call every export, unload
//   exit <code>                           ends the process at once, the module still loaded
//   drain <dir> <ms>                      waits until <dir> holds no BlackBox file, no
//                                         PluginLog.txt and no file.txt (everything written has
//                                         been uploaded); prints "drained"; exit 5 on time-out
//   modules                               prints "modules <n>" and then "module <name>" for each
//                                         shared library / DLL mapped in the process
//   waitfile <path> <ms>                  waits until the file exists; exit 5 on time-out
//   netdrain <dir> <ms>                   drain, reporting the network as reachable once a
//                                         second (GetNetWorkState 1 rescans the directory)
//   callers <threads> <uidStart> <text>   starts threads that make one WriteNormalLog call each,
//                                         thread t with uid uidStart + t, and goes on at once
//   join                                  waits for the callers' threads; prints "returned <n>"
//   waitcount <path> <text> <n> <ms>      waits until the file <path> holds <text> n times; exit
//                                         5 on time-out
//
// Exit code: 0 when every command ran; 2 the library cannot be loaded; 3 an export is missing;
// 4 a bad command line; 5 drain, waitfor, waittext or settle timed out. Add a command by adding
// a row to kCommands.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/loaded_module.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h must come first.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

constexpr int kExitLoad = 2;
constexpr int kExitExport = 3;
constexpr int kExitUsage = 4;
constexpr int kExitDrainTimeout = 5;

// The threads and handles (file descriptors on POSIX) of this process.
struct Counts {
  unsigned nThreads = 0;
  unsigned nHandles = 0;
};

#if !defined(_WIN32)
unsigned CountEntries(const char* pszDir) {
  unsigned n = 0;
  if (DIR* pDir = opendir(pszDir)) {
    while (dirent* pEntry = readdir(pDir)) n += pEntry->d_name[0] != '.';
    closedir(pDir);
  }
  return n;
}
#endif

Counts CurrentCounts() {
  Counts counts;
#if defined(_WIN32)
  HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL b = Thread32First(hSnap, &entry); b; b = Thread32Next(hSnap, &entry)) {
      counts.nThreads += entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(hSnap);
  }
  DWORD dwHandles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &dwHandles);
  counts.nHandles = dwHandles;
#else
  // Less the one the directory listing itself holds open.
  counts.nThreads = CountEntries("/proc/self/task");
  counts.nHandles = CountEntries("/proc/self/fd") - 1;
#endif
  return counts;
}

struct Host {
  std::string strLibrary;
  velm::tools::LoadedModule lib;
  Counts base;
  // The callers' threads, running until join.
  std::vector<std::thread> callers;
  std::atomic<int> nReturned{0};
};

// 0 when the module is loaded with all its exports, else the exit code that says why not.
int LoadModule(Host& host) {
  std::string strError;
  switch (host.lib.Load(host.strLibrary, &strError)) {
    case velm::tools::LoadedModule::LoadResult::Ok:
      return 0;
    case velm::tools::LoadedModule::LoadResult::NotLoaded:
      fprintf(stderr, "%s\n", strError.c_str());
      return kExitLoad;
    case velm::tools::LoadedModule::LoadResult::ExportMissing:
      break;
  }
  fprintf(stderr, "%s\n", strError.c_str());
  return kExitExport;
}

// The arguments of the command line, read one after the other.
class Cursor {
 public:
  Cursor(int argc, char** argv, int nFirst) : m_argc(argc), m_argv(argv), m_i(nFirst) {}
  bool More() const { return m_i < m_argc; }
  const char* Peek() const { return More() ? m_argv[m_i] : ""; }
  // nullptr when the command line has ended.
  const char* Next() { return More() ? m_argv[m_i++] : nullptr; }

 private:
  int m_argc;
  char** m_argv;
  int m_i;
};

bool NextInt(Cursor& args, int* pValue) {
  const char* psz = args.Next();
  if (!psz) return false;
  char* pEnd = nullptr;
  const long n = strtol(psz, &pEnd, 10);
  if (*psz == '\0' || *pEnd != '\0') return false;
  *pValue = static_cast<int>(n);
  return true;
}

struct DebugArg {
  bool bInt;
  int n;
  const char* psz;
};

// Calls WriteDebug with the arguments in their own types (a variadic call cannot be built at run
// time, so every combination of up to four is instantiated).
template <typename... A>
int CallWriteDebug(PFN_WriteDebug pfn, int bInfo, const char* pszFormat,
                   const std::vector<DebugArg>& args, size_t i, A... acc) {
  if constexpr (sizeof...(A) >= 4) {
    return pfn(bInfo, pszFormat, acc...);
  } else {
    if (i == args.size()) return pfn(bInfo, pszFormat, acc...);
    if (args[i].bInt) return CallWriteDebug(pfn, bInfo, pszFormat, args, i + 1, acc..., args[i].n);
    return CallWriteDebug(pfn, bInfo, pszFormat, args, i + 1, acc..., args[i].psz);
  }
}

bool NeedLoaded(Host& host) {
  if (host.lib.Loaded()) return true;
  fprintf(stderr, "the library is not loaded\n");
  return false;
}

int CmdIds(Host&, Cursor&) {
#if defined(_WIN32)
  printf("pid %lu tid %lu\n", GetCurrentProcessId(), GetCurrentThreadId());
#else
  printf("pid %ld tid %ld\n", static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
#endif
  return 0;
}

int CmdDebug(Host& host, Cursor& args) {
  int bInfo = 0;
  const char* pszFormat = nullptr;
  if (!NextInt(args, &bInfo) || !(pszFormat = args.Next())) return kExitUsage;
  std::vector<DebugArg> debugArgs;
  while (args.More() &&
         (strncmp(args.Peek(), "int:", 4) == 0 || strncmp(args.Peek(), "str:", 4) == 0)) {
    const char* psz = args.Next();
    if (debugArgs.size() == 4) return kExitUsage;
    if (psz[0] == 'i') {
      debugArgs.push_back({true, atoi(psz + 4), nullptr});
    } else {
      debugArgs.push_back({false, 0, psz + 4});
    }
  }
  if (!NeedLoaded(host)) return kExitUsage;
  printf("debug %d\n", CallWriteDebug(host.lib.pfnWriteDebug, bInfo, pszFormat, debugArgs, 0));
  return 0;
}

int CmdRecord(Host& host, Cursor& args, bool bAlarm) {
  int nUid = 0, nType = 0;
  const char* pszText = nullptr;
  if (!NextInt(args, &nUid) || !NextInt(args, &nType) || !(pszText = args.Next())) {
    return kExitUsage;
  }
  if (!NeedLoaded(host)) return kExitUsage;
  (bAlarm ? host.lib.pfnWriteAlarmLog : host.lib.pfnWriteNormalLog)(nUid, nType, pszText);
  return 0;
}

int CmdNormal(Host& host, Cursor& args) { return CmdRecord(host, args, false); }
int CmdAlarm(Host& host, Cursor& args) { return CmdRecord(host, args, true); }

int CmdNet(Host& host, Cursor& args) {
  int nState = 0;
  if (!NextInt(args, &nState)) return kExitUsage;
  if (!NeedLoaded(host)) return kExitUsage;
  printf("net %d\n", host.lib.pfnGetNetWorkState(nState));
  return 0;
}

int CmdRecords(Host& host, Cursor& args) {
  int nCount = 0, nUid = 0;
  const char* pszText = nullptr;
  if (!NextInt(args, &nCount) || !NextInt(args, &nUid) || !(pszText = args.Next())) {
    return kExitUsage;
  }
  if (!NeedLoaded(host)) return kExitUsage;
  for (int i = 0; i < nCount; ++i) host.lib.pfnWriteNormalLog(nUid + i, 0, pszText);
  return 0;
}

int CmdLogged(Host& host, Cursor& args) {
  int nCount = 0, nUid = 0;
  const char* pszText = nullptr;
  if (!NextInt(args, &nCount) || !NextInt(args, &nUid) || !(pszText = args.Next())) {
    return kExitUsage;
  }
  if (!NeedLoaded(host)) return kExitUsage;
  for (int i = 0; i < nCount; ++i) {
    host.lib.pfnWriteNormalLog(nUid + i, 0, pszText);
    printf("ok %d\n", nUid + i);
  }
  return 0;
}

int CmdWriters(Host& host, Cursor& args) {
  int nThreads = 0, nMs = 0, nUid = 0;
  const char* pszText = nullptr;
  if (!NextInt(args, &nThreads) || !NextInt(args, &nMs) || !NextInt(args, &nUid) ||
      !(pszText = args.Next()) || nThreads < 1 || nThreads > 64) {
    return kExitUsage;
  }
  if (!NeedLoaded(host)) return kExitUsage;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  std::vector<int> counts(static_cast<size_t>(nThreads), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([&, t] {
      int& nWritten = counts[static_cast<size_t>(t)];
      while (std::chrono::steady_clock::now() < deadline) {
        host.lib.pfnWriteNormalLog(nUid + t * 1000000 + nWritten, 0, pszText);
        ++nWritten;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < nThreads; ++t) printf("writer %d %d\n", t, counts[static_cast<size_t>(t)]);
  return 0;
}

int CmdStats(Host&, Cursor& args) {
  int nMaxThreads = 0, nMs = 0;
  if (!NextInt(args, &nMaxThreads) || !NextInt(args, &nMs)) return kExitUsage;
  long nRss = 0, nHwm = 0, nThreads = 0, nFds = 0;
#if !defined(_WIN32)
  // Threads that are ending (a send-file thread after its last step) are given their time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  for (;;) {
    nThreads = 0;
    if (FILE* pStatus = fopen("/proc/self/status", "r")) {
      char szLine[256];
      while (fgets(szLine, sizeof szLine, pStatus)) sscanf(szLine, "Threads: %ld", &nThreads);
      fclose(pStatus);
    }
    if (nThreads <= nMaxThreads || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (FILE* pStatus = fopen("/proc/self/status", "r")) {
    char szLine[256];
    while (fgets(szLine, sizeof szLine, pStatus)) {
      sscanf(szLine, "VmRSS: %ld", &nRss);
      sscanf(szLine, "VmHWM: %ld", &nHwm);
      sscanf(szLine, "Threads: %ld", &nThreads);
    }
    fclose(pStatus);
  }
  if (DIR* pDir = opendir("/proc/self/fd")) {
    while (dirent* pEntry = readdir(pDir)) nFds += pEntry->d_name[0] != '.';
    closedir(pDir);
    --nFds;  // the directory's own descriptor
  }
#endif
  printf("stats rss=%ld hwm=%ld fds=%ld threads=%ld\n", nRss, nHwm, nFds, nThreads);
  return 0;
}

int CmdSleep(Host&, Cursor& args) {
  int nMs = 0;
  if (!NextInt(args, &nMs)) return kExitUsage;
  std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
  return 0;
}

int CmdUnload(Host& host, Cursor&) {
  const auto start = std::chrono::steady_clock::now();
  host.lib.Unload();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  printf("unloaded in %lld ms\n",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}

int CmdCallers(Host& host, Cursor& args) {
  int nThreads = 0, nUid = 0;
  const char* pszText = nullptr;
  if (!NextInt(args, &nThreads) || !NextInt(args, &nUid) || !(pszText = args.Next()) ||
      nThreads < 1 || nThreads > 64) {
    return kExitUsage;
  }
  if (!NeedLoaded(host)) return kExitUsage;
  const PFN_WriteNormalLog pfnWrite = host.lib.pfnWriteNormalLog;
  for (int t = 0; t < nThreads; ++t) {
    host.callers.emplace_back([&host, pfnWrite, nUid, pszText, t] {
      pfnWrite(nUid + t, 0, pszText);
      ++host.nReturned;
    });
  }
  return 0;
}

int CmdJoin(Host& host, Cursor&) {
  for (std::thread& thread : host.callers) thread.join();
  host.callers.clear();
  printf("returned %d\n", host.nReturned.load());
  return 0;
}

// Whether the file holds the text at least nTimes times (nullptr: whether it exists).
bool FileHolds(const char* pszPath, const char* pszText, int nTimes = 1) {
  std::ifstream in(pszPath, std::ios::binary);
  if (!in) return false;
  if (!pszText) return true;
  const std::string strBytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  int nFound = 0;
  for (size_t n = strBytes.find(pszText); n != std::string::npos && nFound < nTimes;
       n = strBytes.find(pszText, n + 1)) {
    ++nFound;
  }
  return nFound >= nTimes;
}

int WaitForFile(const char* pszPath, const char* pszText, int nMs, int nTimes = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  while (!FileHolds(pszPath, pszText, nTimes)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      printf("timed out waiting for %s\n", pszPath);
      return kExitDrainTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int CmdWaitFor(Host&, Cursor& args) {
  const char* pszPath = args.Next();
  int nMs = 0;
  if (!pszPath || !NextInt(args, &nMs)) return kExitUsage;
  return WaitForFile(pszPath, nullptr, nMs);
}

int CmdTouch(Host&, Cursor& args) {
  const char* pszPath = args.Next();
  if (!pszPath) return kExitUsage;
  FILE* pFile = fopen(pszPath, "wb");
  if (!pFile) return kExitUsage;
  fclose(pFile);
  return 0;
}

int CmdWaitText(Host&, Cursor& args) {
  const char* pszPath = args.Next();
  const char* pszText = args.Next();
  int nMs = 0;
  if (!pszPath || !pszText || !NextInt(args, &nMs)) return kExitUsage;
  return WaitForFile(pszPath, pszText, nMs);
}

int CmdWaitCount(Host&, Cursor& args) {
  const char* pszPath = args.Next();
  const char* pszText = args.Next();
  int nTimes = 0, nMs = 0;
  if (!pszPath || !pszText || !NextInt(args, &nTimes) || !NextInt(args, &nMs)) return kExitUsage;
  return WaitForFile(pszPath, pszText, nMs, nTimes);
}

int CmdSettle(Host& host, Cursor& args) {
  int nMs = 0;
  if (!NextInt(args, &nMs)) return kExitUsage;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  while (CurrentCounts().nThreads > host.base.nThreads) {
    if (std::chrono::steady_clock::now() >= deadline) {
      printf("not settled\n");
      return kExitDrainTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int CmdCounts(Host& host, Cursor&) {
  const Counts now = CurrentCounts();
  printf("threads %u handles %u\n", now.nThreads, now.nHandles);
  printf("base threads %u handles %u\n", host.base.nThreads, host.base.nHandles);
  return 0;
}

int CmdLoad(Host& host, Cursor&) {
  if (host.lib.Loaded()) return 0;
  return LoadModule(host);
}

int CmdCycle(Host& host, Cursor& args) {
  int nCount = 0;
  if (!NextInt(args, &nCount)) return kExitUsage;
  for (int i = 0; i < nCount; ++i) {
    if (!host.lib.Loaded()) {
      if (const int nRet = LoadModule(host)) return nRet;
    }
    host.lib.pfnWriteDebug(1, "cycle %d", i);
    host.lib.pfnWriteNormalLog(i, 0, "cycle");
    host.lib.pfnWriteAlarmLog(i, 0, "cycle");
    host.lib.pfnGetNetWorkState(1);
    host.lib.Unload();
  }
  printf("cycle %d\n", nCount);
  return 0;
}

int CmdExit(Host&, Cursor& args) {
  int nCode = 0;
  if (!NextInt(args, &nCode)) return kExitUsage;
  exit(nCode);
}

// Whether a directory still holds a file the module has yet to upload.
bool HoldsPendingFiles(const std::string& strDir) {
  std::vector<std::string> names;
#if defined(_WIN32)
  WIN32_FIND_DATAA data;
  HANDLE hFind = FindFirstFileA((strDir + "\\*").c_str(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return false;
  do {
    names.push_back(data.cFileName);
  } while (FindNextFileA(hFind, &data));
  FindClose(hFind);
#else
  DIR* pDir = opendir(strDir.c_str());
  if (!pDir) return false;
  while (dirent* pEntry = readdir(pDir)) names.push_back(pEntry->d_name);
  closedir(pDir);
#endif
  for (const std::string& strName : names) {
    if (strName.rfind("BlackBoxFile_", 0) == 0 || strName == "PluginLog.txt" ||
        strName == "file.txt") {
      return true;
    }
  }
  return false;
}

// Waits for the directory to drain; with bReport, reports the network as reachable once a second
// meanwhile, as the agent does, so that BlackBox files other processes rotated are found.
int Drain(Host& host, Cursor& args, bool bReport) {
  const char* pszDir = args.Next();
  int nMs = 0;
  if (!pszDir || !NextInt(args, &nMs)) return kExitUsage;
  if (bReport && !NeedLoaded(host)) return kExitUsage;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(nMs);
  auto nextReport = start;
  while (HoldsPendingFiles(pszDir)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      printf("not drained\n");
      return kExitDrainTimeout;
    }
    if (bReport && now >= nextReport) {
      host.lib.pfnGetNetWorkState(1);
      nextReport = now + std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  printf("drained\n");
  return 0;
}

int CmdModules(Host&, Cursor&) {
  std::vector<std::string> names;
#if defined(_WIN32)
  HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (hSnapshot == INVALID_HANDLE_VALUE) return kExitUsage;
  MODULEENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL bMore = Module32First(hSnapshot, &entry); bMore;
       bMore = Module32Next(hSnapshot, &entry)) {
    names.push_back(entry.szModule);
  }
  CloseHandle(hSnapshot);
#else
  dl_iterate_phdr(
      [](dl_phdr_info* pInfo, size_t, void* pNames) {
        // The executable itself has no name.
        if (pInfo->dlpi_name && *pInfo->dlpi_name)
          static_cast<std::vector<std::string>*>(pNames)->push_back(pInfo->dlpi_name);
        return 0;
      },
      &names);
#endif
  printf("modules %u\n", static_cast<unsigned>(names.size()));
  for (const std::string& strName : names) printf("module %s\n", strName.c_str());
  return 0;
}

int CmdWaitFile(Host&, Cursor& args) {
  const char* pszPath = args.Next();
  int nMs = 0;
  if (!pszPath || !NextInt(args, &nMs)) return kExitUsage;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  for (;;) {
    if (FILE* pFile = fopen(pszPath, "rb")) {
      fclose(pFile);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return kExitDrainTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int CmdDrain(Host& host, Cursor& args) { return Drain(host, args, false); }
int CmdNetDrain(Host& host, Cursor& args) { return Drain(host, args, true); }

struct Command {
  const char* pszName;
  int (*pfn)(Host&, Cursor&);
};

constexpr Command kCommands[] = {
    {"ids", CmdIds},           {"debug", CmdDebug},
    {"normal", CmdNormal},     {"alarm", CmdAlarm},
    {"net", CmdNet},           {"records", CmdRecords},
    {"sleep", CmdSleep},       {"unload", CmdUnload},
    {"load", CmdLoad},         {"cycle", CmdCycle},
    {"exit", CmdExit},         {"drain", CmdDrain},
    {"logged", CmdLogged},     {"writers", CmdWriters},
    {"stats", CmdStats},       {"netdrain", CmdNetDrain},
    {"waitfile", CmdWaitFile}, {"modules", CmdModules},
    {"waitfor", CmdWaitFor},   {"waittext", CmdWaitText},
    {"settle", CmdSettle},     {"counts", CmdCounts},
    {"touch", CmdTouch},       {"callers", CmdCallers},
    {"join", CmdJoin},         {"waitcount", CmdWaitCount},
};

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // A crash ends the process with its code instead of waiting in a crash dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: %s <library> <command>...\n", argv[0]);
    return kExitUsage;
  }
  Host host;
  host.strLibrary = argv[1];
  // A runtime that starts a helper thread of its own along with the first thread of a process
  // (ThreadSanitizer's) does so now, so that it does not count as the module's.
  std::thread([] {}).join();
  host.base = CurrentCounts();
  if (const int nRet = LoadModule(host)) return nRet;

  Cursor args(argc, argv, 2);
  while (args.More()) {
    const char* pszName = args.Next();
    const Command* pCommand = nullptr;
    for (const Command& command : kCommands) {
      if (strcmp(command.pszName, pszName) == 0) pCommand = &command;
    }
    if (!pCommand) {
      fprintf(stderr, "unknown command %s\n", pszName);
      return kExitUsage;
    }
    if (const int nRet = pCommand->pfn(host, args)) {
      fprintf(stderr, "command %s failed (%d)\n", pszName, nRet);
      // Callers' threads that were not joined may still be in the module: the process ends
      // without waiting for them.
      if (!host.callers.empty()) _Exit(nRet);
      return nRet;
    }
  }
  for (std::thread& thread : host.callers) thread.join();
  host.lib.Unload();
  return 0;
}
