/* VELMLog: the agent's logging module. The four functions it exports, for C and C++ hosts.

   A host either links the module (VELMLog::VELMLog with CMake, "velmlog" with pkg-config, the
   import library on Windows) or loads it at run time (LoadLibraryA / dlopen) and looks the
   exports up by name, with the PFN_ types below.

   All four use the caller-cleans (cdecl) convention and take texts in the system's ANSI code
   page (GBK, code page 936, on Chinese Windows; on Linux the code page configured in the
   registry, UTF-8 when none is). The module has finished its start-up when the load returns, so
   any thread of the host may call any export at any time after that, concurrently, until the
   unload begins.

   When not to call. No export may be called
     - while the module is being loaded (from DllMain, a constructor, or another thread racing
       the LoadLibraryA / dlopen);
     - from a signal handler: the exports take locks, allocate memory and open files;
     - in the child of a fork() that has not yet called exec: the child has none of the module's
       threads, and a lock another thread of the parent held at the fork stays held for ever;
     - once the unload has begun (FreeLibrary / dlclose of the last reference, or the process's
       exit): calls already running are waited for, each within its own bound (a record's wait
       for another process's hold of the audit log, 3 s, behind the records queued before it;
       the scan of a report of 1; a trace line), but no call may start once the unload has
       begun: one that arrives before the module is gone returns at once and does nothing
       (WriteDebug returns -1), one that arrives after it is gone crashes the host. So the host
       stops every thread that might call the module, or makes sure it is done with it, before
       it unloads; it never unloads from inside an export call.

   Registry. On Windows the values live in the system's registry. On Linux the registry is
   emulated in a directory tree: $VELM_REGISTRY_ROOT when that environment variable is set and
   not empty, else /var/lib/velmlog/registry.

   Where the records go. The module reads its installation directory from the registry value
   "InstallPath" of HKEY_LOCAL_MACHINE\SOFTWARE\ZYB VELM AGENT. Records go to the UTF-16LE audit
   log VELMLog\PluginLog.txt under it, which is rotated into BlackBoxFile_<n>.velm files; the
   debug trace is the plain-text file VELMRun\QXLog.txt. Only a host whose executable is named
   oxservice.exe (the agent's service process) starts the module's threads, which rotate the log
   every three minutes (the registry setting RotationInterval) and upload the BlackBox files by
   plain FTP; in any other host the records are written and rotated by size, and the files wait
   for the service to upload them. */
#ifndef VELMLOG_H
#define VELMLOG_H

/* The module's version. A host built against this header can compare it with the version of
   the module it loads: the major number changes when an export changes. */
#define VELMLOG_VERSION_MAJOR 1
#define VELMLOG_VERSION_MINOR 0
#define VELMLOG_VERSION_PATCH 0
#define VELMLOG_STRINGIFY_(x) #x
#define VELMLOG_STRINGIFY(x) VELMLOG_STRINGIFY_(x)
#define VELMLOG_VERSION_STRING             \
  VELMLOG_STRINGIFY(VELMLOG_VERSION_MAJOR) \
  "." VELMLOG_STRINGIFY(VELMLOG_VERSION_MINOR) "." VELMLOG_STRINGIFY(VELMLOG_VERSION_PATCH)

/* The resource compiler reads the version above and nothing below. */
#ifndef RC_INVOKED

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

/* WriteDebug formats like printf: a compiler that knows the attribute checks the arguments
   against the format in the caller's build. The MinGW build formats with the C99 rules. */
#if defined(__GNUC__) && defined(__MINGW32__)
#define VELMLOG_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define VELMLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VELMLOG_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Appends one line to the debug trace VELMRun\QXLog.txt. Its header is formatted with
     "[I] %2d/%2d,%2d:%2d:%2d (t %d;p %d),"
   from the local month, day, hour, minute and second, the calling thread's id and the process's
   id, and is followed by the message; "[F]" replaces "[I]" when bInfo is zero. Each time field
   is padded to two columns with a blank, not a zero, and there is no year: at 09:05:07 on
   3 September, thread 77 of process 4321 writes
     "[I]  9/ 3, 9: 5: 7 (t 77;p 4321),<message>"
   Every "\n" is stored as CR LF, the one that ends the line and any in the message, on both
   platforms: a message that ends in "\n" leaves an empty line after it.
   Error numbers in the module's own lines, such as "(32)" or "(error 12029)", are Windows
   system error codes on both platforms: Linux failures are reported as the Windows code of the
   same failure (2 file not found, 3 path not found, 5 access denied, 32 sharing violation,
   33 lock violation, 112 disk full) and FTP failures as WinInet codes (120xx).
   bInfo      non-zero for an information line, zero for a failure line.
   pszFormat  a printf format in the ANSI code page, followed by its arguments. A message longer
              than 4199 bytes is left out (the line keeps its header). Pass text that is not
              meant as a format (a path, a value read from outside) as an argument of "%s".
   Returns 0 when the line was written; the C runtime's errno value of the open (ENOENT, EACCES,
   ...) when the trace file cannot be opened (no installation configured, no VELMRun directory:
   the module never creates it); -1 when the line did not reach the file whole (a failed write
   or close). Nothing else reports a failure. */
VELMLOG_API int VELMLOG_CALL WriteDebug(int bInfo, const char* pszFormat, ...) VELMLOG_PRINTF(2, 3);

/* Appends an audit record to the audit log VELMLog\PluginLog.txt. The record is the line
     "<nUid>|audit|<pszText>"
   with pszText URL-decoded, stored as UTF-16LE and always ended by CR LF: one call writes
   exactly one line. So in the stored text:
     - every "+" becomes a blank (write "%2B" for a plus sign, "%25" for a percent sign);
     - "%hh" becomes the byte of the two hexadecimal digits hh ("%41" is "A"); a "%" followed by
       anything else still takes the two characters after it, and a "%" with fewer than two
       characters after it at the end of the text stays as it is;
     - a CR, LF or NUL, raw or decoded ("%0D", "%0A", "%00"), becomes a blank;
     - a character left unfinished at the end of the text is stored as one "?".
   nUid       any 32-bit number, written in decimal at the start of the record.
   nType      any 32-bit number; not written, it travels with the BlackBox file a rotation makes.
   pszText    zero-terminated ANSI text; a record longer than 10239 bytes is cut short (on a
              character boundary, keeping its line end) and the cut is traced.
   Nothing is returned: a record that cannot be written (the file held open by another process,
   a full disk, no installation configured) is lost without a report. Every 100th record checks
   the file's size against the registry setting BlackBoxSize (KB, default 100) and rotates the
   file first when it is larger. */
VELMLOG_API void VELMLOG_CALL WriteNormalLog(int nUid, int nType, const char* pszText);

/* The same as WriteNormalLog, with the category "warning" in place of "audit": the record is
   "<nUid>|warning|<pszText>", in the same audit log. */
VELMLOG_API void VELMLOG_CALL WriteAlarmLog(int nUid, int nType, const char* pszText);

/* Tells the module whether the management server is reachable: nState 1 for yes, any other value
   for no. The service process uploads only while the last report was 1; a report of 1 also makes
   it look for BlackBox files on disk that wait for upload. The module starts with 1.
   Report changes of the state, not every check of it: each report of 1 reads the whole log
   directory and lists every BlackBox file in it again (an upload pass still tries each file
   once, however often it is listed).
   Returns nState. */
VELMLOG_API int VELMLOG_CALL GetNetWorkState(int nState);

/* Function pointer types for hosts that look the exports up at run time. */
typedef int(VELMLOG_CALL* PFN_WriteDebug)(int, const char*, ...) VELMLOG_PRINTF(2, 3);
typedef void(VELMLOG_CALL* PFN_WriteNormalLog)(int, int, const char*);
typedef void(VELMLOG_CALL* PFN_WriteAlarmLog)(int, int, const char*);
typedef int(VELMLOG_CALL* PFN_GetNetWorkState)(int);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif
