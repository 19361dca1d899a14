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
#include "platform/platform_wrapper.h"
#include "store/blackbox_list.h"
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

// The real platform, with a tap on the trace and the faults the upload tests ask for.
class UploadPlatform : public PlatformWrapper {
 public:
  UploadPlatform() : PlatformWrapper(NativePlatform()) {}

  std::vector<TraceRecord> Traces() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_traces;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const TraceRecord& record : Traces()) messages.push_back(record.strMessage);
    return messages;
  }
  size_t CountMessage(const std::string& strMessage) {
    size_t n = 0;
    for (const TraceRecord& record : Traces()) n += record.strMessage == strMessage;
    return n;
  }
  void ClearTraces() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_traces.clear();
  }
  // Called on the tracing thread after each trace line.
  std::function<void(const TraceRecord&)> onTrace;
  // Called at each test point of the module, on the thread that reached it.
  std::function<void(TestPoint)> onTestPoint;

  // A fixed local time for everything (trace headers and remote names).
  void SetClock(const LocalTime& t) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_clock = t;
    m_bClock = true;
  }

  // Faults.
  std::atomic<int> nFailTaskCreates{0};
  std::atomic<int> nFailWorkerCreates{0};
  std::atomic<bool> bFailWorkerPriority{false};
  std::atomic<bool> bNoInternetSession{false};
  // The internet client cannot be loaded, for this reason (given to the first call only, as the
  // backends do); empty: the real client.
  std::string strNoInternetClient;
  std::string strFailDeletePath;  // module spelling; DeleteFile of it fails
  // Module spellings of files that are links, as the backends report one: opens and deletions of
  // them fail with kErrStoppedOnSymlink.
  std::vector<std::string> linkPaths;
  // Called on the sending thread after each store through the FTP client, with the remote name
  // and whether the client reported success.
  std::function<void(const char* pszRemoteName, bool bStored)> onStored;
  // Called on the sending thread once it has logged in, before anything is stored.
  std::function<void()> onConnected;
  // Send-file threads are not run: each resumed one records its entry, and its object is
  // deleted as a thread that ended at once would.
  bool bFakeSendFileThreads = false;
  // Pauses of the module's threads return at once, as if their time had passed (or as soon as
  // their event is set); Steps() lists them with the send-file threads started between them.
  bool bInstantWaits = false;
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_steps;
  }

  std::vector<std::string> HandedOut() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_handedOut;
  }
  std::vector<std::string> DeletedAtRestart() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_deletedAtRestart;
  }
  std::vector<uint32_t> WorkerIds() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_workerIds;
  }
  int TaskCreates() const { return m_nTaskCreates; }
  int WorkerCreates() const { return m_nWorkerCreates; }
  int FailedListOpens() const { return m_nFailedListOpens; }
  int SessionOpens() const { return m_nSessionOpens; }

  LocalTime Now() override {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_bClock) return m_clock;
    }
    return m_target.Now();
  }

  std::unique_ptr<TraceFile> OpenTraceFile(const char* pszPath, int* pErrno) override {
    std::unique_ptr<TraceFile> pInner = m_target.OpenTraceFile(pszPath, pErrno);
    if (!pInner) return nullptr;
    return std::make_unique<TapFile>(this, std::move(pInner));
  }

  std::unique_ptr<File> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                 FileDisposition disposition, WinError* pErr) override {
    if (strcmp(pszPath, g_FailedListFile) == 0 && access == FileAccess::Read &&
        share == FileShare::Read) {
      ++m_nFailedListOpens;
    }
    if (IsLink(pszPath)) {
      if (pErr) *pErr = kErrStoppedOnSymlink;
      return nullptr;
    }
    return m_target.OpenFile(pszPath, access, share, disposition, pErr);
  }

  bool DeleteFile(const char* pszPath) override {
    if (!strFailDeletePath.empty() && strFailDeletePath == pszPath) return false;
    if (IsLink(pszPath)) return false;
    return m_target.DeleteFile(pszPath);
  }
  // Recorded only: the test machine is not to be changed at its next restart.
  bool DeleteFileAtRestart(const char* pszPath) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_deletedAtRestart.push_back(pszPath);
    return true;
  }

  std::unique_ptr<Thread> CreateThread(ThreadKind kind, ThreadBody body, void* pParam,
                                       bool bSuspended) override {
    if (kind == ThreadKind::Task) {
      ++m_nTaskCreates;
      if (nFailTaskCreates > 0) {
        --nFailTaskCreates;
        return nullptr;
      }
      if (bFakeSendFileThreads) {
        return std::make_unique<FakeSendFileThread>(this, static_cast<CTransFileThrd*>(pParam));
      }
      return m_target.CreateThread(kind, body, pParam, bSuspended);
    }
    ++m_nWorkerCreates;
    if (nFailWorkerCreates > 0) {
      --nFailWorkerCreates;
      return nullptr;
    }
    std::unique_ptr<Thread> pThread = m_target.CreateThread(kind, body, pParam, bSuspended);
    if (!pThread) return nullptr;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_workerIds.push_back(pThread->Id());
    }
    if (bFailWorkerPriority) return std::make_unique<NoPriorityThread>(std::move(pThread));
    return pThread;
  }

  bool PreloadInternetClient(std::string* pstrCause) override {
    if (strNoInternetClient.empty()) return m_target.PreloadInternetClient(pstrCause);
    return NoInternetClient(pstrCause);
  }
  bool LoadInternetClient(std::string* pstrCause) override {
    if (strNoInternetClient.empty()) return m_target.LoadInternetClient(pstrCause);
    return NoInternetClient(pstrCause);
  }
  std::unique_ptr<InternetSession> OpenInternetSession() override {
    ++m_nSessionOpens;
    if (bNoInternetSession) return nullptr;
    std::unique_ptr<InternetSession> pSession = m_target.OpenInternetSession();
    if (!pSession || (!onStored && !onConnected)) return pSession;
    return std::make_unique<TapSession>(this, std::move(pSession));
  }

  void AtTestPoint(TestPoint point) override {
    if (onTestPoint) onTestPoint(point);
  }

  bool WaitEvent(CEvent& event, uint32_t dwMs) override {
    if (!bInstantWaits) return m_target.WaitEvent(event, dwMs);
    AddStep("wait " + std::to_string(dwMs) + " ms");
    return event.IsSet();
  }

 private:
  bool NoInternetClient(std::string* pstrCause) {
    if (pstrCause) pstrCause->clear();
    if (!m_bClientLoadTried.exchange(true) && pstrCause) *pstrCause = strNoInternetClient;
    return false;
  }
  bool IsLink(const char* pszPath) const {
    return std::find(linkPaths.begin(), linkPaths.end(), pszPath) != linkPaths.end();
  }

  class TapConnection final : public FtpConnection {
   public:
    TapConnection(UploadPlatform* pOwner, std::unique_ptr<FtpConnection> pInner)
        : m_pOwner(pOwner), m_pInner(std::move(pInner)) {}
    bool PutFile(const char* pszLocalPath, const char* pszRemoteName) override {
      const bool bStored = m_pInner->PutFile(pszLocalPath, pszRemoteName);
      if (m_pOwner->onStored) m_pOwner->onStored(pszRemoteName, bStored);
      return bStored;
    }
    bool StoreBegun() override { return m_pInner->StoreBegun(); }
    bool Rename(const char* pszFrom, const char* pszTo) override {
      return m_pInner->Rename(pszFrom, pszTo);
    }
    RemoteFileState GetRemoteFileSize(const char* pszName, uint64_t* pSize) override {
      return m_pInner->GetRemoteFileSize(pszName, pSize);
    }
    bool DeleteRemoteFile(const char* pszName) override {
      return m_pInner->DeleteRemoteFile(pszName);
    }
    std::string LastReply() override { return m_pInner->LastReply(); }
    void Close() override { m_pInner->Close(); }

   private:
    UploadPlatform* m_pOwner;
    std::unique_ptr<FtpConnection> m_pInner;
  };

  class TapSession final : public InternetSession {
   public:
    TapSession(UploadPlatform* pOwner, std::unique_ptr<InternetSession> pInner)
        : m_pOwner(pOwner), m_pInner(std::move(pInner)) {}
    std::unique_ptr<FtpConnection> FtpConnect(const FtpSettings& settings) override {
      std::unique_ptr<FtpConnection> pConnection = m_pInner->FtpConnect(settings);
      if (!pConnection) return nullptr;
      if (m_pOwner->onConnected) m_pOwner->onConnected();
      return std::make_unique<TapConnection>(m_pOwner, std::move(pConnection));
    }

   private:
    UploadPlatform* m_pOwner;
    std::unique_ptr<InternetSession> m_pInner;
  };
  void AddStep(std::string strStep) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_steps.push_back(std::move(strStep));
  }

  class TapFile final : public TraceFile {
   public:
    TapFile(UploadPlatform* pOwner, std::unique_ptr<TraceFile> pInner)
        : m_pOwner(pOwner), m_pInner(std::move(pInner)) {}
    ~TapFile() override { Finish(); }
    bool Write(const char* pText, size_t n) override {
      m_writes.emplace_back(pText, n);
      return m_pInner->Write(pText, n);
    }
    int Close() override {
      Finish();
      return m_pInner->Close();
    }

   private:
    // WriteDebug writes "[I] 9/ 3,14: 5: 7 (t 12;p 34)," the message and a line end, in one
    // write or several, then closes.
    void Finish() {
      if (m_bDone || m_writes.empty()) return;
      m_bDone = true;
      std::string strAll;
      for (const std::string& s : m_writes) strAll += s;
      TraceRecord record;
      record.bInfo = strAll.compare(0, 3, "[I]") == 0;
      const size_t nT = strAll.find("(t ");
      const size_t nEnd = nT == std::string::npos ? nT : strAll.find("),", nT);
      if (nEnd != std::string::npos) {
        unsigned u = 0;
        sscanf(strAll.c_str() + nT, "(t %u;", &u);
        record.dwThreadId = u;
        record.strMessage = strAll.substr(nEnd + 2);
      }
      if (!record.strMessage.empty() && record.strMessage.back() == '\n') {
        record.strMessage.pop_back();
      }
      {
        std::lock_guard<std::mutex> guard(m_pOwner->m_mutex);
        m_pOwner->m_traces.push_back(record);
      }
      if (m_pOwner->onTrace) m_pOwner->onTrace(record);
    }

    UploadPlatform* m_pOwner;
    std::unique_ptr<TraceFile> m_pInner;
    std::vector<std::string> m_writes;
    bool m_bDone = false;
  };

  class FakeSendFileThread final : public Thread {
   public:
    FakeSendFileThread(UploadPlatform* pOwner, CTransFileThrd* pThrd)
        : m_pOwner(pOwner), m_pThrd(pThrd) {}
    ~FakeSendFileThread() override {
      if (m_bResumed) delete m_pThrd;
    }
    bool SetPriority(int) override { return true; }
    uint32_t Resume() override {
      if (!m_bResumed) {
        m_bResumed = true;
        std::lock_guard<std::mutex> guard(m_pOwner->m_mutex);
        m_pOwner->m_handedOut.push_back(m_pThrd->m_LogStruct.strFile);
        m_pOwner->m_steps.push_back("send " + m_pThrd->m_LogStruct.strFile);
      }
      return 1;
    }
    uint32_t Id() override { return 0; }
    bool StopWait(uint32_t) override { return true; }

   private:
    UploadPlatform* m_pOwner;
    CTransFileThrd* m_pThrd;
    bool m_bResumed = false;
  };

  class NoPriorityThread final : public Thread {
   public:
    explicit NoPriorityThread(std::unique_ptr<Thread> pInner) : m_pInner(std::move(pInner)) {}
    bool SetPriority(int) override { return false; }
    uint32_t Resume() override { return m_pInner->Resume(); }
    uint32_t Id() override { return m_pInner->Id(); }
    bool StopWait(uint32_t dwMs) override { return m_pInner->StopWait(dwMs); }

   private:
    std::unique_ptr<Thread> m_pInner;
  };

  std::mutex m_mutex;
  std::vector<TraceRecord> m_traces;
  bool m_bClock = false;
  LocalTime m_clock{};
  std::vector<std::string> m_handedOut;
  std::vector<std::string> m_steps;
  std::vector<std::string> m_deletedAtRestart;
  std::vector<uint32_t> m_workerIds;
  std::atomic<int> m_nTaskCreates{0};
  std::atomic<int> m_nWorkerCreates{0};
  std::atomic<int> m_nFailedListOpens{0};
  std::atomic<int> m_nSessionOpens{0};
  std::atomic<bool> m_bClientLoadTried{false};
};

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
    g_UploadSettings.strFtpUser = kFtpUser;
    g_UploadSettings.strFtpPassword = kFtpPassword;
    g_UploadSettings.bHaveAccount = true;
    g_UploadSettings.dwConnectTimeoutMs = 3000;
    g_UploadSettings.dwIdleTimeoutMs = 3000;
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
    for (const TraceRecord& record : platform.Traces()) {
      if (dwThreadId != 0 && record.dwThreadId != dwThreadId) continue;
      if (record.strMessage == strFirst) messages.clear();
      messages.push_back(record.strMessage);
    }
    return messages;
  }

  InstallDir install;
  StoreState state{install};
  UploadPlatform platform;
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
