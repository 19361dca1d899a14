// CTransFileThrd: the send-file thread, which uploads one BlackBox file by FTP and then deletes
// it or records it in the failed-file list (g_FailedList).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "store/blackbox_list.h"

namespace velm {

// Send-file threads that are running; changed only by them, with atomic increments and
// decrements, and read by the processing-file thread without a lock.
extern std::atomic<int32_t> g_TransFileThrdNum;

// The service's start-up, on the thread that loads the module, before any send-file thread runs:
// lets the platform load the internet client there where it must (Platform::
// PreloadInternetClient), and traces why it cannot be loaded.
void PreloadInternetClient();

// At the module's unload, once the platform abandoned the send-file threads stuck in calls of
// the internet client: lists every file still claimed by an attempt in the failed-file list.
// Only those threads can still hold claims then, and they record nothing themselves.
void RecordFilesOfStalledUploads();

class CTransFileThrd {
 public:
  CTransFileThrd();
  virtual ~CTransFileThrd();

  virtual bool InitInstance();
  // One attempt at m_LogStruct's file; the result is the thread's exit code (1 when the file
  // was refused or could not be opened, else 0).
  virtual uint32_t Run();
  virtual int ExitInstance();

  // g_FailedList.AddFailedFile (upload/failed_list.h).
  static bool AddFailedFile(const char* pszPath);

  // The body of a send-file thread: InitInstance, Run, and the object deleted, as the thread
  // owns it. pParam is a CTransFileThrd made with new.
  static uint32_t ThreadMain(void* pParam);

  __LOG__STRUCT__ m_LogStruct;

  // Called, when set, on an attempt's thread once the attempt has recorded its file in the
  // failed-file list and given up its claim on it, before it ends: a test holds the thread there
  // to take the list over at that moment. No call of the platform falls between the two (the
  // list's write is made with the claim still held). Set it before attempts run; the module
  // never sets it.
  static inline std::function<void()> s_afterFailureRecorded;

 private:
  CTransFileThrd(const CTransFileThrd&) = delete;
  CTransFileThrd& operator=(const CTransFileThrd&) = delete;

  // The attempt's work on the server: login, store, rename. true when the file has its final
  // name on the server. Throws where the attempt ends without a failed-file entry.
  bool SendFile(const char* pszPath);
};

}  // namespace velm
