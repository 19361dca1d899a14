// The module-wide state (base/module_state.h), zero until start-up fills it in.
#include "base/module_state.h"

#include "base/known_settings.h"

namespace velm {

char g_InstallDir[PATH_BUFFER_SIZE];
char g_LogDir[PATH_BUFFER_SIZE];
char g_AuditLogFile[PATH_BUFFER_SIZE];
char g_AlarmLogFile[PATH_BUFFER_SIZE];
char g_FailedListFile[PATH_BUFFER_SIZE];
char g_DebugLogFile[PATH_BUFFER_SIZE];

char g_ServerIP[20];
char g_ServerURL[PATH_BUFFER_SIZE];
int32_t g_TerminalID = 0;

constinit std::atomic<int32_t> g_NetWorkState{0};
uint32_t g_BlackBoxSize = BLACKBOX_SIZE_SETTING.dwDefault;

}  // namespace velm
