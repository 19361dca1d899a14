// The demo service host: run under the name oxservice.exe, it loads the module the way the
// agent's service does, reports the management server reachable, writes audit and alarm records,
// and waits until the module has rotated them into BlackBox files and uploaded every one of them.
//
//   velm_demo_host <library> <log directory> [<records> [<timeout ms>]]
//
// Exit code: 0 when everything written has left the log directory (uploaded and deleted); 1 when
// the time-out passed first; 2 the library cannot be loaded or lacks an export; 3 bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/loaded_module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#endif

namespace {

// Files in the log directory that the module has yet to upload: the audit log, BlackBox files and
// the failed-file list.
int PendingFiles(const std::string& strDir) {
  std::vector<std::string> names;
#if defined(_WIN32)
  WIN32_FIND_DATAA data;
  HANDLE hFind = FindFirstFileA((strDir + "\\*").c_str(), &data);
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      names.push_back(data.cFileName);
    } while (FindNextFileA(hFind, &data));
    FindClose(hFind);
  }
#else
  if (DIR* pDir = opendir(strDir.c_str())) {
    while (dirent* pEntry = readdir(pDir)) names.push_back(pEntry->d_name);
    closedir(pDir);
  }
#endif
  int n = 0;
  for (const std::string& strName : names) {
    n += strName.rfind("BlackBoxFile_", 0) == 0 || strName == "PluginLog.txt" ||
         strName == "file.txt";
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    fprintf(stderr, "usage: %s <library> <log directory> [<records> [<timeout ms>]]\n", argv[0]);
    return 3;
  }
  const std::string strLogDir = argv[2];
  const int nRecords = argc > 3 ? atoi(argv[3]) : 1000;
  const int nTimeoutMs = argc > 4 ? atoi(argv[4]) : 120000;
  if (nRecords < 0 || nTimeoutMs <= 0) return 3;

  velm::tools::LoadedModule module;
  std::string strError;
  if (module.Load(argv[1], &strError) != velm::tools::LoadedModule::LoadResult::Ok) {
    fprintf(stderr, "%s\n", strError.c_str());
    return 2;
  }
  printf("module loaded; reporting the management server reachable\n");
  module.pfnGetNetWorkState(1);
  for (int i = 1; i <= nRecords; ++i) {
    char szText[128];
    snprintf(szText, sizeof szText, "demo+record+%d+of+%d", i, nRecords);
    if (i % 10 == 0) {
      module.pfnWriteAlarmLog(i, 2, szText);
    } else {
      module.pfnWriteNormalLog(i, 1, szText);
    }
  }
  module.pfnWriteDebug(1, "demo host: %d records written", nRecords);
  printf("%d records written; waiting for the rotations and uploads\n", nRecords);

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(nTimeoutMs);
  int nLast = -1;
  int nPending = PendingFiles(strLogDir);
  while (nPending > 0 && std::chrono::steady_clock::now() < deadline) {
    if (nPending != nLast) printf("  %d file(s) still to upload\n", nPending);
    nLast = nPending;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nPending = PendingFiles(strLogDir);
  }
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  module.Unload();
  if (nPending > 0) {
    printf("timed out after %.1f s with %d file(s) not uploaded\n", dSeconds, nPending);
    return 1;
  }
  printf("everything uploaded after %.1f s; module unloaded\n", dSeconds);
  return 0;
}
