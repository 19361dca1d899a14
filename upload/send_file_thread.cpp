// The send-file thread: one upload attempt of one BlackBox file. A file that fails is recorded
// in the failed-file list (upload/failed_list.cpp).
#include "upload/send_file_thread.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "base/ansi_text.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/trace.h"
#include "platform/platform.h"
#include "store/blackbox_name.h"
#include "store/record_writer.h"
#include "upload/failed_list.h"
#include "upload/remote_names.h"
#include "upload/settings.h"
#include "upload/upload_trace.h"

namespace velm {

std::atomic<int32_t> g_TransFileThrdNum{0};

namespace {

// Counts this send-file thread in g_TransFileThrdNum from its start to its end, on every way out.
class CRunningCount {
 public:
  CRunningCount() { ++g_TransFileThrdNum; }
  CRunningCount(const CRunningCount&) = delete;
  CRunningCount& operator=(const CRunningCount&) = delete;
  ~CRunningCount() { --g_TransFileThrdNum; }
};

// The local files that a send-file thread is working on. The same file can be pending twice (a
// rescan lists a file that is still being sent); a second attempt while the first runs would
// store it on the server twice, so it leaves the file to the first, which either deletes it or
// records it.
class CFileInFlight {
 public:
  explicit CFileInFlight(const char* pszPath) : m_strPath(pszPath) {
    CSingleLock guard(s_mutex);
    m_bClaimed = s_paths.insert(m_strPath).second;
  }
  CFileInFlight(const CFileInFlight&) = delete;
  CFileInFlight& operator=(const CFileInFlight&) = delete;
  ~CFileInFlight() { Release(); }
  bool Claimed() const { return m_bClaimed; }
  // Lists every path claimed, within the caller's hold of the failed-file list.
  static void RecordAll(CFailedFileList::CHold& failedList) {
    CSingleLock guard(s_mutex);
    for (const std::string& strPath : s_paths) failedList.AddFailedFile(strPath.c_str());
  }
  void Release() {
    if (!m_bClaimed) return;
    CSingleLock guard(s_mutex);
    s_paths.erase(m_strPath);
    m_bClaimed = false;
  }

 private:
  static inline CCriticalSection s_mutex;
  static inline std::set<std::string> s_paths;
  std::string m_strPath;
  bool m_bClaimed = false;
};

// Records a failed attempt and gives up its claim on the file in one hold of the failed-file
// list. The processing-file thread takes the list over under the same lock, so it never takes
// the new line over while the claim still stands: the attempt that line starts would find the
// file claimed and end without recording it, and the file would be in no list until the next
// start-up scan.
void RecordFailure(const char* pszText, CFileInFlight& inFlight) {
  {
    CFailedFileList::CHold failedList(g_FailedList);
    failedList.AddFailedFile(pszText);
    inFlight.Release();
  }
  if (CTransFileThrd::s_afterFailureRecorded) CTransFileThrd::s_afterFailureRecorded();
}

// Ends an attempt without a failed-file entry, as an unexpected error does.
struct CAttemptAborted : std::runtime_error {
  CAttemptAborted() : std::runtime_error("attempt aborted") {}
};

// The reason is given to the call that tried to load the client only, so it is traced once.
void TraceInternetClientCause(const std::string& strCause, int nLine) {
  if (strCause.empty()) return;
  WriteDebug(0, "FTP client cannot be loaded: %s %s %d", strCause.c_str(), __FILE__, nLine);
}

// Seconds in a row whose names the server holds before an attempt gives up: a bound for a server
// that claims to hold every name.
constexpr int MAX_TAKEN_SECONDS = 3600;

bool RemoteNameTaken(FtpConnection& connection, const char* pszName) {
  uint64_t nSize = 0;
  return connection.GetRemoteFileSize(pszName, &nSize) == RemoteFileState::Present;
}

// A server may end a store early and still answer that it is complete. Where it tells the size
// of what it kept, that must be the size of the local file; a server that cannot tell is trusted
// on the store's own reply. *pErr gets the cause when the store is not complete.
//
// A server that says the file is missing cannot tell either: it has just answered, on this very
// login, that it stored the file under this name, which is ours alone, so its 550 to SIZE is a
// refusal to answer (an upload-only account may store and rename but not look), not news of a
// missing file. Should the file really be gone, the rename fails on it, and the file is sent
// again.
bool StoredInFull(FtpConnection& connection, const char* pszRemoteName, uint64_t nLocalSize,
                  WinError* pErr) {
  uint64_t nRemoteSize = 0;
  if (connection.GetRemoteFileSize(pszRemoteName, &nRemoteSize) != RemoteFileState::Present ||
      nRemoteSize == nLocalSize) {
    return true;
  }
  *pErr = ERR_STORED_SIZE_DIFFERS;
  return false;
}

// Logs in with the module's account. nullptr and *pErr when the login fails.
std::unique_ptr<FtpConnection> LogIn(InternetSession& session, WinError* pErr) {
  const CUploadValues& settings = UploadSettings().Values();
  FtpSettings ftp;
  ftp.strServer = g_ServerIP;
  ftp.nPort = settings.nFtpPort;
  ftp.strUser = settings.strFtpUser;
  ftp.strPassword = settings.strFtpPassword;
  ftp.dwConnectTimeoutMs = settings.dwConnectTimeoutMs;
  ftp.dwIdleTimeoutMs = settings.dwIdleTimeoutMs;
  ftp.pbCancel = UploadSettings().StopFlag();
  Result<std::unique_ptr<FtpConnection>> connected = session.FtpConnect(ftp);
  if (connected.Failed()) *pErr = connected.Error();
  std::fill(ftp.strPassword.begin(), ftp.strPassword.end(), '\0');
  return connected.Take();
}

// Removes what a failed store left on the server under its temporary name: a part of the file,
// or all of it when the size was wrong. The name is this attempt's own, so nobody else's file
// goes. A connection the failure took with it is replaced by a new login. A refusal (a server
// that may not delete, or holds nothing of that name) is traced with the server's reply and
// changes nothing else: the attempt has failed either way.
void RemoveStoredFile(InternetSession& session, std::unique_ptr<FtpConnection>& pConnection,
                      const char* pszRemoteName) {
  Status deleted = pConnection->DeleteRemoteFile(pszRemoteName);
  if (deleted.Ok()) return;
  WinError dwErr = deleted.Error();
  if (dwErr != ERR_SERVER_REPLY && !UploadSettings().StopRequested()) {
    pConnection->Close();
    pConnection = LogIn(session, &dwErr);
    if (!pConnection) {
      TraceStoredFileLeft(pszRemoteName, dwErr, std::string());
      return;
    }
    deleted = pConnection->DeleteRemoteFile(pszRemoteName);
    if (deleted.Ok()) return;
    dwErr = deleted.Error();
  }
  if (dwErr != ERR_SERVER_REPLY && UploadSettings().StopRequested()) dwErr = ERR_CANCELLED;
  TraceStoredFileLeft(pszRemoteName, dwErr, pConnection->LastReply());
}

enum class NameChoice { Chosen, AllTaken, NotClaimed };

NameChoice ChooseRemoteNames(FtpConnection& connection, char* pszNewName, char* pszLastName) {
  // The claims keep the names of every attempt on this machine apart, across processes and
  // restarts. The server tells, where it can, which names others took (another installation
  // with this terminal id, or a claim file that was lost): their seconds are passed over.
  for (int nTaken = 0; nTaken < MAX_TAKEN_SECONDS; ++nTaken) {
    LocalTime oT{};
    WinError dwErr = kErrSuccess;
    if (!ClaimRemoteSecond(Sys().Now(), &oT, &dwErr)) {
      WriteDebug(0, "Remote name claims %s%s not kept (%u) %s %d", g_LogDir, REMOTE_NAMES_FILE,
                 static_cast<unsigned>(dwErr), __FILE__, __LINE__);
      return NameChoice::NotClaimed;
    }
    FormatRemoteNames(oT, g_TerminalID, pszNewName, pszLastName);
    if (!RemoteNameTaken(connection, pszLastName) && !RemoteNameTaken(connection, pszNewName)) {
      return NameChoice::Chosen;
    }
  }
  return NameChoice::AllTaken;
}

// An earlier attempt noted that it was giving the file its final name, and did not live to
// delete it: where the server holds that name with the file's size, the file is there already.
bool DeliveredBefore(FtpConnection& connection, const char* pszPath, uint64_t nLocalSize) {
  std::string strLastName;
  uint64_t nNotedSize = 0;
  if (!FindRemoteNameNote(pszPath, &strLastName, &nNotedSize) || nNotedSize != nLocalSize) {
    return false;
  }
  uint64_t nRemoteSize = 0;
  if (connection.GetRemoteFileSize(strLastName.c_str(), &nRemoteSize) != RemoteFileState::Present ||
      nRemoteSize != nLocalSize) {
    return false;
  }
  WriteDebug(1, "The server holds %s from an earlier attempt, not sent again: %s",
             strLastName.c_str(), pszPath);
  return true;
}

}  // namespace

void RecordFilesOfStalledUploads() {
  CFailedFileList::CHold failedList(g_FailedList);
  CFileInFlight::RecordAll(failedList);
}

void PreloadInternetClient() {
  std::string strCause;
  if (Sys().PreloadInternetClient(&strCause).Failed()) TraceInternetClientCause(strCause, __LINE__);
}

CTransFileThrd::CTransFileThrd() = default;
CTransFileThrd::~CTransFileThrd() = default;

bool CTransFileThrd::InitInstance() { return true; }
int CTransFileThrd::ExitInstance() { return 0; }

bool CTransFileThrd::AddFailedFile(const char* pszPath) {
  return g_FailedList.AddFailedFile(pszPath);
}

uint32_t CTransFileThrd::ThreadMain(void* pParam) {
  std::unique_ptr<CTransFileThrd> pThrd(static_cast<CTransFileThrd*>(pParam));
  uint32_t dwExitCode = 0;
  try {
    if (pThrd->InitInstance()) dwExitCode = pThrd->Run();
  } catch (...) {
  }
  return dwExitCode;
}

uint32_t CTransFileThrd::Run() {
  WriteDebug(1, "Send File Thread Start!");
  CRunningCount running;
  try {
    const std::string& strFile = m_LogStruct.strFile;
    size_t nPathLen = strFile.find('\t');
    if (nPathLen == std::string::npos) nPathLen = strFile.size();
    char path[PATH_BUFFER_SIZE] = {};
    // A longer path cannot be one of the log directory's BlackBox files, so it is never cut to
    // the size of the buffer (which could name another file) but refused below.
    if (nPathLen < sizeof path) memcpy(path, strFile.data(), nPathLen);
    if (nPathLen >= sizeof path || !IsBlackBoxFilePath(path)) {
      WriteDebug(0, "Not a BlackBox file of the log directory, not sent: %s %s %d", strFile.c_str(),
                 __FILE__, __LINE__);
      return 1;
    }

    CFileInFlight inFlight(path);
    if (!inFlight.Claimed()) {
      WriteDebug(1, "File is being sent by another thread: %s", path);
      return 0;
    }

    bool bSuccess = false;
    if (g_NetWorkState.load() == 1) {
      Result<std::unique_ptr<File>> opened =
          Sys().OpenFile(path, FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting);
      if (opened.Failed()) {
        const WinError err = opened.Error();
        WriteDebug(1, AnsiText(u8"打开文件%s失败,%d"), path, static_cast<int>(err));
        // A file that is gone was uploaded by another attempt (the same file can be pending
        // twice) or removed: recording it would bring it back once per pass for good. A link in
        // its place is no file of ours: it is left alone, not recorded.
        if (err != kErrFileNotFound && err != kErrPathNotFound && err != kErrStoppedOnSymlink) {
          RecordFailure(strFile.c_str(), inFlight);
        }
        return 1;
      }
      opened.Take().reset();
      WriteDebug(1, "Start Send Log %s....", path);
      bSuccess = SendFile(path);
    }

    if (bSuccess) {
      // A read-only file is deleted too; the deletion says whether the file is gone.
      static_cast<void>(Sys().SetFileAttributesNormal(path));
      // A file that stays noted is found on the server by its next attempt, and not sent again.
      if (Sys().DeleteFile(path).Ok()) {
        ClearRemoteNameNote(path);
      } else {
        WriteDebug(1, "Delete  Error Wait for Move......");
        // Where even that fails, the note keeps the file from being sent again.
        static_cast<void>(Sys().DeleteFileAtRestart(path));
      }
    } else {
      RecordFailure(strFile.c_str(), inFlight);
    }
    return 0;
  } catch (...) {
    // The session could not be opened, or memory ran out: the file stays on disk, unrecorded,
    // and the scan offers it again.
    return 0;
  }
}

bool CTransFileThrd::SendFile(const char* pszPath) {
  // Without the internet client the attempt fails as one to a server that cannot be reached.
  std::string strCause;
  if (Sys().LoadInternetClient(&strCause).Failed()) {
    TraceInternetClientCause(strCause, __LINE__);
    WriteDebug(1, "%s", AnsiText(u8"FTP 服务器断开...\n"));
    return false;
  }
  Result<std::unique_ptr<InternetSession>> opened = Sys().OpenInternetSession();
  if (opened.Failed()) throw CAttemptAborted();
  const std::unique_ptr<InternetSession> pSession = opened.Take();

  std::unique_ptr<FtpConnection> pConnection;
  WinError dwConnectErr = kErrSuccess;
  // Without an account nothing is connected: the attempt fails at once, kept and listed as after
  // a refused login, and its trace names the missing account as the cause.
  if (UploadSettings().ResolveAccount()) pConnection = LogIn(*pSession, &dwConnectErr);
  if (!pConnection) {
    WriteDebug(1, "%s", AnsiText(u8"FTP 服务器断开...\n"));
    TraceUploadFailure(FtpStep::Connect, dwConnectErr);
    return false;
  }

  uint64_t nLocalSize = 0;
  bool bDirectory = false;
  const bool bLocalSize = Sys().GetFileStatus(pszPath, &nLocalSize, &bDirectory).Ok();
  if (bLocalSize && DeliveredBefore(*pConnection, pszPath, nLocalSize)) {
    pConnection->Close();
    pConnection.reset();
    return true;
  }

  char cNewFileName[REMOTE_NAME_SIZE];
  char cLastFileName[REMOTE_NAME_SIZE];
  const NameChoice choice = ChooseRemoteNames(*pConnection, cNewFileName, cLastFileName);
  if (choice != NameChoice::Chosen) {
    pConnection->Close();
    pConnection.reset();
    if (choice == NameChoice::AllTaken) {
      WriteDebug(0, "No free remote name within %d seconds, not sent: %s %s %d",
                 MAX_TAKEN_SECONDS, pszPath, __FILE__, __LINE__);
    }
    return false;
  }

  WriteDebug(1, "%s", AnsiText(u8"开始通过FTP上传审计日志...\n"));
  const Status put = pConnection->PutFile(pszPath, cNewFileName);
  bool bStored = put.Ok();
  WinError dwErr = put.Error();
  if (bStored && bLocalSize) bStored = StoredInFull(*pConnection, cNewFileName, nLocalSize, &dwErr);
  if (!bStored) {
    const std::string strReply = pConnection->LastReply();
    WriteDebug(1, "%s", AnsiText(u8"FTP putfile失败...."));
    TraceUploadFailure(FtpStep::Store, dwErr, strReply);
    if (pConnection->StoreBegun()) RemoveStoredFile(*pSession, pConnection, cNewFileName);
    if (pConnection) pConnection->Close();
    pConnection.reset();
    return false;
  }
  // The rename goes over the connection that stored the file: a new login would add nothing, and
  // a refused one would fail an attempt whose file is already on the server.
  WriteDebug(1, "%s", AnsiText(u8"FTP审计日志上传结束，开始修改服务器的文件名...\n"));
  // The rename would replace a file that took the final name while this one was being stored.
  const bool bTaken = RemoteNameTaken(*pConnection, cLastFileName);
  // Noted before the rename: a crash after it leaves the next attempt able to tell.
  if (!bTaken && bLocalSize && !NoteRemoteName(pszPath, cLastFileName, nLocalSize)) {
    WriteDebug(0, "Remote name of %s not noted in %s%s %s %d", pszPath, g_LogDir,
               REMOTE_NAMES_FILE, __FILE__, __LINE__);
  }
  const Status renamed =
      bTaken ? Status(kErrAlreadyExists) : pConnection->Rename(cNewFileName, cLastFileName);
  if (renamed.Failed()) {
    const WinError dwErr = renamed.Error();
    // A refusal leaves the final name to whoever has it; after a lost reply the server may have
    // renamed the file, which the note lets the next attempt find out.
    if (!bTaken && dwErr == ERR_SERVER_REPLY) ClearRemoteNameNote(pszPath);
    const std::string strReply = pConnection->LastReply();
    pConnection->Close();
    pConnection.reset();
    WriteDebug(1, "%s", AnsiText(u8"FTP Rename失败...."));
    TraceUploadFailure(FtpStep::Rename, dwErr, strReply);
    return false;
  }
  pConnection->Close();
  pConnection.reset();
  return true;
}

}  // namespace velm
