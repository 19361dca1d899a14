// CQXThread, the wrapper around one native thread whose bodies are virtual operations, and the
// controller CQXCtr with its processing-file and rotation timer threads.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace velm {

class CQXThread {
 public:
  CQXThread();
  virtual ~CQXThread();
  virtual uint32_t ThreadProc(void* pParam) = 0;
  virtual uint32_t ThreadProc2(void* pParam) = 0;

  bool Create(bool bRunNow);
  bool Create2(bool bRunNow);
  bool SetPriority(int nPriority);
  uint32_t Resume();
  bool StartThread(bool bRunNow, int nPriority);
  bool StartThread2(bool bRunNow, int nPriority);

 protected:
  // The thread created last, as the platform holds it.
  std::unique_ptr<Thread> m_hThread;
};

class CQXCtr : public CQXThread {
 public:
  CQXCtr();
  ~CQXCtr() override;
  uint32_t ThreadProc(void* pParam) override;
  uint32_t ThreadProc2(void* pParam) override;
};

// Bit 2: processing-file thread; bit 1: rotation timer thread. 0 when every requested thread
// started.
int StartAllThreads(unsigned int flags);

}  // namespace velm
