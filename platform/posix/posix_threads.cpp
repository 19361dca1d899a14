// Threads for the POSIX backend. A thread is created at once and, when asked for suspended,
// waits at a gate before running any of its body, so that it has an id from the start as a
// Win32 thread has. No thread is ever detached: task threads are kept in a list until they are
// joined, and a worker whose owner dropped it before it was joined joins that list too.
// The library's unload joins them all (FinishThreadsAtUnload), so that none still runs a single
// instruction of the library when it is unmapped.
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace velm::posix {

namespace {

// What the thread object and the thread itself share; the last of the two frees it.
struct ThreadState {
  ThreadKind kind;
  ThreadBody body;
  void* pParam;
  std::mutex mutex;
  std::condition_variable cv;
  uint32_t dwSuspendCount = 0;
  bool bCancelled = false;  // the object went away while the thread was still suspended
  bool bStarted = false;    // the thread has published its id
  bool bDone = false;       // the body returned
  bool bJoined = false;
  uint32_t dwTid = 0;
  int nPriority = kThreadPriorityNormal;
  pthread_t thread{};
};

// The task threads that have not been joined yet.
struct TaskThreadList {
  std::mutex mutex;
  std::condition_variable cv;
  std::list<std::shared_ptr<ThreadState>> threads;
  // Workers whose owner dropped them before they were joined.
  std::list<std::shared_ptr<ThreadState>> leftOver;
};

TaskThreadList& TaskThreads() {
  static NoDestructor<TaskThreadList> s_list;
  return s_list.get();
}

void* ThreadMain(void* pArg) {
  // The creator handed over one reference; it lives as long as this function.
  std::shared_ptr<ThreadState> pState(std::move(*static_cast<std::shared_ptr<ThreadState>*>(pArg)));
  delete static_cast<std::shared_ptr<ThreadState>*>(pArg);
  bool bRun;
  {
    std::unique_lock<std::mutex> lock(pState->mutex);
    pState->dwTid = static_cast<uint32_t>(syscall(SYS_gettid));
    pState->bStarted = true;
    pState->cv.notify_all();
    pState->cv.wait(lock, [&] { return pState->dwSuspendCount == 0 || pState->bCancelled; });
    bRun = pState->dwSuspendCount == 0;
  }
  if (bRun) {
    try {
      pState->body(pState->pParam);
    } catch (...) {
      // A body must not throw; if one does, the thread ends as if the body had returned.
    }
  }
  if (pState->kind == ThreadKind::Task) {
    TaskThreadList& list = TaskThreads();
    std::lock_guard<std::mutex> guard(list.mutex);
    {
      std::lock_guard<std::mutex> stateGuard(pState->mutex);
      pState->bDone = true;
    }
    list.cv.notify_all();
  } else {
    std::lock_guard<std::mutex> guard(pState->mutex);
    pState->bDone = true;
    pState->cv.notify_all();
  }
  return nullptr;
}

// Joins the threads of one list whose bodies have returned; the list's mutex is held.
void ReapFinished(std::list<std::shared_ptr<ThreadState>>& threads) {
  for (auto it = threads.begin(); it != threads.end();) {
    bool bDone;
    {
      std::lock_guard<std::mutex> guard((*it)->mutex);
      bDone = (*it)->bDone;
    }
    if (bDone) {
      // The thread has only its last few instructions left; this wait is short.
      pthread_join((*it)->thread, nullptr);
      {
        std::lock_guard<std::mutex> guard((*it)->mutex);
        (*it)->bJoined = true;
      }
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

void ReapFinished(TaskThreadList& list) {
  ReapFinished(list.threads);
  ReapFinished(list.leftOver);
}

bool ValidPriority(int nPriority) {
  return (nPriority >= -2 && nPriority <= 2) || nPriority == 15 || nPriority == -15;
}

class PosixThread final : public Thread {
 public:
  explicit PosixThread(std::shared_ptr<ThreadState> pState) : m_pState(std::move(pState)) {}

  ~PosixThread() override {
    bool bLeftOver = false;
    {
      std::lock_guard<std::mutex> guard(m_pState->mutex);
      if (m_pState->dwSuspendCount > 0) {
        // Never resumed: nobody can resume it any more, so it leaves without running its body.
        m_pState->bCancelled = true;
        m_pState->cv.notify_all();
      }
      bLeftOver = m_pState->kind == ThreadKind::Worker && !m_pState->bJoined;
    }
    // A worker that was not waited for ends on its own; it is joined with the task threads, at
    // the latest by the unload.
    if (bLeftOver) {
      TaskThreadList& list = TaskThreads();
      std::lock_guard<std::mutex> guard(list.mutex);
      try {
        list.leftOver.push_back(m_pState);
      } catch (...) {
        // Without room in the list the thread cannot be joined: it is left joinable, never
        // detached, so it cannot outlive the unload unnoticed.
      }
    }
  }

  Status SetPriority(int nPriority) override {
    if (!ValidPriority(nPriority)) return Status(kErrInvalidParameter);
    // Raising a thread's priority needs privileges on Linux; the setting is kept, not applied.
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->nPriority = nPriority;
    return Status();
  }

  Result<uint32_t> Resume() override {
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // Stopped before its body: it has left, or is leaving, without running it.
    if (m_pState->bCancelled) return Status(kErrInvalidHandle);
    uint32_t dwPrevious = m_pState->dwSuspendCount;
    if (dwPrevious > 0 && --m_pState->dwSuspendCount == 0) m_pState->cv.notify_all();
    return dwPrevious;
  }

  uint32_t Id() override {
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    m_pState->cv.wait(lock, [&] { return m_pState->bStarted; });
    return m_pState->dwTid;
  }

  bool StopWait(uint32_t dwMs) override {
    if (m_pState->kind != ThreadKind::Worker) return false;
    {
      std::unique_lock<std::mutex> lock(m_pState->mutex);
      if (m_pState->bJoined) return true;
      if (m_pState->dwSuspendCount > 0) {
        // Never resumed: stopped before its body, it leaves without running it.
        m_pState->bCancelled = true;
        m_pState->cv.notify_all();
      }
      if (!m_pState->cv.wait_for(lock, std::chrono::milliseconds(dwMs),
                                 [&] { return m_pState->bDone; })) {
        return false;
      }
      m_pState->bJoined = true;
    }
    pthread_join(m_pState->thread, nullptr);
    return true;
  }

 private:
  std::shared_ptr<ThreadState> m_pState;
};

}  // namespace

Result<std::unique_ptr<Thread>> PosixPlatform::CreateThread(ThreadKind kind, ThreadBody body,
                                                            void* pParam, bool bSuspended) {
  if (!body) return Status(kErrInvalidParameter);
  try {
    auto pState = std::make_shared<ThreadState>();
    pState->kind = kind;
    pState->body = body;
    pState->pParam = pParam;
    pState->dwSuspendCount = bSuspended ? 1 : 0;
    auto pThreadObject = std::make_unique<PosixThread>(pState);
    auto* pArg = new std::shared_ptr<ThreadState>(pState);

    std::unique_lock<std::mutex> listLock;
    if (kind == ThreadKind::Task) {
      TaskThreadList& list = TaskThreads();
      listLock = std::unique_lock<std::mutex>(list.mutex);
      ReapFinished(list);
      list.threads.push_back(pState);
    }
    int nRc = pthread_create(&pState->thread, nullptr, ThreadMain, pArg);
    if (nRc != 0) {
      delete pArg;
      if (kind == ThreadKind::Task) TaskThreads().threads.pop_back();
      pState->bJoined = true;
      pState->dwSuspendCount = 0;
      return StatusFromErrno(nRc);
    }
    return std::unique_ptr<Thread>(std::move(pThreadObject));
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
}

void FinishThreadsAtUnload() {
  TaskThreadList& list = TaskThreads();
  std::list<std::shared_ptr<ThreadState>> threads;
  {
    std::lock_guard<std::mutex> guard(list.mutex);
    threads.splice(threads.end(), list.threads);
    threads.splice(threads.end(), list.leftOver);
  }
  // Outside the list's lock, which a thread takes as it ends. The module has asked every thread
  // to stop and waited a bounded time; one that is still running is waited for: unmapping the
  // library under it would crash the host.
  for (const std::shared_ptr<ThreadState>& pState : threads) {
    bool bJoin = false;
    {
      std::lock_guard<std::mutex> guard(pState->mutex);
      bJoin = !pState->bJoined;
      pState->bJoined = true;
    }
    if (bJoin) pthread_join(pState->thread, nullptr);
  }
}

bool PosixPlatform::WaitTaskThreads(uint32_t dwMs) {
  TaskThreadList& list = TaskThreads();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMs);
  std::unique_lock<std::mutex> lock(list.mutex);
  for (;;) {
    ReapFinished(list);
    if (list.threads.empty()) return true;
    if (list.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      ReapFinished(list);
      return list.threads.empty();
    }
  }
}

}  // namespace velm::posix
