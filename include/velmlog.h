/* VELMLog: the agent's logging module. The four functions it exports, for C and C++ hosts.
   All use the caller-cleans (cdecl) convention; texts are in the system's ANSI code page. */
#ifndef VELMLOG_H
#define VELMLOG_H

#if defined(_WIN32)
#define VELMLOG_CALL __cdecl
#else
#define VELMLOG_CALL
#endif

#if defined(VELMLOG_BUILDING)
#if defined(_WIN32)
#define VELMLOG_API
#else
#define VELMLOG_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define VELMLOG_API __declspec(dllimport)
#else
#define VELMLOG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Appends one line to the debug trace: "[I]" when bInfo is non-zero, "[F]" when it is zero.
   Returns 0 when written, the open's error number when the trace file cannot be opened, -1 when
   closing failed. */
VELMLOG_API int VELMLOG_CALL WriteDebug(int bInfo, const char* pszFormat, ...);

/* Appends an audit record (category "audit") to the audit log. */
VELMLOG_API void VELMLOG_CALL WriteNormalLog(int nUid, int nType, const char* pszText);

/* Appends an alarm record (category "warning") to the same audit log. */
VELMLOG_API void VELMLOG_CALL WriteAlarmLog(int nUid, int nType, const char* pszText);

/* Tells the module whether the management server is reachable (1) or not (any other value).
   Returns nState. */
VELMLOG_API int VELMLOG_CALL GetNetWorkState(int nState);

/* Function pointer types for hosts that look the exports up at run time. */
typedef int(VELMLOG_CALL* PFN_WriteDebug)(int, const char*, ...);
typedef void(VELMLOG_CALL* PFN_WriteNormalLog)(int, int, const char*);
typedef void(VELMLOG_CALL* PFN_WriteAlarmLog)(int, int, const char*);
typedef int(VELMLOG_CALL* PFN_GetNetWorkState)(int);

#ifdef __cplusplus
}
#endif

#endif
