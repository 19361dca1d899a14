// FTP over WinInet: one session per attempt, a passive FTP connection, binary store and rename,
// and the size of a remote file through FtpCommand (SIZE).
//
// A store is written in small chunks (FtpOpenFile, InternetWriteFile, InternetCloseHandle), each
// step under the idle bound: a store that keeps moving is never abandoned, however long it takes,
// and a stop request is seen between two writes. Once the last chunk is written, the server still
// reads what the system holds for the data connection before it gives its final reply; that wait
// is allowed the idle bound plus that data at the slowest rate still counted as moving.
//
// WinInet's own time-outs are set from FtpSettings, but not every WinInet honours them for FTP.
// So every blocking call also runs under a watchdog thread: when the call passes its bound, or
// the module's cancel flag turns true, the watchdog closes the connection handle (how WinInet
// aborts a running call) and cancels the calling thread's blocking I/O, again and again until
// the call returns. The watchdog lives inside the connection object; its thread is one of the
// module's workers, which ends with the connection or once the module's unload has abandoned
// the connection's thread.
//
// Every call that waits for the server is an outside call (win32_backend.h): it returns into a
// stub outside the module, so that an unload can abandon a thread whose call does not return.
//
// Wine's WinInet (8.0) ignores the time-outs for FTP and cannot be interrupted at all: a closed
// handle stays alive until the running call returns, and its socket waits do not heed a
// cancelled I/O. There a call ends only by Wine's own rule: 30 s for each reply the server owes
// (a server that never greets takes 60 s: the greeting and the answer to USER), and never while
// a data transfer is blocked because the server stopped reading it. Worse, closing a connection
// there while a call runs on it closes the connection's sockets under the call, which closes
// them again when it fails: the second close ends whatever handle of the process has taken the
// number meanwhile (a thread's, a lock's event), and the process hangs or fails later, far from
// here. So under Wine the watchdog only marks the connection as lost, and the calling thread
// closes it once its call has returned.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/lock.h"
#include "platform/platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"
#include "platform/win32/win32_libraries.h"

namespace velm::win32 {

namespace {

// The agent name given to InternetOpen: the application's name.
constexpr const char* kAgentName = "VELMLog";
constexpr DWORD_PTR kContext = 1;
std::atomic<const FtpHooksForTest*> g_pHooks{nullptr};

// How often the watchdog looks at the clock and the cancel flag.
constexpr DWORD kWatchPollMs = 100;
// Bytes per write of a store: a write returns as soon as the system has taken them.
constexpr DWORD kStoreChunkBytes = 4096;
// What the system may still hold for a data connection once the last write returned, and the
// slowest rate at which a server reading it still counts as moving.
constexpr uint64_t kMostBufferedBytes = 256 * 1024;
constexpr uint64_t kSlowestBytesPerSecond = 2 * 1024;

DWORD TickCount() {
  if (const FtpHooksForTest* pHooks = g_pHooks.load(); pHooks && pHooks->tickCount) {
    return pHooks->tickCount();
  }
  return ::GetTickCount();
}

// Both are looked up when the module is loaded: a lookup takes the loader lock, which the
// module's unload holds while it waits for the threads that use them.
using PfnCancelSynchronousIo = BOOL(WINAPI*)(HANDLE);
// Looked up, not imported: not every system the module runs on has it.
const PfnCancelSynchronousIo g_pfnCancelSynchronousIo = [] {
  HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
  FARPROC p = hKernel ? ::GetProcAddress(hKernel, "CancelSynchronousIo") : nullptr;
  return reinterpret_cast<PfnCancelSynchronousIo>(reinterpret_cast<void (*)()>(p));
}();

// Whether closing a handle from another thread is how a running call is aborted: on Windows it
// is; Wine's WinInet is not made for it (see the top of this file).
const bool g_bCloseAbortsACall = [] {
  HMODULE hNtdll = ::GetModuleHandleA("ntdll.dll");
  return !hNtdll || !::GetProcAddress(hNtdll, "wine_get_version");
}();

// A WinInet call that waits for the server, made as an outside call of the session's thread
// (win32_backend.h): an unload may abandon it, unless bMayBeAbandoned is false, and the thread
// then closes hSession once the call has returned.
template <typename Fn, typename... Args>
auto WaitingCall(HINTERNET hSession, bool bMayBeAbandoned, WinInetFunction function, Fn forwarder,
                 Args... args) {
  const Fn pfn = LoadedFunction<Fn>(WinInetLibrary(), function);
  // Not loaded: the forwarder fails the call as the loader did.
  if (!pfn) return forwarder(args...);
  OutsideCall call;
  call.bMayBeAbandoned = bMayBeAbandoned;
  call.hSession = hSession;
  return CallOutside(call, pfn, args...);
}

BOOL CloseInternetHandle(HINTERNET hSession, HINTERNET h) {
  return WaitingCall(hSession, true, kInternetCloseHandle, &::InternetCloseHandle, h);
}

// Bounds the blocking WinInet calls of one thread (see the top of this file). Its thread is one
// of the module's workers, which the unload waits for; it ends by itself once the unload has let
// go of its owner.
class Watchdog {
 public:
  Watchdog(const std::atomic<bool>* pbCancel, HINTERNET hSession)
      : m_pbCancel(pbCancel),
        m_hSession(hSession),
        m_bCloseAborts(g_bCloseAbortsACall),
        m_pOwnerSlot(CurrentCallSlot()) {
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &m_hOwner,
                      THREAD_TERMINATE, FALSE, 0);
    m_hWake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hWake) {
      m_pThread = CreateNativeThread(ThreadKind::Worker, &Watchdog::Main, this, false).Take();
    }
    // Without its thread a watchdog only loses the bound; the calls still run.
  }
  ~Watchdog() {
    if (m_pThread) {
      {
        CSingleLock guard(m_lock);
        m_bQuit = true;
      }
      ::SetEvent(m_hWake);
      m_pThread->StopWait(INFINITE);
      m_pThread.reset();
    }
    if (m_hLeftToOwner) CloseInternetHandle(m_hSession, m_hLeftToOwner);
    if (m_hWake) ::CloseHandle(m_hWake);
    if (m_hOwner) ::CloseHandle(m_hOwner);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The handle that the watchdog closes to abort a call; it is read and cleared under Lock().
  void SetTarget(HINTERNET* phTarget) {
    CSingleLock guard(m_lock);
    m_phTarget = phTarget;
  }
  CCriticalSection& Lock() { return m_lock; }

  // Starts the bound of the next call; false when the module cancelled already. Once running,
  // a call that is not cancellable ends only by its bound.
  bool Arm(uint64_t nBoundMs, bool bCancellable) {
    CSingleLock guard(m_lock);
    m_bArmed = true;
    m_bFired = false;
    m_bCancellable = bCancellable;
    m_dwArmedAt = TickCount();
    m_dwBoundMs = nBoundMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(nBoundMs);
    return !Cancelled();
  }
  // Ends the bound; true when the watchdog aborted the call.
  bool Disarm() {
    HINTERNET hClose = nullptr;
    bool bFired = false;
    {
      CSingleLock guard(m_lock);
      m_bArmed = false;
      bFired = m_bFired;
      hClose = m_hLeftToOwner;
      m_hLeftToOwner = nullptr;
    }
    if (hClose) CloseInternetHandle(m_hSession, hClose);
    return bFired;
  }

 private:
  bool Cancelled() const { return m_pbCancel && m_pbCancel->load(); }

  static uint32_t Main(void* pv) {
    static_cast<Watchdog*>(pv)->Run();
    return 0;
  }

  void Run() {
    for (;;) {
      ::WaitForSingleObject(m_hWake, kWatchPollMs);
      HINTERNET hClose = nullptr;
      {
        CSingleLock guard(m_lock);
        if (m_bQuit || CallAbandoned(m_pOwnerSlot)) return;
        if (!m_bArmed) continue;
        if (!m_bFired && !(m_bCancellable && Cancelled()) &&
            TickCount() - m_dwArmedAt < m_dwBoundMs) {
          continue;
        }
        m_bFired = true;
        if (m_phTarget) {
          hClose = *m_phTarget;
          *m_phTarget = nullptr;
        }
        if (hClose && !m_bCloseAborts) {
          m_hLeftToOwner = hClose;
          hClose = nullptr;
        }
      }
      if (hClose) ::InternetCloseHandle(hClose);
      // Repeated while the call runs: it may be between two blocking steps when the first lands.
      // Only under the lock and while the call is still armed, so that once Disarm has returned
      // no cancel is left to land on whatever the owner does next (its next call, a file).
      if (g_pfnCancelSynchronousIo && m_hOwner) {
        CSingleLock guard(m_lock);
        if (m_bArmed && m_bFired) g_pfnCancelSynchronousIo(m_hOwner);
      }
      if (const FtpHooksForTest* pHooks = g_pHooks.load(); pHooks && pHooks->onAbort) {
        pHooks->onAbort();
      }
    }
  }

  const std::atomic<bool>* m_pbCancel;
  const HINTERNET m_hSession;
  const bool m_bCloseAborts;
  // The owner's outside calls, to see when the unload abandoned it.
  const CallSlot* const m_pOwnerSlot;
  HANDLE m_hOwner = nullptr;
  HANDLE m_hWake = nullptr;
  std::unique_ptr<Thread> m_pThread;
  CCriticalSection m_lock;
  HINTERNET* m_phTarget = nullptr;
  // A handle taken from the call that only its own thread may close (see the top of this file).
  HINTERNET m_hLeftToOwner = nullptr;
  bool m_bQuit = false;
  bool m_bArmed = false;
  bool m_bFired = false;
  bool m_bCancellable = true;
  DWORD m_dwArmedAt = 0;
  DWORD m_dwBoundMs = 0;
};

// A failure with this error; one that carries none is ERROR_GEN_FAILURE, so that it never reads
// as success.
Status FailureOf(DWORD dwErr) { return Status(dwErr != ERROR_SUCCESS ? dwErr : ERROR_GEN_FAILURE); }

// How a failed step of a store is reported: a time-out or a cancellation as such, anything else
// (a reset socket, a reply that never came on a closed connection) as the lost connection it is.
DWORD DataConnectionError(DWORD dwErr) {
  if (dwErr == ERROR_INTERNET_TIMEOUT || dwErr == ERROR_INTERNET_OPERATION_CANCELLED) return dwErr;
  return ERROR_INTERNET_CONNECTION_ABORTED;
}

// The code of the last line of a reply text that begins with one (the line that ends a reply
// of several lines), and that line in *pLine; 0 when no line does.
int LastCodedLine(const char* pszText, std::string* pLine) {
  int nCode = 0;
  for (const char* p = pszText; *p;) {
    const char* pEnd = p + strcspn(p, "\r\n");
    if (pEnd - p >= 3 && isdigit(static_cast<unsigned char>(p[0])) &&
        isdigit(static_cast<unsigned char>(p[1])) && isdigit(static_cast<unsigned char>(p[2])) &&
        (pEnd - p == 3 || p[3] == ' ')) {
      nCode = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
      if (pLine) pLine->assign(p, pEnd);
    }
    p = pEnd + strspn(pEnd, "\r\n");
  }
  return nCode;
}

// The error WinInet recorded for this thread's last FTP operation, in *pnReply the code of the
// server's last reply it gives (0 when it gives none) and in *pLine that reply's last line.
DWORD LastResponse(int* pnReply, std::string* pLine = nullptr) {
  char text[1024] = {};
  DWORD dwError = 0;
  DWORD dwLength = sizeof text - 1;
  if (!::InternetGetLastResponseInfoA(&dwError, text, &dwLength)) return 0;
  text[std::min<DWORD>(dwLength, sizeof text - 1)] = '\0';
  const int nCode = LastCodedLine(text, pLine);
  if (pnReply) *pnReply = nCode;
  return dwError;
}

class WinInetConnection final : public FtpConnection {
 public:
  WinInetConnection(HINTERNET hSession, HINTERNET hConnect, std::unique_ptr<Watchdog> pWatchdog,
                    const FtpSettings& settings)
      : m_hSession(hSession),
        m_hConnect(hConnect),
        m_pWatchdog(std::move(pWatchdog)),
        m_nIdleMs(settings.dwIdleTimeoutMs) {
    m_pWatchdog->SetTarget(&m_hConnect);
  }
  ~WinInetConnection() override {
    Close();
    m_pWatchdog->SetTarget(nullptr);
  }
  WinInetConnection(const WinInetConnection&) = delete;
  WinInetConnection& operator=(const WinInetConnection&) = delete;

  Status PutFile(const char* pszLocalPath, const char* pszRemoteName) override {
    m_bStoreBegun = false;
    // Read as FtpPutFile does: others may read the file meanwhile, nobody may change it. Opened
    // through the platform, as the send-file thread's own checks open it: never through a link
    // or another reparse point, and only a regular file.
    Result<std::unique_ptr<File>> opened = Sys().OpenFile(
        pszLocalPath, FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting);
    if (opened.Failed()) return opened.GetStatus();
    std::unique_ptr<File> pLocal = opened.Take();
    HINTERNET hFile = nullptr;
    bool bStored = Call("FtpOpenFile", m_nIdleMs, true, [&](HINTERNET h) {
      hFile = WaitingCall(m_hSession, true, kFtpOpenFileA, &::FtpOpenFileA, h, pszRemoteName,
                          static_cast<DWORD>(GENERIC_WRITE),
                          static_cast<DWORD>(FTP_TRANSFER_TYPE_BINARY), kContext);
      return hFile != nullptr;
    });
    DWORD dwErr = ::GetLastError();
    m_bStoreBegun = hFile != nullptr;
    if (!bStored) NoteRefusal(dwErr);
    uint64_t nTotal = 0;
    char buffer[kStoreChunkBytes];
    while (bStored) {
      const Result<size_t> read = pLocal->Read(buffer, sizeof buffer);
      if (read.Failed()) {
        dwErr = read.Error();
        bStored = false;
        break;
      }
      const DWORD nRead = static_cast<DWORD>(read.Value());
      if (nRead == 0) break;
      for (DWORD nDone = 0; bStored && nDone < nRead;) {
        DWORD nWritten = 0;
        bStored = Call("InternetWriteFile", m_nIdleMs, true, [&](HINTERNET) {
          return WaitingCall(m_hSession, true, kInternetWriteFile, &::InternetWriteFile, hFile,
                             static_cast<LPCVOID>(buffer + nDone), nRead - nDone, &nWritten) &&
                 nWritten > 0;
        });
        if (!bStored) dwErr = DataConnectionError(::GetLastError());
        nDone += nWritten;
      }
      nTotal += nRead;
    }
    pLocal.reset();
    if (!hFile) return FailureOf(dwErr);
    if (!bStored) {
      // A server that cannot keep the store (a full disk) closes the data connection under the
      // writes, and says why in its final reply, which closing the store reads: a refusal there
      // is the cause. The last reply before it was the fresh 1xx of this store.
      KeepNextReply();
      CloseInternetHandle(m_hSession, hFile);
      int nReply = 0;
      std::string strReply;
      LastResponse(&nReply, &strReply);
      if (dwErr == ERROR_INTERNET_CONNECTION_ABORTED && nReply >= 400) {
        m_strLastReply = strReply;
        dwErr = ERROR_INTERNET_EXTENDED_ERROR;
      }
      return FailureOf(dwErr);
    }
    // Closing ends the data connection and takes the server's final reply. Not every WinInet
    // fails the close when that reply is missing or refuses the store (Wine's only records
    // the error of the wait), so the thread's last response information is read as well.
    const uint64_t nBuffered = nTotal < kMostBufferedBytes ? nTotal : kMostBufferedBytes;
    const uint64_t nFinalMs = m_nIdleMs + nBuffered * 1000 / kSlowestBytesPerSecond;
    KeepNextReply();
    const DWORD dwErrBefore = LastResponse(nullptr);
    const bool bClosed = Call("InternetCloseHandle", nFinalMs, true, [&](HINTERNET) {
      const BOOL bOk = CloseInternetHandle(m_hSession, hFile);
      hFile = nullptr;
      return bOk != FALSE;
    });
    // Taken before a close of the store's handle, which sets the thread's last error anew.
    const Status closed = bClosed ? Status() : LastErrorStatus();
    if (hFile) CloseInternetHandle(m_hSession, hFile);
    if (closed.Failed()) return closed;
    int nReply = 0;
    std::string strReply;
    const DWORD dwErrAfter = LastResponse(&nReply, &strReply);
    if (nReply >= 400) {
      m_strLastReply = strReply;
      return Status(ERROR_INTERNET_EXTENDED_ERROR);
    }
    if (dwErrAfter != 0 && dwErrAfter != dwErrBefore) {
      return Status(DataConnectionError(dwErrAfter));
    }
    // A control connection that no longer answers shows a store the server did not complete.
    if (!Call("FtpCommand", m_nIdleMs, true, [&](HINTERNET h) { return Command(h, "NOOP"); })) {
      return Status(DataConnectionError(::GetLastError()));
    }
    return Status();
  }

  // Once sent, a rename is left to finish or fail by its bound: a stop request that abandoned it
  // after the server had renamed the file would have the file uploaded a second time. A stop
  // requested before it is sent still ends the attempt there.
  Status Rename(const char* pszFrom, const char* pszTo) override {
    const bool bRenamed = Call("FtpRenameFile", m_nIdleMs, false, [&](HINTERNET h) {
      return WaitingCall(m_hSession, false, kFtpRenameFileA, &::FtpRenameFileA, h, pszFrom, pszTo);
    });
    if (bRenamed) return Status();
    const DWORD dwErr = ::GetLastError();
    NoteRefusal(dwErr);
    return FailureOf(dwErr);
  }

  Status DeleteRemoteFile(const char* pszName) override {
    // The name goes into a command of its own: it may not end the command early.
    if (!pszName || !*pszName || strpbrk(pszName, "\r\n")) return Status(ERROR_INVALID_PARAMETER);
    const bool bDeleted = Call("FtpDeleteFile", m_nIdleMs, true, [&](HINTERNET h) {
      return WaitingCall(m_hSession, true, kFtpDeleteFileA, &::FtpDeleteFileA, h, pszName);
    });
    if (bDeleted) return Status();
    const DWORD dwErr = ::GetLastError();
    NoteRefusal(dwErr);
    return FailureOf(dwErr);
  }

  std::string LastReply() override { return m_strLastReply; }

  bool StoreBegun() override { return m_bStoreBegun; }

  RemoteFileState GetRemoteFileSize(const char* pszName, uint64_t* pSize) override {
    // The name goes into a command of its own: it may not end the command early.
    if (!pszName || !*pszName || strpbrk(pszName, "\r\n")) return RemoteFileState::Unknown;
    const std::string strCommand = std::string("SIZE ") + pszName;
    int nCode = 0;
    std::string strReply;
    const bool bAnswered = Call("FtpCommand", m_nIdleMs, true, [&](HINTERNET h) {
      // A server counts SIZE in the type in force, and some refuse it in ASCII type.
      if (!m_bBinaryType) {
        if (SendCommand(h, "TYPE I", &strReply) / 100 != 2) return FALSE;
        m_bBinaryType = true;
      }
      nCode = SendCommand(h, strCommand.c_str(), &strReply);
      return nCode != 0 ? TRUE : FALSE;
    });
    if (!bAnswered) return RemoteFileState::Unknown;
    if (nCode == 550) return RemoteFileState::Missing;
    uint64_t nSize = 0;
    if (nCode != 213 || !ParseSize(strReply, &nSize)) return RemoteFileState::Unknown;
    *pSize = nSize;
    return RemoteFileState::Present;
  }

  void Close() override {
    HINTERNET h = nullptr;
    {
      CSingleLock guard(m_pWatchdog->Lock());
      h = m_hConnect;
      m_hConnect = nullptr;
    }
    if (h) CloseInternetHandle(m_hSession, h);
  }

 private:
  // One command on the control connection that expects no data connection.
  BOOL Command(HINTERNET h, const char* pszCommand) const {
    return WaitingCall(m_hSession, true, kFtpCommandA, &::FtpCommandA, h, FALSE,
                       static_cast<DWORD>(FTP_TRANSFER_TYPE_BINARY), pszCommand, kContext,
                       static_cast<HINTERNET*>(nullptr));
  }

  template <typename Operation>
  bool Call(const char* pszCall, uint64_t nBoundMs, bool bCancellable, Operation operation) {
    HINTERNET h = nullptr;
    {
      CSingleLock guard(m_pWatchdog->Lock());
      h = m_hConnect;
    }
    if (!h) {
      ::SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
      return false;
    }
    if (!m_pWatchdog->Arm(nBoundMs, bCancellable)) {
      m_pWatchdog->Disarm();
      ::SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
      return false;
    }
    const BOOL bOk = operation(h);
    const DWORD dwErr = ::GetLastError();
    if (const FtpHooksForTest* pHooks = g_pHooks.load(); pHooks && pHooks->afterCall) {
      pHooks->afterCall(pszCall);
    }
    const bool bAborted = m_pWatchdog->Disarm();
    // A call that succeeded did its work, even when the watchdog fired as it returned: the
    // server has the file, or its new name.
    if (bOk) return true;
    ::SetLastError(bAborted ? ERROR_INTERNET_TIMEOUT : dwErr);
    return false;
  }

  // Sends one command on the control connection: the server's reply code (and its text), or 0
  // when no reply came.
  int SendCommand(HINTERNET h, const char* pszCommand, std::string* pReply) {
    pReply->clear();
    // Wine hands out the reply to a command that succeeded only while the thread's last internet
    // error is set. An empty command sets it, and is refused before anything is sent.
    Command(h, "");
    const BOOL bOk = Command(h, pszCommand);
    const DWORD dwErr = ::GetLastError();
    // A refusal comes as the extended error with the server's reply; any other error is a
    // connection that failed, whose reply text would be an older one.
    if (!bOk && dwErr != ERROR_INTERNET_EXTENDED_ERROR) return 0;
    int nCode = 0;
    LastResponse(&nCode, pReply);
    if (nCode != 0) m_strLastReply = *pReply;
    ::SetLastError(dwErr);
    return nCode;
  }

  // Wine hands out the server's last reply only while the thread's last internet error is set: an
  // empty command sets it, refused before anything is sent (see SendCommand).
  void KeepNextReply() {
    Call("FtpCommand", m_nIdleMs, true, [&](HINTERNET h) {
      Command(h, "");
      return TRUE;
    });
  }

  // After a failed call: a refusal comes with the server's reply, which is kept for LastReply.
  // The thread's last error is left as it was.
  void NoteRefusal(DWORD dwErr) {
    if (dwErr == ERROR_INTERNET_EXTENDED_ERROR) {
      std::string strReply;
      LastResponse(nullptr, &strReply);
      if (!strReply.empty()) m_strLastReply = strReply;
    }
    ::SetLastError(dwErr);
  }

  // "213 1234": the decimal number after the code.
  static bool ParseSize(const std::string& strReply, uint64_t* pSize) {
    if (strReply.size() < 5 || strReply[3] != ' ') return false;
    uint64_t nSize = 0;
    size_t i = 4;
    for (; i < strReply.size() && isdigit(static_cast<unsigned char>(strReply[i])); ++i) {
      if (nSize > (UINT64_MAX - 9) / 10) return false;
      nSize = nSize * 10 + static_cast<uint64_t>(strReply[i] - '0');
    }
    if (i == 4) return false;
    *pSize = nSize;
    return true;
  }

  // The session the connection belongs to (the caller's).
  HINTERNET m_hSession;
  // Closed by Close() or by the watchdog, whichever comes first; guarded by the watchdog's lock.
  HINTERNET m_hConnect;
  std::unique_ptr<Watchdog> m_pWatchdog;
  uint64_t m_nIdleMs;
  // TYPE I was sent on this connection.
  bool m_bBinaryType = false;
  std::string m_strLastReply;
  // FtpOpenFile of the last store succeeded: the server answered STOR.
  bool m_bStoreBegun = false;
};

void SetTimeout(HINTERNET h, DWORD dwOption, DWORD dwMs) {
  ::InternetSetOptionA(h, dwOption, &dwMs, sizeof(dwMs));
}

class WinInetSession final : public InternetSession {
 public:
  explicit WinInetSession(HINTERNET hSession) : m_hSession(hSession) {}
  ~WinInetSession() override { CloseInternetHandle(nullptr, m_hSession); }
  WinInetSession(const WinInetSession&) = delete;
  WinInetSession& operator=(const WinInetSession&) = delete;

  Result<std::unique_ptr<FtpConnection>> FtpConnect(const FtpSettings& settings) override {
    // Inherited by the connection and its transfers, where WinInet honours them.
    SetTimeout(m_hSession, INTERNET_OPTION_CONNECT_TIMEOUT, settings.dwConnectTimeoutMs);
    SetTimeout(m_hSession, INTERNET_OPTION_SEND_TIMEOUT, settings.dwIdleTimeoutMs);
    SetTimeout(m_hSession, INTERNET_OPTION_RECEIVE_TIMEOUT, settings.dwIdleTimeoutMs);
    SetTimeout(m_hSession, INTERNET_OPTION_DATA_SEND_TIMEOUT, settings.dwIdleTimeoutMs);
    SetTimeout(m_hSession, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, settings.dwIdleTimeoutMs);

    auto pWatchdog = std::make_unique<Watchdog>(settings.pbCancel, m_hSession);
    // Connecting and logging in: the session handle is what a watchdog could close here, but it
    // belongs to the caller; the bound ends the call through its blocking I/O instead.
    if (!pWatchdog->Arm(settings.dwConnectTimeoutMs, true)) {
      return Status(ERROR_INTERNET_OPERATION_CANCELLED);
    }
    HINTERNET hConnect =
        WaitingCall(m_hSession, true, kInternetConnectA, &::InternetConnectA, m_hSession,
                    settings.strServer.c_str(), settings.nPort, settings.strUser.c_str(),
                    settings.strPassword.c_str(), static_cast<DWORD>(INTERNET_SERVICE_FTP),
                    static_cast<DWORD>(INTERNET_FLAG_PASSIVE), kContext);
    const DWORD dwErr = ::GetLastError();
    const bool bAborted = pWatchdog->Disarm();
    if (!hConnect) return FailureOf(bAborted ? ERROR_INTERNET_TIMEOUT : dwErr);
    return std::unique_ptr<FtpConnection>(
        std::make_unique<WinInetConnection>(m_hSession, hConnect, std::move(pWatchdog), settings));
  }

 private:
  HINTERNET m_hSession;
};

}  // namespace

void SetFtpHooksForTest(const FtpHooksForTest* pHooks) { g_pHooks = pHooks; }

Result<std::unique_ptr<InternetSession>> OpenWinInetSession() {
  HINTERNET hSession =
      WaitingCall(nullptr, true, kInternetOpenA, &::InternetOpenA, kAgentName,
                  static_cast<DWORD>(INTERNET_OPEN_TYPE_PRECONFIG), static_cast<LPCSTR>(nullptr),
                  static_cast<LPCSTR>(nullptr), static_cast<DWORD>(0));
  if (!hSession) return LastErrorStatus();
  return std::unique_ptr<InternetSession>(std::make_unique<WinInetSession>(hSession));
}

}  // namespace velm::win32
