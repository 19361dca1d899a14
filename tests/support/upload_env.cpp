// What the upload tests see of the module through the fault platform.
#include "tests/support/upload_env.h"

#include <cstdio>
#include <utility>

namespace velm::test {

// A send-file thread that is never run: resumed, it records its entry and deletes its object as
// a thread that ended at once would.
class UploadTap::FakeSendFileThread final : public Thread {
 public:
  FakeSendFileThread(UploadTap& owner, CTransFileThrd* pThrd) : m_owner(owner), m_pThrd(pThrd) {}
  ~FakeSendFileThread() override {
    if (m_bResumed) delete m_pThrd;
  }
  Status SetPriority(int) override { return Status(); }
  Result<uint32_t> Resume() override {
    if (!m_bResumed) {
      m_bResumed = true;
      std::lock_guard<std::mutex> guard(m_owner.m_mutex);
      m_owner.m_handedOut.push_back(m_pThrd->m_LogStruct.strFile);
      m_owner.m_steps.push_back("send " + m_pThrd->m_LogStruct.strFile);
    }
    return 1;
  }
  uint32_t Id() override { return 0; }
  bool StopWait(uint32_t) override { return true; }

 private:
  UploadTap& m_owner;
  CTransFileThrd* m_pThrd;
  bool m_bResumed = false;
};

TraceRecord ParseTraceRecord(const std::string& strEntry) {
  TraceRecord record;
  record.bInfo = strEntry.compare(0, 3, "[I]") == 0;
  const size_t nT = strEntry.find("(t ");
  const size_t nEnd = nT == std::string::npos ? nT : strEntry.find("),", nT);
  if (nEnd != std::string::npos) {
    unsigned u = 0;
    sscanf(strEntry.c_str() + nT, "(t %u;", &u);
    record.dwThreadId = u;
    record.strMessage = strEntry.substr(nEnd + 2);
  }
  if (!record.strMessage.empty() && record.strMessage.back() == '\n') {
    record.strMessage.pop_back();
  }
  return record;
}

UploadTap::UploadTap(FaultPlatform& platform) : m_platform(platform) {
  m_platform.onTrace = [this](const std::string& strEntry) {
    if (onTrace) onTrace(ParseTraceRecord(strEntry));
  };
  m_platform.createThread = [this](ThreadKind kind, ThreadBody body, void* pParam,
                                   bool bSuspended) -> Result<std::unique_ptr<Thread>> {
    if (kind == ThreadKind::Task && bFakeSendFileThreads) {
      return std::unique_ptr<Thread>(
          std::make_unique<FakeSendFileThread>(*this, static_cast<CTransFileThrd*>(pParam)));
    }
    return NativePlatform().CreateThread(kind, body, pParam, bSuspended);
  };
  m_pTaskCreates = &m_platform.Add(Rule(Call::CreateThread).Where([](const CallSite& site) {
    return site.kind == ThreadKind::Task;
  }));
  m_pWorkerCreates =
      &m_platform.Add(Rule(Call::CreateThread)
                          .Where([](const CallSite& site) { return site.kind == ThreadKind::Worker; })
                          .After([this](const CallSite& site) {
                            if (!site.pThread) return;
                            std::lock_guard<std::mutex> guard(m_mutex);
                            m_workerIds.push_back(site.pThread->Id());
                          }));
  m_pFailedListOpens = &m_platform.Add(Rule(Call::OpenFile).Where([](const CallSite& site) {
    return strcmp(site.pszPath, g_FailedListFile) == 0 && site.access == FileAccess::Read &&
           site.share == FileShare::Read;
  }));
  m_platform.Add(Rule(Call::DeleteFileAtRestart).Succeed().Before([this](const CallSite& site) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_deletedAtRestart.push_back(site.pszPath);
  }));
}

std::vector<TraceRecord> UploadTap::Traces() const {
  std::vector<TraceRecord> records;
  for (const std::string& strEntry : m_platform.TraceEntries()) {
    records.push_back(ParseTraceRecord(strEntry));
  }
  return records;
}

std::vector<std::string> UploadTap::Messages() const {
  std::vector<std::string> messages;
  for (const TraceRecord& record : Traces()) messages.push_back(record.strMessage);
  return messages;
}

size_t UploadTap::CountMessage(const std::string& strMessage) const {
  size_t n = 0;
  for (const TraceRecord& record : Traces()) n += record.strMessage == strMessage;
  return n;
}

void UploadTap::InstantWaits() {
  m_platform.Add(Rule(Call::WaitEvent).Succeed().Before([this](const CallSite& site) {
    AddStep("wait " + std::to_string(site.dwMs) + " ms");
  }));
}

void UploadTap::NoInternetClient(std::string strCause) {
  const Hook giveCause = [this, strCause](const CallSite& site) {
    if (!site.pstrCause) return;
    site.pstrCause->clear();
    if (!m_bClientLoadTried.exchange(true)) *site.pstrCause = strCause;
  };
  m_platform.Add(Rule(Call::PreloadInternetClient).Fail(kErrFileNotFound).Before(giveCause));
  m_platform.Add(Rule(Call::LoadInternetClient).Fail(kErrFileNotFound).Before(giveCause));
}

std::vector<std::string> UploadTap::Steps() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_steps;
}

std::vector<std::string> UploadTap::HandedOut() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_handedOut;
}

std::vector<std::string> UploadTap::DeletedAtRestart() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_deletedAtRestart;
}

std::vector<uint32_t> UploadTap::WorkerIds() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_workerIds;
}

void UploadTap::AddStep(std::string strStep) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_steps.push_back(std::move(strStep));
}

}  // namespace velm::test
