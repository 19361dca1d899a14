// The demo service host: run under the name oxservice.exe, it loads the module the way the
// agent's service does, reports the management server reachable, writes audit and alarm records,
// and waits until the module has rotated them into BlackBox files and uploaded every one of them.
// With --check it tells whether the files the server holds are exactly the records it writes.
//
//   velm_demo_host <library> <log directory> [<records> [<timeout ms>]]
//   velm_demo_host --check <records> <server directory>
//
// Exit code: 0 when everything written has left the log directory (uploaded and deleted); 1 when
// the time-out passed first; 2 the library cannot be loaded or lacks an export; 3 bad arguments.
// With --check: 0 when the files of the server directory whose names begin with "data" hold every
// record once, each with its uid, category and text as written, and nothing else; 1 otherwise,
// with what differs; 3 bad arguments.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/install_layout.h"
#include "store/blackbox_name.h"
#include "store/record_format.h"
#include "tools/loaded_module.h"
#include "tools/record_decoder.h"

#if defined(_WIN32)
#include "platform/win32/win32_windows.h"
#else
#include <dirent.h>
#endif

namespace {

// What the host writes as record i of n: every tenth an alarm, and a text whose blanks are sent as
// "+", which the module stores as blanks.
bool IsAlarm(int i) { return i % 10 == 0; }
std::string RecordText(int i, int n, char cBlank) {
  const std::string strBlank(1, cBlank);
  return "demo" + strBlank + "record" + strBlank + std::to_string(i) + strBlank + "of" + strBlank +
         std::to_string(n);
}

std::vector<std::string> FileNames(const std::string& strDir) {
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
  std::sort(names.begin(), names.end());
  return names;
}

// Prints what differs, at most kMaxReports lines of it, and the count of the rest.
class Report {
 public:
  void Add(const std::string& strWhat) {
    if (++m_nProblems <= kMaxReports) printf("%s\n", strWhat.c_str());
  }
  int Problems() const { return m_nProblems; }
  void Close() const {
    if (m_nProblems > kMaxReports) printf("... and %d more\n", m_nProblems - kMaxReports);
  }

 private:
  static constexpr int kMaxReports = 20;
  int m_nProblems = 0;
};

// The records of the server's "data" files against the n records the host writes.
int CheckArrived(int n, const std::string& strDir) {
  Report report;
  std::vector<int> arrived(static_cast<size_t>(n) + 1, 0);
  int nFiles = 0;
  for (const std::string& strName : FileNames(strDir)) {
    if (strName.rfind("data", 0) != 0) continue;
    ++nFiles;
#if defined(_WIN32)
    const std::string strPath = strDir + "\\" + strName;
#else
    const std::string strPath = strDir + "/" + strName;
#endif
    std::string strData, strError;
    velm::tools::Fault fault;
    if (!velm::tools::ReadWholeFile(strPath, &strData, &strError)) {
      report.Add(strError);
      continue;
    }
    if (velm::tools::FindFault(strData.data(), strData.size(), &fault)) {
      report.Add(strName + ": byte " + std::to_string(fault.nOffset) + ": " + fault.strWhat);
    }
    const velm::tools::RecordFile file = velm::tools::DecodeRecords(strData.data(), strData.size());
    for (const std::u16string& strRecord : file.records) {
      const std::string strLine = velm::tools::ToUtf8(strRecord);
      velm::LineFields fields;
      int i = 0;
      if (velm::SplitLineFields(strLine, velm::RECORD_FIELD_SEPARATOR, &fields) &&
          !fields.strFirst.empty() && fields.strFirst.size() <= 7 &&
          fields.strFirst.find_first_not_of("0123456789") == std::string_view::npos) {
        i = atoi(std::string(fields.strFirst).c_str());
      }
      if (i < 1 || i > n) {
        report.Add(strName + ": a record that was not written: \"" + strLine + "\"");
        continue;
      }
      if (++arrived[static_cast<size_t>(i)] == 2) {
        report.Add("record " + std::to_string(i) + ": arrived more than once");
      }
      const std::string strCategory(fields.strSecond);
      const std::string strWritten =
          IsAlarm(i) ? velm::RECORD_CATEGORY_ALARM : velm::RECORD_CATEGORY_AUDIT;
      if (strCategory != strWritten) {
        report.Add("record " + std::to_string(i) + " in " + strName + ": category \"" +
                   strCategory + "\", written \"" + strWritten + "\"");
      }
      const std::string strText(fields.strRest);
      const std::string strStored = RecordText(i, n, ' ');
      if (strText != strStored) {
        report.Add("record " + std::to_string(i) + " in " + strName + ": text \"" + strText +
                   "\", written \"" + strStored + "\"");
      }
    }
  }
  int nMissing = 0;
  for (int i = 1; i <= n; ++i) {
    if (arrived[static_cast<size_t>(i)] == 0) {
      ++nMissing;
      report.Add("record " + std::to_string(i) + ": did not arrive");
    }
  }
  report.Close();
  if (report.Problems() > 0) {
    printf("%d record(s) of %d missing; %d difference(s) in all (%d files)\n", nMissing, n,
           report.Problems(), nFiles);
    return 1;
  }
  printf("every one of the %d records arrived exactly once, as written (%d files)\n", n, nFiles);
  return 0;
}

// Files in the log directory that the module has yet to upload: the audit log, BlackBox files and
// the failed-file list.
int PendingFiles(const std::string& strDir) {
  int n = 0;
  for (const std::string& strName : FileNames(strDir)) {
    n += strName.rfind(velm::BLACKBOX_PREFIX, 0) == 0 || strName == velm::AUDIT_LOG_FILE ||
         strName == velm::FAILED_LIST_FILE;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 4 && std::string(argv[1]) == "--check") {
    const int nRecords = atoi(argv[2]);
    if (nRecords < 1 || nRecords > 1000000) return 3;
    return CheckArrived(nRecords, argv[3]);
  }
  if (argc < 3) {
    fprintf(stderr,
            "usage: %s <library> <log directory> [<records> [<timeout ms>]]\n"
            "       %s --check <records> <server directory>\n",
            argv[0], argv[0]);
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
    const std::string strText = RecordText(i, nRecords, '+');
    if (IsAlarm(i)) {
      module.pfnWriteAlarmLog(i, 2, strText.c_str());
    } else {
      module.pfnWriteNormalLog(i, 1, strText.c_str());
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
