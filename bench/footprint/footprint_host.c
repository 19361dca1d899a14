/* A plain C host for the footprint benchmark: measures what loading one library adds to the
   process (resident memory, shared libraries or DLLs, the time of the load itself), and, for the
   service host, what the process holds once the module has uploaded its first file.

     footprint_host <library>                       loads the library, prints the figures
     footprint_host <library> upload <log dir> <ms> also writes one record, reports the network
                                                    as reachable and waits until the log
                                                    directory is empty (the upload is done)

   Output: "<name> <value>" lines: rss_before, modules_before, load_ns, rss_loaded,
   modules_loaded, then for upload rss_uploaded, modules_uploaded, upload_ms; and "new <module>"
   for each library the load (or the upload) brought in. Exit code 0, 2 when the library cannot
   be loaded, 3 when an export is missing, 4 on a bad command line, 5 when the upload timed out. */
#if !defined(_WIN32)
/* dl_iterate_phdr */
#define _GNU_SOURCE
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmlog.h"

#if defined(_WIN32)
#include <windows.h>
/* windows.h must come first. */
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <time.h>
#include <unistd.h>
#endif

#define MAX_MODULES 512
#define MAX_NAME 260

struct ModuleList {
  int nCount;
  char names[MAX_MODULES][MAX_NAME];
};

static struct ModuleList g_before;
static struct ModuleList g_after;

static void AddModule(struct ModuleList* pList, const char* pszName) {
  if (pList->nCount >= MAX_MODULES) return;
  snprintf(pList->names[pList->nCount], MAX_NAME, "%s", pszName);
  ++pList->nCount;
}

#if defined(_WIN32)

static unsigned long long ResidentBytes(void) {
  PROCESS_MEMORY_COUNTERS counters;
  memset(&counters, 0, sizeof counters);
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

static void ListModules(struct ModuleList* pList) {
  HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  MODULEENTRY32 entry;
  pList->nCount = 0;
  if (hSnapshot == INVALID_HANDLE_VALUE) return;
  entry.dwSize = sizeof entry;
  for (BOOL bMore = Module32First(hSnapshot, &entry); bMore;
       bMore = Module32Next(hSnapshot, &entry)) {
    AddModule(pList, entry.szModule);
  }
  CloseHandle(hSnapshot);
}

static unsigned long long NowNs(void) {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (unsigned long long)((double)count.QuadPart * 1e9 / (double)frequency.QuadPart);
}

static void Pause(int nMs) { Sleep((DWORD)nMs); }

static void* OpenLibrary(const char* pszPath) { return (void*)LoadLibraryA(pszPath); }

static void* FindExport(void* hLibrary, const char* pszName) {
  return (void*)GetProcAddress((HMODULE)hLibrary, pszName);
}

static int HoldsPendingFiles(const char* pszDir) {
  char szPattern[MAX_PATH];
  WIN32_FIND_DATAA data;
  HANDLE hFind;
  int bPending = 0;
  snprintf(szPattern, sizeof szPattern, "%s\\*", pszDir);
  hFind = FindFirstFileA(szPattern, &data);
  if (hFind == INVALID_HANDLE_VALUE) return 0;
  do {
    if (strncmp(data.cFileName, "BlackBoxFile_", 13) == 0 ||
        strcmp(data.cFileName, "PluginLog.txt") == 0 || strcmp(data.cFileName, "file.txt") == 0) {
      bPending = 1;
    }
  } while (FindNextFileA(hFind, &data));
  FindClose(hFind);
  return bPending;
}

#else

static unsigned long long ResidentBytes(void) {
  unsigned long long nSize = 0, nResident = 0;
  FILE* pFile = fopen("/proc/self/statm", "r");
  if (!pFile) return 0;
  if (fscanf(pFile, "%llu %llu", &nSize, &nResident) != 2) nResident = 0;
  fclose(pFile);
  return nResident * (unsigned long long)sysconf(_SC_PAGESIZE);
}

static int AddLoadedObject(struct dl_phdr_info* pInfo, size_t nSize, void* pList) {
  (void)nSize;
  /* The executable itself has no name. */
  if (pInfo->dlpi_name && *pInfo->dlpi_name) AddModule((struct ModuleList*)pList, pInfo->dlpi_name);
  return 0;
}

static void ListModules(struct ModuleList* pList) {
  pList->nCount = 0;
  dl_iterate_phdr(AddLoadedObject, pList);
}

static unsigned long long NowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}

static void Pause(int nMs) {
  struct timespec wait = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
  nanosleep(&wait, NULL);
}

static void* OpenLibrary(const char* pszPath) { return dlopen(pszPath, RTLD_NOW | RTLD_LOCAL); }

static void* FindExport(void* hLibrary, const char* pszName) { return dlsym(hLibrary, pszName); }

static int HoldsPendingFiles(const char* pszDir) {
  DIR* pDir = opendir(pszDir);
  struct dirent* pEntry;
  int bPending = 0;
  if (!pDir) return 0;
  while ((pEntry = readdir(pDir)) != NULL) {
    if (strncmp(pEntry->d_name, "BlackBoxFile_", 13) == 0 ||
        strcmp(pEntry->d_name, "PluginLog.txt") == 0 || strcmp(pEntry->d_name, "file.txt") == 0) {
      bPending = 1;
    }
  }
  closedir(pDir);
  return bPending;
}

#endif

/* Prints every module of g_after that g_before does not hold. */
static void PrintNewModules(void) {
  int i, j;
  for (i = 0; i < g_after.nCount; ++i) {
    int bKnown = 0;
    for (j = 0; j < g_before.nCount && !bKnown; ++j) {
      bKnown = strcmp(g_after.names[i], g_before.names[j]) == 0;
    }
    if (!bKnown) printf("new %s\n", g_after.names[i]);
  }
}

int main(int argc, char** argv) {
  unsigned long long nStart, nLoaded;
  void* hLibrary;
  int bUpload;

  setvbuf(stdout, NULL, _IONBF, 0);
  bUpload = argc == 5 && strcmp(argv[2], "upload") == 0;
  if (argc != 2 && !bUpload) {
    fprintf(stderr, "usage: %s <library> [upload <log dir> <ms>]\n", argv[0]);
    return 4;
  }

  ListModules(&g_before);
  printf("rss_before %llu\n", ResidentBytes());
  printf("modules_before %d\n", g_before.nCount);
  nStart = NowNs();
  hLibrary = OpenLibrary(argv[1]);
  nLoaded = NowNs();
  if (!hLibrary) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  printf("load_ns %llu\n", nLoaded - nStart);
  printf("rss_loaded %llu\n", ResidentBytes());
  ListModules(&g_after);
  printf("modules_loaded %d\n", g_after.nCount);
  if (!bUpload) {
    PrintNewModules();
    return 0;
  }

  {
    PFN_GetNetWorkState pfnNet = (PFN_GetNetWorkState)FindExport(hLibrary, "GetNetWorkState");
    PFN_WriteNormalLog pfnNormal = (PFN_WriteNormalLog)FindExport(hLibrary, "WriteNormalLog");
    const int nTimeoutMs = atoi(argv[4]);
    int nWaitedMs = 0;
    if (!pfnNet || !pfnNormal) return 3;
    nStart = NowNs();
    pfnNet(1);
    pfnNormal(1, 0, "footprint");
    while (HoldsPendingFiles(argv[3])) {
      if (nWaitedMs >= nTimeoutMs) return 5;
      Pause(20);
      nWaitedMs += 20;
    }
    printf("upload_ms %llu\n", (NowNs() - nStart) / 1000000ull);
    printf("rss_uploaded %llu\n", ResidentBytes());
    ListModules(&g_after);
    printf("modules_uploaded %d\n", g_after.nCount);
    PrintNewModules();
  }
  return 0;
}
