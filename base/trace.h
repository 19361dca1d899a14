// The debug trace: one line per call appended to g_DebugLogFile. The exported WriteDebug
// (module/exports.cpp) hands its calls here, and every other part of the module writes its trace
// lines through velm::WriteDebug, so that no layer depends on the one that holds the exports.
#pragma once

#include <cstdarg>

#include "velmlog.h"

namespace velm {

// What the exported WriteDebug returns (include/velmlog.h): 0 when the line was written, the
// error number of the open when the trace file cannot be opened, -1 when the line did not reach
// the file whole.
int WriteDebug(int bInfo, const char* pszFormat, ...) VELMLOG_PRINTF(2, 3);
int WriteDebugV(int bInfo, const char* pszFormat, va_list args);

}  // namespace velm
