// The debug trace (base/trace.h): header, message and line end appended in one write.
#include "base/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/module_state.h"
#include "platform/platform.h"

namespace velm {

namespace {

constexpr size_t TRACE_BUFFER_SIZE = 4200;
// Room for the longest header: two 10-digit ids and the fixed fields.
constexpr size_t TRACE_HEADER_ROOM = 64;

}  // namespace

int WriteDebugV(int bInfo, const char* pszFormat, va_list args) {
  try {
    Platform& sys = Sys();
    const LocalTime now = sys.Now();
    const int nProcessId = static_cast<int>(sys.ProcessId());
    const int nThreadId = static_cast<int>(sys.ThreadId());

    // Header, message and line end go out in one write, so that the entries of concurrent
    // callers (threads, other processes) never interleave inside a line. The message keeps a
    // region of its own of the full 4200 bytes.
    char pMsgBuf[TRACE_HEADER_ROOM + TRACE_BUFFER_SIZE] = {};
    int nHeader = snprintf(
        pMsgBuf, TRACE_HEADER_ROOM,
        bInfo ? "[I] %2d/%2d,%2d:%2d:%2d (t %d;p %d)," : "[F] %2d/%2d,%2d:%2d:%2d (t %d;p %d),",
        now.nMonth, now.nDay, now.nHour, now.nMinute, now.nSecond, nThreadId, nProcessId);
    if (nHeader < 0 || static_cast<size_t>(nHeader) >= TRACE_HEADER_ROOM) {
      nHeader = static_cast<int>(strnlen(pMsgBuf, TRACE_HEADER_ROOM - 1));
    }

    Result<std::unique_ptr<TraceFile>> opened = sys.OpenTraceFile(g_DebugLogFile);
    if (opened.Failed()) return static_cast<int>(opened.Error());
    std::unique_ptr<TraceFile> pFile = opened.Take();
    if (!pFile) return ENOENT;

    char* pMsg = pMsgBuf + nHeader;
    int nLen = -1;
    if (pszFormat) nLen = vsnprintf(pMsg, TRACE_BUFFER_SIZE, pszFormat, args);
    // A message that does not fit is left out whole: a cut one could end inside a character.
    size_t nTotal = static_cast<size_t>(nHeader);
    if (nLen > 0 && static_cast<size_t>(nLen) < TRACE_BUFFER_SIZE) {
      nTotal += static_cast<size_t>(nLen);
    }
    pMsgBuf[nTotal++] = '\n';
    // An entry that did not reach the file whole counts as a failed one, as a failed close does.
    const Status written = pFile->Write(pMsgBuf, nTotal);
    const Status closed = pFile->Close();
    return written.Ok() && closed.Ok() ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int WriteDebug(int bInfo, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const int nResult = WriteDebugV(bInfo, pszFormat, args);
  va_end(args);
  return nResult;
}

}  // namespace velm
