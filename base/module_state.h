// The module-wide state fixed at start-up (the paths, the server settings from velmclient.ini,
// the BlackBox size) and the network state that the host reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velm {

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

}  // namespace velm
