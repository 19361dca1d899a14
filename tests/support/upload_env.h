// What the upload unit tests share: a platform that records every trace line and injects the
// faults the send-file and processing-file threads must survive, and a fixture that points the
// module's state at a test installation and a loopback FTP server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/locks.h"
#include "module/startup.h"
#include "store/blackbox_list.h"
#include "tests/support/fault_platform.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/module_state.h"
#include "tests/support/records.h"
#include "tests/support/test_env.h"
#include "upload/processing_thread.h"
#include "upload/remote_names.h"
#include "upload/send_file_thread.h"
#include "upload/settings.h"

namespace velm::test {

struct TraceRecord {
  bool bInfo = false;
  uint32_t dwThreadId = 0;
  std::string strMessage;  // as formatted, without the line end WriteDebug adds
};

// What the upload tests see of the module through the fault platform: its trace lines, the files
// handed to send-file threads, the threads made, the pauses. Construct it before the platform is
// installed.
class UploadTap {
 public:
  explicit UploadTap(FaultPlatform& platform);
  UploadTap(const UploadTap&) = delete;
  UploadTap& operator=(const UploadTap&) = delete;

  std::vector<TraceRecord> Traces() const;
  std::vector<std::string> Messages() const;
  size_t CountMessage(const std::string& strMessage) const;
  void ClearTraces() { m_platform.ClearTraceEntries(); }
  // Called on the tracing thread after each trace line.
  std::function<void(const TraceRecord&)> onTrace;

  // Send-file threads are not run: each resumed one records its entry, and its object is
  // deleted as a thread that ended at once would.
  std::atomic<bool> bFakeSendFileThreads{false};
  // From now on the pauses of the module's threads return at once, as if their time had passed
  // (or as soon as their event is set); Steps() lists them with the send-file threads started
  // between them.
  void InstantWaits();
  // The internet client cannot be loaded, for this reason (given to the first call only, as the
  // backends do).
  void NoInternetClient(std::string strCause);

  std::vector<std::string> Steps() const;
  std::vector<std::string> HandedOut() const;
  // Deletions at the next restart are recorded only: the test machine is not to be changed then.
  std::vector<std::string> DeletedAtRestart() const;
  std::vector<uint32_t> WorkerIds() const;
  int TaskCreates() const { return m_pTaskCreates->Matched(); }
  int WorkerCreates() const { return m_pWorkerCreates->Matched(); }
  // Opens of the failed-file list for reading, shared for reading.
  int FailedListOpens() const { return m_pFailedListOpens->Matched(); }
  int SessionOpens() const { return m_platform.Calls(Call::OpenInternetSession); }

 private:
  class FakeSendFileThread;
  void AddStep(std::string strStep);

  FaultPlatform& m_platform;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_handedOut;
  std::vector<std::string> m_steps;
  std::vector<std::string> m_deletedAtRestart;
  std::vector<uint32_t> m_workerIds;
  std::atomic<bool> m_bClientLoadTried{false};
  const RuleCount* m_pTaskCreates = nullptr;
  const RuleCount* m_pWorkerCreates = nullptr;
  const RuleCount* m_pFailedListOpens = nullptr;
};

// A trace entry as WriteDebug writes it ("[I] 9/ 3,14: 5: 7 (t 12;p 34)," the message and a line
// end), split.
TraceRecord ParseTraceRecord(const std::string& strEntry);

template <size_t N>
void SetModulePath(char (&dest)[N], const std::string& strValue) {
  memset(dest, 0, N);
  memcpy(dest, strValue.data(), std::min(strValue.size(), N - 1));
}

// The module's upload state pointed at a test installation, with an account for the loopback
// server and short network time-outs, and the upload platform installed.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetModulePath(g_FailedListFile, install.Layout().FailedListFile());
    SetModulePath(g_ServerIP, "127.0.0.1");
    g_TerminalID = 12;
    g_NetWorkState = 1;
    ResetUploadState();
    UploadSettings().SetAccount(kFtpUser, kFtpPassword);
    UploadSettings().SetConnectTimeout(3000);
    UploadSettings().SetIdleTimeout(3000);
    m_installed.emplace(platform);
  }
  void TearDown() override {
    EXPECT_TRUE(Sys().WaitTaskThreads(30000)) << "send-file threads still run";
    m_installed.reset();
    EXPECT_EQ(g_TransFileThrdNum.load(), 0);
    EXPECT_TRUE(IsLockFree(g_FailedListLock));
    EXPECT_TRUE(IsLockFree(g_BlackBoxListLock));
    ResetUploadState();
    ResetModuleState();
  }

  // The module's spelling of a file in the log directory and the test's own.
  std::string ModulePath(const std::string& strName) const { return install.LogDir() + strName; }
  std::string NativePath(const std::string& strName) const {
    return NativeJoin(install.NativeLogDir(), strName);
  }
  // A BlackBox file with the given contents; returns its module path.
  std::string MakeFile(const std::string& strName, const std::string& strBytes) const {
    WriteFileBytes(NativePath(strName), strBytes);
    return ModulePath(strName);
  }
  std::string FailedListBytes() const { return ReadFileBytes(NativePath(FAILED_LIST_FILE)); }
  bool FailedListPresent() const { return FileExists(NativePath(FAILED_LIST_FILE)); }
  // The failed-file list as the processing-file thread reads it (the file is consumed).
  std::vector<__LOG__STRUCT__> TakeFailedList() {
    CQXTransFileThrd thrd;
    CLogList list;
    std::vector<__LOG__STRUCT__> entries;
    if (!FailedListPresent()) return entries;
    EXPECT_TRUE(thrd.GetFailedFileList(list));
    for (auto pos = list.GetHeadPosition(); pos;) entries.push_back(list.GetNext(pos));
    return entries;
  }
  // The traces after the last "Send File Thread Start!" of a thread (all threads when 0).
  std::vector<std::string> MessagesSince(const std::string& strFirst, uint32_t dwThreadId = 0) {
    std::vector<std::string> messages;
    for (const TraceRecord& record : tap.Traces()) {
      if (dwThreadId != 0 && record.dwThreadId != dwThreadId) continue;
      if (record.strMessage == strFirst) messages.clear();
      messages.push_back(record.strMessage);
    }
    return messages;
  }

  InstallDir install;
  StoreState state{install};
  FaultPlatform platform;
  UploadTap tap{platform};
  std::optional<test::ScopedPlatform> m_installed;
};

// One line of the failed-file list as AddFailedFile writes it, in UTF-16LE (ASCII paths).
inline std::string FailedLine(const std::string& strText) {
  return Utf16Le("0\t0\t" + strText + "\r\n");
}

inline std::vector<std::string> Entries(CLogList& list) {
  std::vector<std::string> files;
  for (auto pos = list.GetHeadPosition(); pos;) files.push_back(list.GetNext(pos).strFile);
  return files;
}

}  // namespace velm::test
