// CQXTransFileThrd: the processing-file thread, which once per pass hands the pending and the
// failed BlackBox files to send-file threads; it takes the failed files over from g_FailedList.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/event.h"
#include "store/blackbox_list.h"

namespace velm {

constexpr int32_t MAX_SENDFILE_THREADS = 10;
// Pause after each dispatch step, so that a thread just started has counted itself.
constexpr uint32_t DISPATCH_PAUSE_MS = 50;
// How much of the failed-file list GetFailedFileList holds at a time, whatever the file's size.
constexpr size_t FAILED_LIST_WINDOW_BYTES = 64 * 1024;

class CQXTransFileThrd {
 public:
  // pStopEvent ends Run and the waits of DispatchFiles when it is set; without one the object
  // uses its own (StopEvent()). nReadWindowBytes: how much of the failed-file list is held at a
  // time (at least one line's copy, 512 bytes).
  explicit CQXTransFileThrd(CEvent* pStopEvent = nullptr,
                            size_t nReadWindowBytes = FAILED_LIST_WINDOW_BYTES);
  virtual ~CQXTransFileThrd();
  CQXTransFileThrd(const CQXTransFileThrd&) = delete;
  CQXTransFileThrd& operator=(const CQXTransFileThrd&) = delete;

  virtual bool InitInstance();
  // One pass at once, then one every ProcessInterval, until the stop event is set.
  virtual int Run();
  virtual int ExitInstance();

  // g_FailedList's, with this thread's stop event and read window (upload/failed_list.h).
  bool FailedListExists();
  bool GetFailedFileList(CLogList& list);
  static bool SetLogStruct(const char16_t* pszLine, __LOG__STRUCT__& entry);
  // Keeps the first entry of each local file and drops the later ones, so that a pass attempts
  // a file once however often it arrives (from the scan, the failed-file list, a left-over).
  static void DropRepeatedFiles(CLogList& list);
  // Hands the entries of list to new send-file threads, oldest first, while fewer than
  // MAX_SENDFILE_THREADS run; those not handed out stay in the list in their order.
  bool DispatchFiles(CLogList& list);

  CEvent& StopEvent() { return *m_pStopEvent; }

  // Touched only by the thread that runs Run.
  CLogList m_FileLogList;

 private:
  // Hands the entry at pos to a new send-file thread; on success pos moves on and the entry
  // leaves the list.
  bool StartSendFileThread(CLogList& list, CLogList::POSITION& pos);
  bool Stopping();

  CEvent m_OwnStopEvent;
  CEvent* m_pStopEvent;
  size_t m_nReadWindowBytes;
};

}  // namespace velm
