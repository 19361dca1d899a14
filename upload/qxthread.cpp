// The thread wrapper, the controller's two worker threads and their start and stop.
#include "upload/qxthread.h"

#include "base/ansi_text.h"
#include "base/trace.h"
#include "store/rotation.h"
#include "upload/processing_thread.h"
#include "upload/send_file_thread.h"
#include "upload/settings.h"

namespace velm {

CQXCtr* g_pCtr = nullptr;

namespace {

constexpr unsigned int FLAG_PROCESSING_THREAD = 2;
constexpr unsigned int FLAG_ROTATION_THREAD = 1;

uint32_t RunThreadProc(void* pParam) {
  try {
    return static_cast<CQXThread*>(pParam)->ThreadProc(pParam);
  } catch (...) {
    return 0;
  }
}

uint32_t RunThreadProc2(void* pParam) {
  try {
    return static_cast<CQXThread*>(pParam)->ThreadProc2(pParam);
  } catch (...) {
    return 0;
  }
}

}  // namespace

CQXThread::CQXThread() = default;

CQXThread::~CQXThread() = default;

bool CQXThread::Create(bool bRunNow) {
  if (m_hThread) return false;
  m_hThread = Sys().CreateThread(ThreadKind::Worker, &RunThreadProc, this, !bRunNow).Take();
  m_pLastThread = m_hThread.get();
  if (!m_hThread) return false;
  WriteDebug(1, AnsiText(u8"线程ID %d"), static_cast<int>(m_hThread->Id()));
  return true;
}

bool CQXThread::Create2(bool bRunNow) {
  if (m_hThread2) return false;
  m_hThread2 = Sys().CreateThread(ThreadKind::Worker, &RunThreadProc2, this, !bRunNow).Take();
  m_pLastThread = m_hThread2.get();
  return m_hThread2 != nullptr;
}

bool CQXThread::SetPriority(int nPriority) {
  return m_pLastThread && m_pLastThread->SetPriority(nPriority).Ok();
}

uint32_t CQXThread::Resume() {
  if (!m_pLastThread) return 0xFFFFFFFFu;
  Result<uint32_t> resumed = m_pLastThread->Resume();
  return resumed.Ok() ? resumed.Value() : 0xFFFFFFFFu;
}

CQXThread::StartStep CQXThread::Start(bool (CQXThread::*create)(bool), bool bRunNow,
                                      int nPriority) {
  if (!(this->*create)(bRunNow)) return StartStep::Create;
  // A thread whose priority cannot be set stays created, suspended unless bRunNow.
  if (!SetPriority(nPriority)) return StartStep::Priority;
  if (Resume() == 0xFFFFFFFFu) return StartStep::Resume;
  return StartStep::Started;
}

bool CQXThread::StartThread(bool bRunNow, int nPriority) {
  WriteDebug(1, "Create Thread Now!");
  switch (Start(&CQXThread::Create, bRunNow, nPriority)) {
    case StartStep::Started:
      WriteDebug(1, "Start thread Now!\n");
      return true;
    case StartStep::Priority:
      WriteDebug(1, "Set Thread Priority Error!");
      return false;
    case StartStep::Create:
    case StartStep::Resume:
      break;
  }
  WriteDebug(1, "Create Thread Error!");
  return false;
}

bool CQXThread::StartThread2(bool bRunNow, int nPriority) {
  return Start(&CQXThread::Create2, bRunNow, nPriority) == StartStep::Started;
}

CQXCtr::CQXCtr() : m_pStop(new CStopState) {
  // A module loaded again into the same process starts with uploads allowed.
  UploadSettings().ClearStop();
}

CQXCtr::~CQXCtr() {
  try {
    StopAllThreads();
  } catch (...) {
  }
}

void CQXCtr::StopAllThreads() {
  if (!m_pStop) return;
  UploadSettings().RequestStop();
  m_pStop->event.Set();
  bool bAllReturned = true;
  for (std::unique_ptr<Thread>* ppThread : {&m_hThread, &m_hThread2}) {
    if (!*ppThread) continue;
    // A thread left suspended by a failed start is let run: it sees the stop at once.
    static_cast<void>((*ppThread)->Resume());
    if (!(*ppThread)->StopWait(WORKER_STOP_WAIT_MS)) {
      bAllReturned = false;
      WriteDebug(0, "Worker thread did not stop in time %s %d", __FILE__, __LINE__);
    }
    ppThread->reset();
  }
  m_pLastThread = nullptr;
  // An unload goes on without the uploads blocked in a call of the internet client that cannot
  // be interrupted (or that waits for the loader lock, which the unload holds); their files stay
  // where they are and are listed for the next start.
  if (const uint32_t nAbandoned = Sys().AbandonStalledThreads()) {
    RecordFilesOfStalledUploads();
    WriteDebug(1, "Send file threads abandoned at unload: %u", nAbandoned);
  }
  if (!Sys().WaitTaskThreads(SENDFILE_STOP_WAIT_MS)) {
    WriteDebug(0, "Send file threads did not end in time %s %d", __FILE__, __LINE__);
  }
  if (bAllReturned) delete m_pStop;
  m_pStop = nullptr;
}

uint32_t CQXCtr::ThreadProc(void* /*pParam*/) {
  CQXTransFileThrd thrd(&m_pStop->event);
  return static_cast<uint32_t>(thrd.Run());
}

uint32_t CQXCtr::ThreadProc2(void* /*pParam*/) {
  CEvent& stop = m_pStop->event;
  const uint32_t dwInterval = UploadSettings().Values().dwRotationInterval;
  // The first check runs at once; each later one an interval after the previous one ended.
  while (!stop.IsSet()) {
    try {
      TimedRotationCheck();
    } catch (...) {
    }
    if (Sys().WaitEvent(stop, dwInterval)) break;
  }
  return 0;
}

int StartAllThreads(unsigned int flags) {
  UploadSettings().Load();
  PreloadInternetClient();
  const unsigned int nRequested = flags & (FLAG_PROCESSING_THREAD | FLAG_ROTATION_THREAD);
  if (!g_pCtr) return static_cast<int>(nRequested);
  unsigned int nFailed = 0;
  if ((flags & FLAG_PROCESSING_THREAD) && !g_pCtr->StartThread(false, kThreadPriorityAboveNormal)) {
    nFailed |= FLAG_PROCESSING_THREAD;
  }
  if ((flags & FLAG_ROTATION_THREAD) && !g_pCtr->StartThread2(false, kThreadPriorityAboveNormal)) {
    nFailed |= FLAG_ROTATION_THREAD;
  }
  return static_cast<int>(nFailed);
}

}  // namespace velm
