// The one fault-injecting platform of the tests: the real platform with a table of rules, each
// naming a call of the seam (those of the objects it hands out included), which of its
// occurrences it applies to, and what happens there: an error instead of the call, the call made
// and its result turned into a failure, an answer instead of the call, or a hook run before or
// after it (where a test counts, looks or holds the calling thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_wrapper.h"

namespace velm::test {

// Every call a rule can name.
enum class Call {
  // Platform.
  Now,
  ExecutablePath,
  OpenFile,
  OpenTraceFile,
  GetFileStatus,
  SetFileAttributesNormal,
  DeleteFile,
  MoveFile,
  DeleteFileAtRestart,
  GetFreeSpace,
  FindFiles,
  TakeFileLock,
  GetPrivateProfileString,
  RegOpenKey,
  RegQueryValue,
  RegSetValue,
  RegSetValueLazily,
  RegCloseKey,
  LoadSecret,
  CreateThread,
  WaitTaskThreads,
  WaitEvent,
  Pause,
  PreloadInternetClient,
  LoadInternetClient,
  OpenInternetSession,
  // File.
  FileSeekToEnd,
  FileSeek,
  FileWrite,
  FileRead,
  FileSize,
  FileTruncate,
  FileClose,
  // TraceFile.
  TraceWrite,
  TraceClose,
  // Thread.
  ThreadSetPriority,
  ThreadResume,
  // InternetSession and FtpConnection.
  FtpConnect,
  FtpPutFile,
  FtpRename,
  FtpGetRemoteFileSize,
  FtpDeleteRemoteFile,
};
const char* CallName(Call call);

// One call as the rules and hooks see it. The texts are those of the call, valid during it.
struct CallSite {
  Call call;
  // The path, pattern, directory, key, value name or remote name the call is about: for the calls
  // of a File or TraceFile, the path it was opened with; for FtpPutFile, the local path.
  const char* pszPath = "";
  // The second name: MoveFile's and FtpRename's target, FtpPutFile's remote name.
  const char* pszPath2 = "";
  FileAccess access = FileAccess::Read;  // OpenFile and the File's calls
  FileShare share = FileShare::None;     // OpenFile and the File's calls
  ThreadKind kind = ThreadKind::Worker;  // CreateThread
  CEvent* pEvent = nullptr;              // WaitEvent
  uint32_t dwMs = 0;                     // WaitEvent, WaitTaskThreads
  uint32_t dwMicroseconds = 0;           // Pause
  std::string* pstrCause = nullptr;      // PreloadInternetClient, LoadInternetClient
  const void* pData = nullptr;           // FileWrite, TraceWrite: the bytes
  size_t nBytes = 0;                     // FileWrite, TraceWrite, FileRead: how many
  // After the call: whether it succeeded, its error (when it failed), and for CreateThread the
  // thread.
  bool bOk = false;
  WinError dwErr = kErrSuccess;
  Thread* pThread = nullptr;
};

using Hook = std::function<void(const CallSite&)>;

// What a rule does at the occurrences it applies to. Built with the setters, then given to
// FaultPlatform::Add.
class Rule {
 public:
  explicit Rule(Call call) : m_call(call) {}

  // Which calls of m_call it looks at: the path ends with strSuffix (a whole path or a file
  // name), and/or the predicate holds. Each call it looks at is counted (Matched).
  Rule& Path(std::string strSuffix);
  Rule& Where(std::function<bool(const CallSite&)> match);
  // Which of those it applies to, counted from 1: only the n-th; from the n-th on; at most n (from
  // the first it may apply to). By default every one.
  Rule& Nth(int n);
  Rule& From(int n);
  Rule& Times(int n);

  // The call is not made; it fails with dwErr (for OpenTraceFile, the C runtime's number). dwErr
  // is never kErrSuccess (std::invalid_argument), here and in the two setters below.
  Rule& Fail(WinError dwErr);
  // The call is made; its result is turned into a failure with dwErr. A count or size it answered
  // stays (File::Read: the bytes read); an object it handed out is dropped. Not for CreateThread:
  // the thread made would run without its owner.
  Rule& FailAfter(WinError dwErr);
  // FileWrite only: the first half of the bytes is written, then the call fails with dwErr.
  Rule& FailHalfway(WinError dwErr);
  // The call is not made; it succeeds (DeleteFileAtRestart, WaitEvent: at once, answering whether
  // the event is set; Pause: at once, as if its time had passed), with nValue where it answers a
  // figure (GetFreeSpace, GetFileStatus, File::Size: the size; File::Read: the bytes read, the
  // buffer left as it is; Thread::Resume: the suspend count). A call that hands out an object (OpenFile,
  // OpenTraceFile, TakeFileLock, CreateThread, OpenInternetSession, FtpConnect) is made all the
  // same, and may fail.
  Rule& Succeed(uint64_t nValue = 0);
  // The call is not made; it throws std::runtime_error.
  Rule& Throw();
  // Run on the calling thread before the call (or the fault) and after it; a hook may block to
  // hold the thread there.
  Rule& Before(Hook hook);
  Rule& After(Hook hook);

 private:
  friend class FaultPlatform;
  enum class Action { None, Fail, FailAfter, FailHalfway, Succeed, Throw };

  Call m_call;
  std::string m_strPath;
  std::function<bool(const CallSite&)> m_match;
  int m_nFrom = 1;
  int m_nTimes = -1;
  Action m_action = Action::None;
  WinError m_dwErr = kErrSuccess;
  uint64_t m_nValue = 0;
  Hook m_before;
  Hook m_after;
};

// How often a rule added to the platform looked at a call and applied; it can be taken out.
class RuleCount {
 public:
  int Matched() const { return m_nMatched.load(); }
  int Applied() const { return m_nApplied.load(); }
  void Remove() { m_bActive = false; }

 private:
  friend class FaultPlatform;
  std::atomic<int> m_nMatched{0};
  std::atomic<int> m_nApplied{0};
  std::atomic<bool> m_bActive{true};
};

class FaultPlatform : public PlatformWrapper {
 public:
  explicit FaultPlatform(Platform& target = NativePlatform());

  // Adds a rule; the rules apply in the order added, the first that applies with an action
  // decides the call's result, and every rule that looks at the call runs its hooks.
  RuleCount& Add(Rule rule);
  // How many calls of this kind were made through the platform (faulted ones included).
  int Calls(Call call) const { return m_calls[static_cast<size_t>(call)].load(); }

  // The clock: a fixed local time for everything (until set, the system's), and thread and
  // process ids for every caller (0: the system's).
  void SetClock(const LocalTime& now);
  void FixIds(uint32_t dwThreadId, uint32_t dwProcessId);

  // A file named strName (a file name, or a whole path), in any directory, is a link as the
  // backends report one: listed as a link, of size 0, refused with kErrStoppedOnSymlink by opens,
  // renames, deletions and attribute changes.
  void MarkLink(const std::string& strName);

  // Every trace entry, as written between the open of the trace file and its close; onTrace is
  // called on the writing thread after each (set it before the platform is installed).
  std::vector<std::string> TraceEntries() const;
  void ClearTraceEntries();
  std::function<void(const std::string&)> onTrace;

  // Calls the test answers itself, the system not called (set them before the platform is
  // installed): the executable's path, the threads made, the files opened (a file the test makes
  // answers its own calls: no rule sees them).
  std::function<std::string()> executablePath;
  std::function<Result<std::unique_ptr<Thread>>(ThreadKind, ThreadBody, void*, bool)> createThread;
  std::function<Result<std::unique_ptr<File>>(const char* pszPath, FileAccess, FileShare,
                                              FileDisposition)>
      openFile;

  LocalTime Now() override;
  uint32_t ProcessId() override;
  uint32_t ThreadId() override;
  std::string ExecutablePath() override;

  Result<std::unique_ptr<File>> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                         FileDisposition disposition) override;
  Result<std::unique_ptr<TraceFile>> OpenTraceFile(const char* pszPath) override;
  Status GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) override;
  Status SetFileAttributesNormal(const char* pszPath) override;
  Status DeleteFile(const char* pszPath) override;
  Status MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) override;
  Status DeleteFileAtRestart(const char* pszPath) override;
  Result<uint64_t> GetFreeSpace(const char* pszDirectory) override;
  Status FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) override;
  Result<std::unique_ptr<FileLock>> TakeFileLock(const char* pszPath) override;
  uint32_t GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                   const char* pszDefault, char* pBuf, uint32_t nSize,
                                   const char* pszFile) override;

  Status RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) override;
  Status RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                       uint32_t* pSize) override;
  Status RegSetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                     uint32_t nSize) override;
  Status RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                           uint32_t nSize) override;
  void RegCloseKey(RegKey key) override;
  Status LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) override;

  Result<std::unique_ptr<Thread>> CreateThread(ThreadKind kind, ThreadBody body, void* pParam,
                                               bool bSuspended) override;
  bool WaitTaskThreads(uint32_t dwMs) override;
  bool WaitEvent(CEvent& event, uint32_t dwMs) override;
  uint32_t Pause(uint32_t dwMicroseconds) override;

  Status PreloadInternetClient(std::string* pstrCause) override;
  Status LoadInternetClient(std::string* pstrCause) override;
  Result<std::unique_ptr<InternetSession>> OpenInternetSession() override;

 private:
  class FaultFile;
  class FaultTraceFile;
  class FaultThread;
  class FaultSession;
  class FaultConnection;
  struct ActiveRule {
    explicit ActiveRule(Rule r) : rule(std::move(r)) {}
    Rule rule;
    RuleCount count;
  };
  // What the rules decided for one call.
  struct Decision {
    const ActiveRule* pAction = nullptr;
    std::vector<const ActiveRule*> afters;
  };

  Decision Enter(const CallSite& site);
  // The decided action, or None when the call is to be made.
  static Rule::Action ActionOf(const Decision& decision) {
    return decision.pAction ? decision.pAction->rule.m_action : Rule::Action::None;
  }
  static WinError ErrorOf(const Decision& decision) { return decision.pAction->rule.m_dwErr; }
  void Leave(const Decision& decision, CallSite& site);
  bool IsLink(const char* pszPath) const;

  // A call that returns a Status; halfway does the part of the call that a FailHalfway rule
  // lets through.
  template <class F>
  Status StatusCall(CallSite site, F&& call);
  template <class F, class H>
  Status StatusCall(CallSite site, F&& call, H&& halfway);
  // A call that returns a Result<T>. A Succeed rule's answer is succeed(the rule's value); a
  // failure, made or turned, carries T's empty value.
  template <class T, class F, class S>
  Result<T> ResultCall(CallSite site, F&& call, S&& succeed);
  // A call that hands out an object (a file, a lock, a thread, a session, a connection): none
  // exists without the call, so a Succeed rule makes the call too.
  template <class T, class F>
  Result<T> ObjectCall(CallSite site, F&& make);

  mutable std::mutex m_mutex;
  std::deque<ActiveRule> m_rules;
  static constexpr size_t kCalls = static_cast<size_t>(Call::FtpDeleteRemoteFile) + 1;
  // How many rules name each call: a call no rule names skips the table.
  std::atomic<int> m_rulesFor[kCalls] = {};
  std::atomic<int> m_calls[kCalls] = {};
  std::optional<LocalTime> m_now;
  uint32_t m_dwThreadId = 0;
  uint32_t m_dwProcessId = 0;
  std::vector<std::string> m_linkNames;
  std::vector<std::string> m_traceEntries;
};

// A gate a hook can hold threads at until the test opens it.
class Gate {
 public:
  // Blocks until the gate is open.
  void Pass();
  void Open();
  // How many threads wait at the gate.
  int Waiting() const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  int m_nWaiting = 0;
  bool m_bOpen = false;
};

}  // namespace velm::test
