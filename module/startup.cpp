// The application object and the start-up and shutdown sequence that the load and unload hooks
// run: the paths, the client configuration, the service host's settings and threads.
#include "module/startup.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/ansi_text.h"
#include "base/decimal.h"
#include "base/install_layout.h"
#include "base/known_settings.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/registry.h"
#include "base/trace.h"
#include "module/export_calls.h"
#include "platform/ascii_case.h"
#include "platform/module_entry.h"
#include "platform/platform.h"
#include "store/blackbox_list.h"
#include "store/record_writer.h"
#include "upload/qxthread.h"
#include "upload/send_file_thread.h"
#include "upload/settings.h"

namespace velm {

CMFCDLLApp theApp;

namespace {

constexpr size_t SERVER_TEXT_SIZE = 256;
constexpr size_t TERMINAL_ID_SIZE = 8;
constexpr const char* SERVICE_EXE_NAME = "oxservice.exe";

// Copies at most what fits, always terminated. The installation directory is cut so that every
// path fits; the bound only keeps that true by construction.
template <size_t N>
void CopyBounded(char (&szDest)[N], const std::string& strText) {
  const size_t nCopy = strText.size() < N ? strText.size() : N - 1;
  memcpy(szDest, strText.data(), nCopy);
  szDest[nCopy] = '\0';
}

// The host test: the executable's file name, its ASCII letters compared without regard to case.
// The backend may give either separator.
bool IsServiceHost() {
  std::string strPath = Sys().ExecutablePath();
  if (strPath.size() >= PATH_BUFFER_SIZE) strPath.resize(PATH_BUFFER_SIZE - 1);
  const size_t nSep = strPath.find_last_of("\\/");
  std::string strName = nSep == std::string::npos ? strPath : strPath.substr(nSep + 1);
  return EqualNoCase(strName, SERVICE_EXE_NAME);
}

// The service host's BlackBox settings.
void ReadBlackBoxSettings() {
  CRegistry reg(0);
  if (!reg.OpenKey(kHKeyLocalMachine, SETTING_KEY)) {
    WriteDebug(1, "Open Regedit Error...");
    return;
  }
  if (ReadBlackBoxSize(reg, &g_BlackBoxSize)) {
    WriteDebug(1, "%s%d%s\n",
               "The specified size of BlackBox file is:", static_cast<int>(g_BlackBoxSize), "K");
  }
  uint32_t dwBlackBoxGUID = 0;
  if (!ReadSettingNumber(reg, BLACKBOX_GUID_SETTING, &dwBlackBoxGUID)) {
    reg.WriteDword(BLACKBOX_GUID_SETTING.pszName, BLACKBOX_GUID_SETTING.dwDefault);
  }
  reg.Close();
  WriteDebug(1, "%s%d\n", "The BlackBox GUID is:", static_cast<int>(dwBlackBoxGUID + 1));
}

}  // namespace

void InitLogPaths() {
  g_DebugLogFile[0] = '\0';
  g_LogDir[0] = '\0';
  g_AuditLogFile[0] = '\0';
  g_AlarmLogFile[0] = '\0';
  g_InstallDir[0] = '\0';
  g_FailedListFile[0] = '\0';
  try {
    std::string strInstallDir;
    {
      CRegistry reg(0);
      if (reg.OpenKey(kHKeyLocalMachine, INSTALL_KEY)) {
        char Temp[PATH_BUFFER_SIZE] = {};
        if (reg.ReadString(INSTALL_PATH_SETTING.pszName, Temp)) {
          strInstallDir.assign(Temp, strnlen(Temp, INSTALL_PATH_LIMIT));
        }
        reg.Close();
      }
    }
    const CInstallLayout layout(strInstallDir);
    CopyBounded(g_InstallDir, layout.InstallDir());
    CopyBounded(g_LogDir, layout.LogDir());
    CopyBounded(g_AuditLogFile, layout.AuditLogFile());
    CopyBounded(g_AlarmLogFile, layout.AlarmLogFile());
    CopyBounded(g_FailedListFile, layout.FailedListFile());
    CopyBounded(g_DebugLogFile, layout.DebugLogFile());

    for (const char* pszPath :
         {g_LogDir, g_DebugLogFile, g_AuditLogFile, g_FailedListFile, g_AlarmLogFile}) {
      WriteDebug(1, "%s", pszPath);
    }
  } catch (...) {
  }
}

void GetClientConfig() {
  g_ServerURL[0] = '\0';
  g_ServerIP[0] = '\0';
  try {
    const std::string strConfigPath = CInstallLayout(g_InstallDir).ClientConfigFile();
    WriteDebug(1, "%s", strConfigPath.c_str());

    CSingleLock lock(g_ConfigLock);
    // Opened only to learn whether the file is there; closed once it has been read.
    std::unique_ptr<File> pFile = Sys()
                                      .OpenFile(strConfigPath.c_str(), FileAccess::Read,
                                                FileShare::Read, FileDisposition::OpenExisting)
                                      .Take();
    if (!pFile) {
      WriteDebug(1, "%s", AnsiText(u8"配置文件velmclient.ini不存在,得不到服务器IP"));
      return;
    }
    char szServer[SERVER_TEXT_SIZE] = {};
    char szId[TERMINAL_ID_SIZE] = {};
    Sys().GetPrivateProfileString("LocalKey", "server ip", "", szServer, sizeof szServer,
                                  strConfigPath.c_str());
    Sys().GetPrivateProfileString("terminal id", "id", "", szId, sizeof szId,
                                  strConfigPath.c_str());
    szServer[sizeof szServer - 1] = '\0';
    szId[sizeof szId - 1] = '\0';
    pFile.reset();
    g_TerminalID = LeadingDecimal(szId);

    if (szServer[0] == '\0') {
      WriteDebug(1, "%s", AnsiText(u8"从配置文件velmclient.ini读服务器IP失败"));
      return;
    }
    WriteDebug(1, "%s", szServer);
    const size_t nIpLen = strnlen(szServer, sizeof g_ServerIP - 1);
    memcpy(g_ServerIP, szServer, nIpLen);
    g_ServerIP[nIpLen] = '\0';
    // A server text of more than 246 characters does not fit: the URL, which is only traced, is
    // kept cut at the end of its buffer.
    if (snprintf(g_ServerURL, sizeof g_ServerURL, "https://%s:4443", szServer) < 0) {
      g_ServerURL[0] = '\0';
    }
    WriteDebug(1, "%s", g_ServerURL);
  } catch (...) {
  }
}

void StartModule() {
  try {
    g_NetWorkState = 1;
    InitLogPaths();
    GetClientConfig();
    if (!g_pCtr) g_pCtr = new (std::nothrow) CQXCtr;
    if (!g_pCtr) return;

    if (!IsServiceHost()) {
      WriteDebug(1, "%s", AnsiText(u8"不是OXService.exe调用，不要起轮询线程"));
      return;
    }
    ReadBlackBoxSettings();
    TraceMistypedSettings();

    // The processing-file thread's first pass waits for the scan, however start-up ends.
    struct CScanDone {
      CScanDone() { StartupScanDone().Reset(); }
      ~CScanDone() { StartupScanDone().Set(); }
      CScanDone(const CScanDone&) = delete;
      CScanDone& operator=(const CScanDone&) = delete;
    } scanDone;
    const int nFailed = StartAllThreads(3);
    if (nFailed != 0) {
      WriteDebug(1, "CWBMain::Start() -- Start all threads failed(flag: 0x%04X)!\n", nFailed);
    }
    ScanBlackBoxFiles();
    WriteDebug(1, "VELMLog.dll is loaded successfully...\n");
  } catch (...) {
    WriteDebug(1, "Exception -- CWBMain::Initial()\n");
  }
}

void StopModule() {
  // Cleared first, so nothing reaches the controller while its destructor stops the threads.
  CQXCtr* pCtr = g_pCtr;
  g_pCtr = nullptr;
  delete pCtr;
  // The audit log file a record left open goes with the module.
  CSingleLock guard(g_LogWriteLock);
  CloseKeptAuditLog();
}

bool CWinApp::InitInstance() { return true; }

int CWinApp::ExitInstance() { return 0; }

bool CMFCDLLApp::InitInstance() {
  CWinApp::InitInstance();
  StartModule();
  return true;
}

int CMFCDLLApp::ExitInstance() {
  StopModule();
  return CWinApp::ExitInstance();
}

void OnModuleLoad() {
  OpenExportCalls();
  try {
    theApp.InitInstance();
  } catch (...) {
  }
}

void OnModuleUnload(bool bProcessExit) {
  // From here on an export called by the host returns at once.
  const uint32_t nCalls = CloseExportCalls();
  // At process exit nothing here may wait: on Windows the other threads are gone, possibly in the
  // middle of holding a lock; on POSIX they end with the process a moment later. Uploads are
  // only told to stop (a flag, no lock), so that none starts meanwhile.
  if (bProcessExit) {
    UploadSettings().RequestStop();
    return;
  }
  // The host's calls that are running in the module end before anything of it goes away; the
  // module's own threads go on meanwhile and are stopped afterwards.
  if (nCalls != 0) {
    WriteDebug(1, "Unload waits for export calls in progress: %u", static_cast<unsigned>(nCalls));
    WaitForExportCalls();
  }
  try {
    theApp.ExitInstance();
  } catch (...) {
  }
  try {
    CSingleLock lock(g_BlackBoxListLock);
    g_BlackBoxList.RemoveAll();
  } catch (...) {
  }
}

}  // namespace velm
