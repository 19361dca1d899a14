// CQXThread, the wrapper around native threads whose bodies are virtual operations, and the
// controller CQXCtr with its processing-file and rotation timer threads.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/platform.h"

namespace velm {

// How long the controller waits, when it is deleted, for each worker thread's body to return
// and then for the running send-file threads to end.
constexpr uint32_t WORKER_STOP_WAIT_MS = 10000;
constexpr uint32_t SENDFILE_STOP_WAIT_MS = 10000;

class CQXThread {
 public:
  CQXThread();
  // Releases the threads still held; it never stops them: a derived class that starts threads
  // stops them in its own destructor, while its bodies still exist.
  virtual ~CQXThread();
  CQXThread(const CQXThread&) = delete;
  CQXThread& operator=(const CQXThread&) = delete;

  virtual uint32_t ThreadProc(void* pParam) = 0;
  virtual uint32_t ThreadProc2(void* pParam) = 0;

  // Creates the thread of ThreadProc (Create) or ThreadProc2 (Create2), suspended unless
  // bRunNow. Refused while this object already holds a thread of that body.
  bool Create(bool bRunNow);
  bool Create2(bool bRunNow);
  // Act on the thread created last.
  bool SetPriority(int nPriority);
  uint32_t Resume();
  // Create (or Create2), SetPriority and Resume. StartThread traces each step and a failure of
  // one; StartThread2 writes no line, whatever fails: the caller learns of it from the result.
  bool StartThread(bool bRunNow, int nPriority);
  bool StartThread2(bool bRunNow, int nPriority);

 protected:
  // One handle per body, so that both threads can be stopped and released.
  std::unique_ptr<Thread> m_hThread;
  std::unique_ptr<Thread> m_hThread2;
  Thread* m_pLastThread = nullptr;

 private:
  // The step at which a start failed, Started when the thread runs.
  enum class StartStep { Started, Create, Priority, Resume };
  // The steps common to both starts, with the create of the body to start.
  StartStep Start(bool (CQXThread::*create)(bool), bool bRunNow, int nPriority);
};

class CQXCtr : public CQXThread {
 public:
  CQXCtr();
  // Stops the module's threads: see StopAllThreads.
  ~CQXCtr() override;
  uint32_t ThreadProc(void* pParam) override;
  uint32_t ThreadProc2(void* pParam) override;

  // Asks both worker threads to return and waits for each a bounded time, refuses new uploads
  // and abandons running transfers, then waits a bounded time for the send-file threads.
  // Never called with a module lock held.
  void StopAllThreads();

 private:
  // What the worker bodies wait on. Kept apart from the object: a body that has not returned in
  // time still uses it, so it is then left allocated.
  struct CStopState {
    CEvent event;
  };
  CStopState* m_pStop;
};

// The service host's controller: made at start-up, deleted at shutdown.
extern CQXCtr* g_pCtr;

// Bit 2: processing-file thread; bit 1: rotation timer thread. Reads the upload settings first.
// 0 when every requested thread started; otherwise the bits of the threads that did not.
int StartAllThreads(unsigned int flags);

}  // namespace velm
