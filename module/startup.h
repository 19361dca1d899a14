// Subsystem 1 inside the module: the module-wide state fixed at start-up, the trace function and
// the start-up and shutdown sequence.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/velmlog.h"

namespace velm {

class CQXCtr;

constexpr size_t PATH_BUFFER_SIZE = 260;

// Paths, ANSI text fixed at start-up.
extern char g_InstallDir[PATH_BUFFER_SIZE];
extern char g_LogDir[PATH_BUFFER_SIZE];
extern char g_AuditLogFile[PATH_BUFFER_SIZE];
extern char g_AlarmLogFile[PATH_BUFFER_SIZE];
extern char g_FailedListFile[PATH_BUFFER_SIZE];
extern char g_DebugLogFile[PATH_BUFFER_SIZE];

// From velmclient.ini.
extern char g_ServerIP[20];
extern char g_ServerURL[PATH_BUFFER_SIZE];
extern int32_t g_TerminalID;

// 1 when the management server is reachable; the host changes it at any time.
extern std::atomic<int32_t> g_NetWorkState;
// Size limit of the audit log file in KB, 0 to 10240.
extern uint32_t g_BlackBoxSize;
extern CQXCtr* g_pCtr;

// Registry keys and values.
inline constexpr const char* INSTALL_KEY = "SOFTWARE\\ZYB VELM AGENT";
// The key of the module's settings.
inline constexpr const char* SETTING_KEY = "SOFTWARE\\ZYB VELM AGENT\\QXLog\\SETTING";

void StartModule();
void InitLogPaths();
void GetClientConfig();
void StopModule();

// The part of the class library's application class that the module uses: the hooks the load
// and unload of the module call.
class CWinApp {
 public:
  virtual ~CWinApp() = default;
  virtual bool InitInstance();
  virtual int ExitInstance();
};

// The application object: InitInstance runs the start-up sequence, ExitInstance the shutdown.
class CMFCDLLApp : public CWinApp {
 public:
  ~CMFCDLLApp() override = default;
  bool InitInstance() override;
  int ExitInstance() override;
};

extern CMFCDLLApp theApp;

}  // namespace velm
