// The fault-injecting platform: each call goes through the rule table, then to the real platform.
#include "tests/support/fault_platform.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/event.h"

namespace velm::test {

namespace {

// ERROR_GEN_FAILURE: an answer that stands for a failure without an error of its own.
constexpr WinError kErrGenFailure = 31;

// Both kinds of separator count, so a rule's path works for Windows-style and for POSIX-style
// paths.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Whether strPath is strName or ends with it after a directory separator.
bool EndsWithName(const char* pszPath, const std::string& strName) {
  // A call without a path and a rule without a name match nothing here; Enter treats an empty rule
  // path as "no path condition" before it gets this far.
  if (!pszPath || strName.empty()) return false;
  const size_t nLen = strlen(pszPath);
  if (nLen < strName.size()) return false;
  const size_t nStart = nLen - strName.size();
  if (memcmp(pszPath + nStart, strName.data(), strName.size()) != 0) return false;
  // The character before the match must be a separator, unless the name is the whole path or
  // brings its own separator. For the name "a.dat", "C:\log\a.dat" matches (the name starts at 7
  // and a backslash stands at 6), while "C:\log\xa.dat" does not. The comparison is by bytes, so
  // case matters, and a separator within the name must be the same one as in the path.
  return nStart == 0 || IsSeparator(pszPath[nStart - 1]) || IsSeparator(strName.front());
}

// What the hooks after a call see of the value it returned: the thread CreateThread made.
template <class T>
void NoteValue(CallSite& /*site*/, const T& /*value*/) {}
// Overload resolution prefers this plain function to the template for a thread result, so
// ResultCall can call NoteValue for whatever type it returns. The pointer is borrowed: the
// unique_ptr in the result keeps the ownership and later hands it to the caller.
void NoteValue(CallSite& site, const std::unique_ptr<Thread>& pThread) {
  site.pThread = pThread.get();
}

// A failure carries an error: a rule that fails with kErrSuccess would pass for a success.
void RequireError(WinError dwErr) {
  if (dwErr == kErrSuccess) throw std::invalid_argument("a rule fails with an error, not 0");
}

}  // namespace

// The table is indexed by the enumerator, so its order must be that of Call. The strings are
// static; Enter uses them as the text of the exception a Throw rule raises.
const char* CallName(Call call) {
  static const char* const kNames[] = {
      "Now",           "ExecutablePath",    "OpenFile",          "OpenTraceFile",
      "GetFileStatus", "SetFileAttributesNormal", "DeleteFile",  "MoveFile",
      "DeleteFileAtRestart", "GetFreeSpace", "FindFiles",        "TakeFileLock",
      "GetPrivateProfileString", "RegOpenKey", "RegQueryValue",  "RegSetValue",
      "RegSetValueLazily", "RegCloseKey",    "LoadSecret",        "CreateThread",
      "WaitTaskThreads", "WaitEvent",  "Pause", "PreloadInternetClient", "LoadInternetClient",
      "OpenInternetSession", "File::SeekToEnd", "File::Seek",    "File::Write",
      "File::Read",    "File::Size",        "File::Truncate",    "File::Close",
      "TraceFile::Write", "TraceFile::Close", "Thread::SetPriority", "Thread::Resume",
      "InternetSession::FtpConnect", "FtpConnection::PutFile", "FtpConnection::Rename",
      "FtpConnection::GetRemoteFileSize", "FtpConnection::DeleteRemoteFile",
  };
  // This compares just the number of names with the last enumerator. A Call added at the end must
  // be named here instead of FtpDeleteRemoteFile, and two names in swapped places still compile.
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<size_t>(Call::FtpDeleteRemoteFile) + 1);
  return kNames[static_cast<size_t>(call)];
}

// The suffix is compared with the site's pszPath, which holds whatever names the object of the
// call: a file path, a registry value name, a remote file name or the source of a move. The second
// path of a move or rename can be tested through Where.
Rule& Rule::Path(std::string strSuffix) {
  m_strPath = std::move(strSuffix);
  return *this;
}
// The predicate runs in Enter while the platform's mutex is held. It must not call back into
// anything that takes that mutex, such as Add, TraceEntries or a file call that checks for links,
// or the thread would deadlock.
Rule& Rule::Where(std::function<bool(const CallSite&)> match) {
  m_match = std::move(match);
  return *this;
}
// Matches are counted from 1. Nth(3) sets the window to start at 3 and last 1, so the third match
// is taken and the fourth is past the end. It replaces a number given earlier with Times.
Rule& Rule::Nth(int n) {
  m_nFrom = n;
  m_nTimes = 1;
  return *this;
}
// Moves just the start of the window and keeps its length: From(2).Times(3) takes the matches 2, 3
// and 4.
Rule& Rule::From(int n) {
  m_nFrom = n;
  return *this;
}
// A negative number means no upper end. The number counts from the start of the window, not from
// the first match.
Rule& Rule::Times(int n) {
  m_nTimes = n;
  return *this;
}
// The real call is not made, so nothing it would have done has happened. A later action call on
// the same rule replaces this one, as a rule holds a single action.
Rule& Rule::Fail(WinError dwErr) {
  RequireError(dwErr);
  m_action = Action::Fail;
  m_dwErr = dwErr;
  return *this;
}
// The real call is made first and its result is then replaced by the error, which shows how the
// caller copes when the work was done but reported as failed.
Rule& Rule::FailAfter(WinError dwErr) {
  RequireError(dwErr);
  m_action = Action::FailAfter;
  m_dwErr = dwErr;
  return *this;
}
// What "halfway" does is supplied by the call itself: a file write puts down the first half of its
// bytes. A call routed through the shorter StatusCall has an empty halfway step and so just fails.
Rule& Rule::FailHalfway(WinError dwErr) {
  RequireError(dwErr);
  m_action = Action::FailHalfway;
  m_dwErr = dwErr;
  return *this;
}
// The real call is skipped and reported as done. The value becomes the answer where the call
// returns a number or a file size, and calls that return a bare status ignore it. Calls that
// return an object still make the real one, see ObjectCall.
Rule& Rule::Succeed(uint64_t nValue) {
  m_action = Action::Succeed;
  m_nValue = nValue;
  return *this;
}
// Enter throws before the real call is made, but after the Before hooks have run; the After hooks
// of that call are not reached.
Rule& Rule::Throw() {
  m_action = Action::Throw;
  return *this;
}
// The hook runs before the action and without the mutex, so it may use the platform or block in a
// Gate. The outcome fields of the site are not filled in yet.
Rule& Rule::Before(Hook hook) {
  m_before = std::move(hook);
  return *this;
}
// The hook runs once the outcome is known, with bOk and the other result fields set where the call
// provides them, and again without the mutex held.
Rule& Rule::After(Hook hook) {
  m_after = std::move(hook);
  return *this;
}

// A File whose calls go through the rules.
class FaultPlatform::FaultFile final : public File {
 public:
  // The path is copied because hooks and rules need it for as long as the file is open, and it
  // must not be null. The platform is held by reference and has to outlive the file.
  FaultFile(FaultPlatform& owner, std::unique_ptr<File> pInner, const char* pszPath,
            FileAccess access, FileShare share)
      : m_owner(owner), m_pInner(std::move(pInner)), m_strPath(pszPath), m_access(access),
        m_share(share) {}
  Status SeekToEnd() override {
    return m_owner.StatusCall(Site(Call::FileSeekToEnd), [&] { return m_pInner->SeekToEnd(); });
  }
  Status Seek(uint64_t nPos) override {
    return m_owner.StatusCall(Site(Call::FileSeek), [&] { return m_pInner->Seek(nPos); });
  }
  Status Write(const void* pData, size_t n) override {
    CallSite site = Site(Call::FileWrite);
    site.pData = pData;
    site.nBytes = n;
    // FailHalfway leaves a torn write behind: of 9 bytes, 9 / 2 = 4 reach the file. The result of
    // that partial write is dropped, since the rule's error is reported in any case.
    return m_owner.StatusCall(site, [&] { return m_pInner->Write(pData, n); },
                              [&] { static_cast<void>(m_pInner->Write(pData, n / 2)); });
  }
  Result<size_t> Read(void* pData, size_t n) override {
    CallSite site = Site(Call::FileRead);
    site.nBytes = n;
    // A Succeed rule returns its value as the number of bytes read and leaves the buffer
    // untouched, so a value of 0 plays the end of the file.
    return m_owner.ResultCall<size_t>(site, [&] { return m_pInner->Read(pData, n); },
                                      [](uint64_t nValue) { return static_cast<size_t>(nValue); });
  }
  Result<uint64_t> Size() override {
    return m_owner.ResultCall<uint64_t>(Site(Call::FileSize), [&] { return m_pInner->Size(); },
                                        [](uint64_t nValue) { return nValue; });
  }
  Status Truncate(uint64_t nSize) override {
    return m_owner.StatusCall(Site(Call::FileTruncate), [&] { return m_pInner->Truncate(nSize); });
  }
  Status Close() override {
    return m_owner.StatusCall(Site(Call::FileClose), [&] { return m_pInner->Close(); });
  }

 private:
  CallSite Site(Call call) const {
    CallSite site{call};
    // The pointer refers to this object's own string and is good for the length of the call; a
    // hook that wants the path later has to copy it.
    site.pszPath = m_strPath.c_str();
    site.access = m_access;
    site.share = m_share;
    return site;
  }

  FaultPlatform& m_owner;
  std::unique_ptr<File> m_pInner;
  std::string m_strPath;
  FileAccess m_access;
  FileShare m_share;
};

// A trace file whose calls go through the rules; it keeps the entry written through it.
class FaultPlatform::FaultTraceFile final : public TraceFile {
 public:
  FaultTraceFile(FaultPlatform& owner, std::unique_ptr<TraceFile> pInner, const char* pszPath)
      : m_owner(owner), m_pInner(std::move(pInner)), m_strPath(pszPath ? pszPath : "") {}
  // An entry is kept even when its writer drops the file without closing it.
  ~FaultTraceFile() override { Keep(); }
  Status Write(const char* pText, size_t n) override {
    // The text is collected before the rules are asked, so the entry shows what the code tried to
    // write, even when a rule fails the write.
    m_strEntry.append(pText, n);
    CallSite site{Call::TraceWrite};
    site.pszPath = m_strPath.c_str();
    site.pData = pText;
    site.nBytes = n;
    return m_owner.StatusCall(site, [&] { return m_pInner->Write(pText, n); });
  }
  Status Close() override {
    // The entry is kept first, so a rule that fails or throws in the close does not lose it.
    Keep();
    CallSite site{Call::TraceClose};
    site.pszPath = m_strPath.c_str();
    return m_owner.StatusCall(site, [&] { return m_pInner->Close(); });
  }

 private:
  void Keep() {
    // Close and the destructor both come here; the flag makes sure that one file gives one entry.
    // A file without text gives none, and text written after the close is not added to the kept
    // entry.
    if (m_bKept || m_strEntry.empty()) return;
    m_bKept = true;
    {
      // The lock ends with this block, before onTrace is called. The mutex is not recursive, so a
      // callback that calls TraceEntries would otherwise deadlock.
      std::lock_guard<std::mutex> guard(m_owner.m_mutex);
      m_owner.m_traceEntries.push_back(m_strEntry);
    }
    if (m_owner.onTrace) m_owner.onTrace(m_strEntry);
  }

  FaultPlatform& m_owner;
  std::unique_ptr<TraceFile> m_pInner;
  std::string m_strPath;
  std::string m_strEntry;
  bool m_bKept = false;
};

// Wraps the thread so that rules can pick by its kind. Priority and resume go through the rules,
// while the id and the stop wait are passed straight to the inner thread.
class FaultPlatform::FaultThread final : public Thread {
 public:
  FaultThread(FaultPlatform& owner, std::unique_ptr<Thread> pInner, ThreadKind kind)
      : m_owner(owner), m_pInner(std::move(pInner)), m_kind(kind) {}
  Status SetPriority(int nPriority) override {
    CallSite site{Call::ThreadSetPriority};
    site.kind = m_kind;
    return m_owner.StatusCall(site, [&] { return m_pInner->SetPriority(nPriority); });
  }
  Result<uint32_t> Resume() override {
    CallSite site{Call::ThreadResume};
    site.kind = m_kind;
    // A Succeed or Fail rule keeps the real resume from happening, so a thread created suspended
    // stays suspended even though Succeed reports a count.
    return m_owner.ResultCall<uint32_t>(
        site, [&] { return m_pInner->Resume(); },
        [](uint64_t nCount) { return static_cast<uint32_t>(nCount); });
  }
  uint32_t Id() override { return m_pInner->Id(); }
  bool StopWait(uint32_t dwMs) override { return m_pInner->StopWait(dwMs); }

 private:
  FaultPlatform& m_owner;
  std::unique_ptr<Thread> m_pInner;
  ThreadKind m_kind;
};

// Passes the transfer commands through the rules, with the local path or the remote name as the
// site's path. StoreBegun, LastReply and Close go straight to the inner connection, so after a
// command that a rule failed they still tell what the real connection last did.
class FaultPlatform::FaultConnection final : public FtpConnection {
 public:
  FaultConnection(FaultPlatform& owner, std::unique_ptr<FtpConnection> pInner)
      : m_owner(owner), m_pInner(std::move(pInner)) {}
  Status PutFile(const char* pszLocalPath, const char* pszRemoteName) override {
    CallSite site{Call::FtpPutFile};
    site.pszPath = pszLocalPath;
    site.pszPath2 = pszRemoteName;
    return m_owner.StatusCall(site, [&] { return m_pInner->PutFile(pszLocalPath, pszRemoteName); });
  }
  bool StoreBegun() override { return m_pInner->StoreBegun(); }
  Status Rename(const char* pszFrom, const char* pszTo) override {
    CallSite site{Call::FtpRename};
    site.pszPath = pszFrom;
    site.pszPath2 = pszTo;
    return m_owner.StatusCall(site, [&] { return m_pInner->Rename(pszFrom, pszTo); });
  }
  RemoteFileState GetRemoteFileSize(const char* pszName, uint64_t* pSize) override {
    CallSite site{Call::FtpGetRemoteFileSize};
    site.pszPath = pszName;
    // An answer: Unknown counts as the call's failure for the rules and hooks, and a rule that
    // fails the call makes the answer Unknown.
    RemoteFileState state = RemoteFileState::Unknown;
    // The lambda turns the three-way answer into a status and keeps the answer itself in state.
    // When a rule keeps the lambda from running, state is still Unknown.
    const Status asked = m_owner.StatusCall(site, [&] {
      state = m_pInner->GetRemoteFileSize(pszName, pSize);
      return state != RemoteFileState::Unknown ? Status() : Status(kErrGenFailure);
    });
    return asked.Ok() ? state : RemoteFileState::Unknown;
  }
  Status DeleteRemoteFile(const char* pszName) override {
    CallSite site{Call::FtpDeleteRemoteFile};
    site.pszPath = pszName;
    return m_owner.StatusCall(site, [&] { return m_pInner->DeleteRemoteFile(pszName); });
  }
  std::string LastReply() override { return m_pInner->LastReply(); }
  void Close() override { m_pInner->Close(); }

 private:
  FaultPlatform& m_owner;
  std::unique_ptr<FtpConnection> m_pInner;
};

// Exists so that each connection opened through it comes back wrapped; without it the commands of
// the connection would bypass the rules.
class FaultPlatform::FaultSession final : public InternetSession {
 public:
  FaultSession(FaultPlatform& owner, std::unique_ptr<InternetSession> pInner)
      : m_owner(owner), m_pInner(std::move(pInner)) {}
  Result<std::unique_ptr<FtpConnection>> FtpConnect(const FtpSettings& settings) override {
    using Connection = std::unique_ptr<FtpConnection>;
    Result<Connection> connected = m_owner.ObjectCall<Connection>(
        CallSite{Call::FtpConnect}, [&] { return m_pInner->FtpConnect(settings); });
    // A failed result carries no connection to wrap. Otherwise the real connection moves into its
    // wrapper, which owns it from then on.
    if (connected.Failed()) return connected;
    return Connection(std::make_unique<FaultConnection>(m_owner, connected.Take()));
  }

 private:
  FaultPlatform& m_owner;
  std::unique_ptr<InternetSession> m_pInner;
};

FaultPlatform::FaultPlatform(Platform& target) : PlatformWrapper(target) {}

// The per-call counter goes up under the mutex and before the rule is stored, so an Enter that
// sees it waits for the lock and then finds the rule. The returned reference, like the pointers
// Enter keeps after unlocking, points into m_rules, so that container must not move its elements
// when it grows.
RuleCount& FaultPlatform::Add(Rule rule) {
  std::lock_guard<std::mutex> guard(m_mutex);
  ++m_rulesFor[static_cast<size_t>(rule.m_call)];
  m_rules.emplace_back(std::move(rule));
  return m_rules.back().count;
}

// Counts the call, picks what the rules do to it and runs the Before hooks. Rules are tried in the
// order they were added: the first one with an action in its window decides, and rules that have
// just hooks all take part. Each caller then carries out the decision and passes it to Leave.
FaultPlatform::Decision FaultPlatform::Enter(const CallSite& site) {
  ++m_calls[static_cast<size_t>(site.call)];
  Decision decision;
  // A call without any rule leaves here and does not touch the mutex, so threads are not
  // serialised by calls nobody is interested in.
  if (m_rulesFor[static_cast<size_t>(site.call)].load() == 0) return decision;
  std::vector<const ActiveRule*> befores;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (ActiveRule& active : m_rules) {
      const Rule& rule = active.rule;
      if (!active.count.m_bActive || rule.m_call != site.call) continue;
      if (!rule.m_strPath.empty() && !EndsWithName(site.pszPath, rule.m_strPath)) continue;
      if (rule.m_match && !rule.m_match(site)) continue;
      // Counted before the window is tested, so that matches outside it move the rule on. With
      // Nth(2), the first match gives n = 1 and is skipped, the second applies, and the third is
      // no longer below 2 + 1.
      const int n = ++active.count.m_nMatched;
      if (n < rule.m_nFrom || (rule.m_nTimes >= 0 && n >= rule.m_nFrom + rule.m_nTimes)) continue;
      if (rule.m_action != Rule::Action::None) {
        // Another rule already acts on this call. This one has used up the match but is not
        // counted as applied, and its hooks do not run: an Nth(1) rule added second loses its turn
        // this way.
        if (decision.pAction) continue;
        decision.pAction = &active;
      }
      ++active.count.m_nApplied;
      if (rule.m_before) befores.push_back(&active);
      if (rule.m_after) decision.afters.push_back(&active);
    }
  }
  // The lock is released by now. A hook may block for a long time or call the platform itself
  // while other threads go on.
  for (const ActiveRule* pActive : befores) pActive->rule.m_before(site);
  if (ActionOf(decision) == Rule::Action::Throw) throw std::runtime_error(CallName(site.call));
  return decision;
}

// Runs the After hooks in the order of the rules. It works from the list made in Enter, so a rule
// added in between does not join a call already under way.
void FaultPlatform::Leave(const Decision& decision, CallSite& site) {
  for (const ActiveRule* pActive : decision.afters) pActive->rule.m_after(site);
}

// For calls that have no meaningful half-done state; the empty step makes FailHalfway the same as
// Fail.
template <class F>
Status FaultPlatform::StatusCall(CallSite site, F&& call) {
  return StatusCall(site, std::forward<F>(call), [] {});
}

// The site is taken by value, so the outcome can be written into it for the After hooks while the
// caller's copy stays as it was.
template <class F, class H>
Status FaultPlatform::StatusCall(CallSite site, F&& call, H&& halfway) {
  const Decision decision = Enter(site);
  Status status;
  switch (ActionOf(decision)) {
    case Rule::Action::Fail:
      status = Status(ErrorOf(decision));
      break;
    case Rule::Action::FailHalfway:
      halfway();
      status = Status(ErrorOf(decision));
      break;
    case Rule::Action::Succeed:
      break;
    // Reached without an action and with FailAfter: both make the real call, and FailAfter then
    // overwrites its status, whether it was a success or another error.
    default:
      status = call();
      if (ActionOf(decision) == Rule::Action::FailAfter) status = Status(ErrorOf(decision));
      break;
  }
  site.bOk = status.Ok();
  site.dwErr = status.Error();
  Leave(decision, site);
  return status;
}

// The counterpart of StatusCall for calls that return a value. The succeed function turns the
// rule's 64-bit number into that value.
template <class T, class F, class S>
Result<T> FaultPlatform::ResultCall(CallSite site, F&& call, S&& succeed) {
  const Decision decision = Enter(site);
  Result<T> result{Status()};
  switch (ActionOf(decision)) {
    case Rule::Action::Fail:
      result = Result<T>(Status(ErrorOf(decision)));
      break;
    case Rule::Action::Succeed:
      result = Result<T>(succeed(decision.pAction->rule.m_nValue));
      break;
    default:
      result = call();
      if (ActionOf(decision) == Rule::Action::FailAfter) {
        // A count or a size keeps what the call did (a read that failed after some bytes); an
        // object the call handed out is dropped, as a failed call hands out none.
        if constexpr (std::is_arithmetic_v<T>) {
          result = Result<T>(result.Take(), Status(ErrorOf(decision)));
        } else {
          result = Result<T>(Status(ErrorOf(decision)));
        }
      }
      break;
  }
  site.bOk = result.Ok();
  site.dwErr = result.Error();
  // Must come before Leave, so that the After hooks of CreateThread can see the thread.
  NoteValue(site, result.Value());
  Leave(decision, site);
  return result;
}

// An object cannot be built from a rule's number, so Succeed makes the real one and ignores the
// value. Since make is called in one branch of ResultCall or the other, a call yields at most one
// object.
template <class T, class F>
Result<T> FaultPlatform::ObjectCall(CallSite site, F&& make) {
  return ResultCall<T>(site, make, [&](uint64_t) { return make(); });
}

// The clock stands still at this time until it is set again; it does not run on from there.
void FaultPlatform::SetClock(const LocalTime& now) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_now = now;
}

// An id of 0 stands for "not fixed" and lets the target's own id through, so either one can be
// fixed alone.
void FaultPlatform::FixIds(uint32_t dwThreadId, uint32_t dwProcessId) {
  m_dwThreadId = dwThreadId;
  m_dwProcessId = dwProcessId;
}

// Nothing changes on disk. The name is matched like a rule's path, so "a.dat" marks that name in
// each directory.
void FaultPlatform::MarkLink(const std::string& strName) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_linkNames.push_back(strName);
}

bool FaultPlatform::IsLink(const char* pszPath) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const std::string& strName : m_linkNames) {
    if (EndsWithName(pszPath, strName)) return true;
  }
  return false;
}

// Returns a copy, so the caller can go through it while other threads add entries.
std::vector<std::string> FaultPlatform::TraceEntries() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_traceEntries;
}

// A trace file still open at this moment adds its whole entry later, including text written before
// the clearing.
void FaultPlatform::ClearTraceEntries() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_traceEntries.clear();
}

// The decision is not used further: a rule can count this call, run a Before hook or throw, but
// the time itself is changed through SetClock.
LocalTime FaultPlatform::Now() {
  Enter(CallSite{Call::Now});
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_now) return *m_now;
  }
  return m_target.Now();
}

uint32_t FaultPlatform::ProcessId() {
  return m_dwProcessId != 0 ? m_dwProcessId : m_target.ProcessId();
}

uint32_t FaultPlatform::ThreadId() { return m_dwThreadId != 0 ? m_dwThreadId : m_target.ThreadId(); }

std::string FaultPlatform::ExecutablePath() {
  Enter(CallSite{Call::ExecutablePath});
  return executablePath ? executablePath() : m_target.ExecutablePath();
}

Result<std::unique_ptr<File>> FaultPlatform::OpenFile(const char* pszPath, FileAccess access,
                                                      FileShare share,
                                                      FileDisposition disposition) {
  CallSite site{Call::OpenFile};
  site.pszPath = pszPath;
  site.access = access;
  site.share = share;
  const auto open = [&]() -> Result<std::unique_ptr<File>> {
    // Tested inside the real call, so a Fail rule takes effect first and a marked link gives its
    // error just when the open would really happen.
    if (IsLink(pszPath)) return Status(kErrStoppedOnSymlink);
    return openFile ? openFile(pszPath, access, share, disposition)
                    : m_target.OpenFile(pszPath, access, share, disposition);
  };
  Result<std::unique_ptr<File>> opened = ObjectCall<std::unique_ptr<File>>(site, open);
  // Files from the openFile replacement are handed out as they are. The rules for File calls apply
  // to the target's files, which are wrapped below.
  if (opened.Failed() || openFile) return opened;
  return std::unique_ptr<File>(
      std::make_unique<FaultFile>(*this, opened.Take(), pszPath, access, share));
}

Result<std::unique_ptr<TraceFile>> FaultPlatform::OpenTraceFile(const char* pszPath) {
  CallSite site{Call::OpenTraceFile};
  site.pszPath = pszPath ? pszPath : "";
  Result<std::unique_ptr<TraceFile>> opened = ObjectCall<std::unique_ptr<TraceFile>>(
      site, [&] { return m_target.OpenTraceFile(pszPath); });
  if (opened.Failed()) return opened;
  return std::unique_ptr<TraceFile>(
      std::make_unique<FaultTraceFile>(*this, opened.Take(), pszPath));
}

// Written out instead of using StatusCall because a Succeed rule has to fill the outputs:
// Succeed(5000) reports a plain file of 5000 bytes, whether or not it exists. Both output pointers
// may be null.
Status FaultPlatform::GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) {
  CallSite site{Call::GetFileStatus};
  site.pszPath = pszPath;
  const Decision decision = Enter(site);
  Status status;
  // A marked link is reported as existing, with size 0, and this is tested before Fail. The calls
  // that open, change, delete or move it are the ones that refuse it.
  if (ActionOf(decision) == Rule::Action::Succeed || IsLink(pszPath)) {
    if (pSize) *pSize = ActionOf(decision) == Rule::Action::Succeed ? decision.pAction->rule.m_nValue : 0;
    if (pDirectory) *pDirectory = false;
  } else if (ActionOf(decision) == Rule::Action::Fail) {
    status = Status(ErrorOf(decision));
  } else {
    status = m_target.GetFileStatus(pszPath, pSize, pDirectory);
  }
  site.bOk = status.Ok();
  site.dwErr = status.Error();
  Leave(decision, site);
  return status;
}

Status FaultPlatform::SetFileAttributesNormal(const char* pszPath) {
  CallSite site{Call::SetFileAttributesNormal};
  site.pszPath = pszPath;
  return StatusCall(site, [&] {
    if (IsLink(pszPath)) return Status(kErrStoppedOnSymlink);
    return m_target.SetFileAttributesNormal(pszPath);
  });
}

Status FaultPlatform::DeleteFile(const char* pszPath) {
  CallSite site{Call::DeleteFile};
  site.pszPath = pszPath;
  return StatusCall(site, [&] {
    if (IsLink(pszPath)) return Status(kErrStoppedOnSymlink);
    return m_target.DeleteFile(pszPath);
  });
}

Status FaultPlatform::MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) {
  CallSite site{Call::MoveFile};
  site.pszPath = pszFrom;
  site.pszPath2 = pszTo;
  return StatusCall(site, [&] {
    // Just the source is tested; a destination marked as a link is left to the target.
    if (IsLink(pszFrom)) return Status(kErrStoppedOnSymlink);
    return m_target.MoveFile(pszFrom, pszTo, bReplace);
  });
}

Status FaultPlatform::DeleteFileAtRestart(const char* pszPath) {
  CallSite site{Call::DeleteFileAtRestart};
  site.pszPath = pszPath;
  return StatusCall(site, [&] { return m_target.DeleteFileAtRestart(pszPath); });
}

Result<uint64_t> FaultPlatform::GetFreeSpace(const char* pszDirectory) {
  CallSite site{Call::GetFreeSpace};
  site.pszPath = pszDirectory;
  return ResultCall<uint64_t>(site, [&] { return m_target.GetFreeSpace(pszDirectory); },
                              [](uint64_t nValue) { return nValue; });
}

Status FaultPlatform::FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) {
  CallSite site{Call::FindFiles};
  site.pszPath = pszPattern;
  const Status found = StatusCall(site, [&] { return m_target.FindFiles(pszPattern, pEntries); });
  // The entries carry bare names, so the directory part of the pattern is put in front before the
  // link test: "C:\log\*.dat" becomes "C:\log\". A pattern without a separator leaves an empty
  // prefix.
  std::string strDir = pszPattern;
  const size_t nSep = strDir.find_last_of("\\/");
  strDir.erase(nSep == std::string::npos ? 0 : nSep + 1);
  for (FindEntry& entry : *pEntries) {
    if (IsLink((strDir + entry.strName).c_str())) entry.bLink = true;
  }
  return found;
}

Result<std::unique_ptr<FileLock>> FaultPlatform::TakeFileLock(const char* pszPath) {
  CallSite site{Call::TakeFileLock};
  site.pszPath = pszPath;
  return ObjectCall<std::unique_ptr<FileLock>>(site,
                                               [&] { return m_target.TakeFileLock(pszPath); });
}

uint32_t FaultPlatform::GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                                const char* pszDefault, char* pBuf, uint32_t nSize,
                                                const char* pszFile) {
  CallSite site{Call::GetPrivateProfileString};
  site.pszPath = pszFile;
  uint32_t nCopied = 0;
  // An answer, not a call that fails: a Fail rule leaves the buffer as it was and copies nothing.
  (void)StatusCall(site, [&] {
    nCopied =
        m_target.GetPrivateProfileString(pszSection, pszKey, pszDefault, pBuf, nSize, pszFile);
    // Reports success whatever was copied, so After hooks see bOk set; the count goes back through
    // nCopied.
    return Status();
  });
  return nCopied;
}

Status FaultPlatform::RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) {
  CallSite site{Call::RegOpenKey};
  // The subkey serves as the path, so a rule can name just the last part of the key.
  site.pszPath = pszSubKey;
  return StatusCall(site, [&] { return m_target.RegOpenKey(root, pszSubKey, pKey); });
}

Status FaultPlatform::RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                                    uint32_t* pSize) {
  CallSite site{Call::RegQueryValue};
  // A null name becomes an empty string, which no rule with a path matches; Where can still pick
  // it out.
  site.pszPath = pszName ? pszName : "";
  return StatusCall(site,
                    [&] { return m_target.RegQueryValue(key, pszName, pType, pData, pSize); });
}

Status FaultPlatform::RegSetValue(RegKey key, const char* pszName, uint32_t dwType,
                                  const void* pData, uint32_t nSize) {
  CallSite site{Call::RegSetValue};
  site.pszPath = pszName ? pszName : "";
  return StatusCall(site, [&] { return m_target.RegSetValue(key, pszName, dwType, pData, nSize); });
}

Status FaultPlatform::RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType,
                                        const void* pData, uint32_t nSize) {
  CallSite site{Call::RegSetValueLazily};
  site.pszPath = pszName ? pszName : "";
  return StatusCall(site,
                    [&] { return m_target.RegSetValueLazily(key, pszName, dwType, pData, nSize); });
}

// Has no status to return, but still passes through StatusCall for rules and hooks. A Fail rule
// means that the real key stays open.
void FaultPlatform::RegCloseKey(RegKey key) {
  static_cast<void>(StatusCall(CallSite{Call::RegCloseKey}, [&] {
    m_target.RegCloseKey(key);
    return Status();
  }));
}

Status FaultPlatform::LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) {
  CallSite site{Call::LoadSecret};
  site.pszPath = pszName;
  return StatusCall(site, [&] { return m_target.LoadSecret(pszSubKey, pszName, pSecret); });
}

Result<std::unique_ptr<Thread>> FaultPlatform::CreateThread(ThreadKind kind, ThreadBody body,
                                                            void* pParam, bool bSuspended) {
  CallSite site{Call::CreateThread};
  site.kind = kind;
  const auto create = [&]() -> Result<std::unique_ptr<Thread>> {
    Result<std::unique_ptr<Thread>> created =
        createThread ? createThread(kind, body, pParam, bSuspended)
                     : m_target.CreateThread(kind, body, pParam, bSuspended);
    if (created.Failed()) return created.GetStatus();
    // Wrapped inside the creating function, unlike files, so that the pointer NoteValue gives the
    // hooks is the wrapper the caller will own. Threads from the createThread replacement are
    // wrapped as well.
    return std::unique_ptr<Thread>(std::make_unique<FaultThread>(*this, created.Take(), kind));
  };
  return ObjectCall<std::unique_ptr<Thread>>(site, create);
}

bool FaultPlatform::WaitTaskThreads(uint32_t dwMs) {
  CallSite site{Call::WaitTaskThreads};
  site.dwMs = dwMs;
  // An answer: a bound that passed counts as the call's failure (kErrTimeout) for the rules and
  // hooks, and a rule that fails the call answers that threads still run.
  const Status waited = StatusCall(
      site, [&] { return m_target.WaitTaskThreads(dwMs) ? Status() : Status(kErrTimeout); });
  return waited.Ok();
}

bool FaultPlatform::WaitEvent(CEvent& event, uint32_t dwMs) {
  CallSite site{Call::WaitEvent};
  site.pEvent = &event;
  site.dwMs = dwMs;
  const Decision decision = Enter(site);
  // Succeed answers at once with the event's present state, so a test need not sit out the
  // timeout; an event that is not set still gives false.
  site.bOk = ActionOf(decision) == Rule::Action::Succeed ? event.IsSet()
                                                         : m_target.WaitEvent(event, dwMs);
  Leave(decision, site);
  return site.bOk;
}

uint32_t FaultPlatform::Pause(uint32_t dwMicroseconds) {
  CallSite site{Call::Pause};
  site.dwMicroseconds = dwMicroseconds;
  const Decision decision = Enter(site);
  // With Succeed no time passes, but the full duration is reported, so code that adds up its
  // pauses reaches its limit without delay.
  const uint32_t dwPaused =
      ActionOf(decision) == Rule::Action::Succeed ? dwMicroseconds : m_target.Pause(dwMicroseconds);
  site.bOk = true;
  Leave(decision, site);
  return dwPaused;
}

Status FaultPlatform::PreloadInternetClient(std::string* pstrCause) {
  CallSite site{Call::PreloadInternetClient};
  // The site carries the output pointer so that a hook can supply the cause text when a rule keeps
  // the real call from writing one.
  site.pstrCause = pstrCause;
  return StatusCall(site, [&] { return m_target.PreloadInternetClient(pstrCause); });
}

Status FaultPlatform::LoadInternetClient(std::string* pstrCause) {
  CallSite site{Call::LoadInternetClient};
  site.pstrCause = pstrCause;
  return StatusCall(site, [&] { return m_target.LoadInternetClient(pstrCause); });
}

Result<std::unique_ptr<InternetSession>> FaultPlatform::OpenInternetSession() {
  using Session = std::unique_ptr<InternetSession>;
  Result<Session> opened = ObjectCall<Session>(CallSite{Call::OpenInternetSession},
                                               [&] { return m_target.OpenInternetSession(); });
  if (opened.Failed()) return opened;
  // The wrapping continues from here: the session wraps its connections, and through them each
  // transfer command reaches the rules.
  return Session(std::make_unique<FaultSession>(*this, opened.Take()));
}

// Holds the calling thread until Open. Used as a hook it stops a call at a known point, which
// works because hooks run without the platform's mutex. Once the gate is open, later callers go
// straight through.
void Gate::Pass() {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_nWaiting;
  // Announces the new count before sleeping, so a thread that waits on the same condition for an
  // arrival can go on. The predicate below makes the wake-up harmless to those already held.
  m_changed.notify_all();
  m_changed.wait(lock, [&] { return m_bOpen; });
  --m_nWaiting;
}

void Gate::Open() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_bOpen = true;
  m_changed.notify_all();
}

// Threads take themselves off the count as they leave, so it can still be above 0 for a moment
// after Open.
int Gate::Waiting() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_nWaiting;
}

}  // namespace velm::test
