// The processing-file thread: take-over of the pending list and of the failed-file list, and
// the dispatch to send-file threads.
#include "upload/processing_thread.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/ansi_text.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/trace.h"
#include "platform/platform.h"
#include "upload/failed_list.h"
#include "upload/send_file_thread.h"
#include "upload/settings.h"

namespace velm {

CQXTransFileThrd::CQXTransFileThrd(CEvent* pStopEvent, size_t nReadWindowBytes)
    : m_pStopEvent(pStopEvent ? pStopEvent : &m_OwnStopEvent),
      m_nReadWindowBytes(nReadWindowBytes) {}

CQXTransFileThrd::~CQXTransFileThrd() = default;

bool CQXTransFileThrd::FailedListExists() { return g_FailedList.FailedListExists(); }

bool CQXTransFileThrd::GetFailedFileList(CLogList& list) {
  return g_FailedList.GetFailedFileList(list, *m_pStopEvent, m_nReadWindowBytes);
}

bool CQXTransFileThrd::SetLogStruct(const char16_t* pszLine, __LOG__STRUCT__& entry) {
  return CFailedFileList::SetLogStruct(pszLine, entry);
}

bool CQXTransFileThrd::InitInstance() { return true; }
int CQXTransFileThrd::ExitInstance() { return 0; }

bool CQXTransFileThrd::Stopping() {
  return UploadSettings().StopRequested() || m_pStopEvent->IsSet();
}

int CQXTransFileThrd::Run() {
  try {
    char szText[PATH_BUFFER_SIZE] = {};
    snprintf(szText, sizeof szText, "%s%d\n",
             "Thread -- Processing-File thread TID:", static_cast<int>(Sys().ThreadId()));
    WriteDebug(1, "%s", szText);
  } catch (...) {
  }
  // The service's start-up scans the disk for waiting files right after it started this thread:
  // the first pass takes what the scan found.
  if (!StartupScanDone().IsSet()) {
    Sys().WaitEvent(StartupScanDone(), UploadSettings().Values().dwProcessInterval);
  }
  while (!m_pStopEvent->IsSet()) {
    try {
      {
        // The entries change lists without a copy: a rotation waiting for the lock waits the
        // same for 50,000 entries as for one.
        CSingleLock lock(g_BlackBoxListLock);
        m_FileLogList.AppendMoved(g_BlackBoxList);
      }
      if (FailedListExists()) GetFailedFileList(m_FileLogList);
      DropRepeatedFiles(m_FileLogList);
      DispatchFiles(m_FileLogList);
    } catch (...) {
      // The rest of the pass is skipped; what was taken over stays in m_FileLogList.
    }
    if (Sys().WaitEvent(*m_pStopEvent, UploadSettings().Values().dwProcessInterval)) break;
  }
  // Entries still here stay on disk as BlackBox files; the start-up scan finds them again.
  return 0;
}

void CQXTransFileThrd::DropRepeatedFiles(CLogList& list) {
  // Compared as the send-file thread takes the local path: up to the first tab.
  std::unordered_set<std::string_view> seen;
  for (CLogList::POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
    CLogList::POSITION posEntry = pos;
    const std::string& strFile = list.GetNext(pos).strFile;
    const std::string_view strPath = std::string_view(strFile).substr(0, strFile.find('\t'));
    if (!seen.insert(strPath).second) list.RemoveAt(posEntry);
  }
}

bool CQXTransFileThrd::DispatchFiles(CLogList& list) {
  const size_t n = list.GetCount();
  if (n > 0) {
    char szText[1024] = {};
    snprintf(szText, sizeof szText, "%s%d\n",
             "Current Blackbox files Number:", static_cast<int>(n));
    WriteDebug(1, "%s", szText);
  }
  try {
    const size_t nCount = list.GetCount();
    if (nCount == 0) return true;
    CLogList::POSITION pos = list.GetHeadPosition();
    WriteDebug(1, AnsiText(u8"有 %d 个文件需要传送"), static_cast<int>(nCount));
    for (size_t i = 0; i < nCount && pos != nullptr; ++i) {
      // Once the module stops no upload is started; the files stay on disk for the next start.
      if (Stopping()) return true;
      const int32_t nRunning = g_TransFileThrdNum.load();
      if (nRunning >= MAX_SENDFILE_THREADS) {
        WriteDebug(1, AnsiText(u8"g_TransFileThrdNum %d,大于MAX_SENDFILE_THREADS 10"),
                   static_cast<int>(nRunning));
      } else {
        WriteDebug(1, "Create Send File Thread!");
        if (StartSendFileThread(list, pos)) WriteDebug(1, "Start Send File Thread!");
      }
      if (Sys().WaitEvent(*m_pStopEvent, DISPATCH_PAUSE_MS)) return true;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool CQXTransFileThrd::StartSendFileThread(CLogList& list, CLogList::POSITION& pos) {
  // The entry is copied before the thread exists, so it never sees a partial copy and a failed
  // copy leaves nothing behind.
  auto pThrd = std::make_unique<CTransFileThrd>();
  pThrd->m_LogStruct = list.GetAt(pos);
  std::unique_ptr<Thread> pThread =
      Sys().CreateThread(ThreadKind::Task, &CTransFileThrd::ThreadMain, pThrd.get(), true).Take();
  if (!pThread) {
    // The entry stays where it is: the next step, or the next pass, offers it again.
    WriteDebug(0, "Create Send File Thread Error! %s %d", __FILE__, __LINE__);
    return false;
  }
  // A thread whose priority cannot be set runs at the priority it has.
  static_cast<void>(pThread->SetPriority(kThreadPriorityNormal));
  if (pThread->Resume().Failed()) {
    // The thread never runs, but it has the object: it is left to it, and the entry stays.
    pThrd.release();
    WriteDebug(0, "Resume Send File Thread Error! %s %d", __FILE__, __LINE__);
    return false;
  }
  // From here the thread owns the object and deletes it when it ends.
  pThrd.release();
  CLogList::POSITION posCopied = pos;
  list.GetNext(pos);
  list.RemoveAt(posCopied);
  return true;
}

}  // namespace velm
