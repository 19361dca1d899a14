// The four functions the library exports. Each hands its call to the part of the module that
// does the work, and none lets an exception out to the host. Each call is counted while it runs,
// so that an unload waits for it; once the unload has begun, a call returns at once.
#include <cstdarg>

#include "base/module_state.h"
#include "base/trace.h"
#include "module/export_calls.h"
#include "store/blackbox_list.h"
#include "store/record_format.h"
#include "store/record_writer.h"
#include "velmlog.h"

extern "C" VELMLOG_API int VELMLOG_CALL WriteDebug(int bInfo, const char* pszFormat, ...) {
  const velm::CExportCall call;
  if (!call.Admitted()) return -1;
  va_list args;
  va_start(args, pszFormat);
  const int nResult = velm::WriteDebugV(bInfo, pszFormat, args);
  va_end(args);
  return nResult;
}

extern "C" VELMLOG_API void VELMLOG_CALL WriteNormalLog(int nUid, int nType, const char* pszText) {
  const velm::CExportCall call;
  if (!call.Admitted()) return;
  try {
    velm::WriteDebug(1, "Write Normal...");
    velm::WriteLogRecord(velm::RECORD_CATEGORY_AUDIT, nUid, nType, pszText);
  } catch (...) {
  }
}

extern "C" VELMLOG_API void VELMLOG_CALL WriteAlarmLog(int nUid, int nType, const char* pszText) {
  const velm::CExportCall call;
  if (!call.Admitted()) return;
  try {
    velm::WriteDebug(1, "Write Alarm...");
    velm::WriteLogRecord(velm::RECORD_CATEGORY_ALARM, nUid, nType, pszText);
  } catch (...) {
  }
}

extern "C" VELMLOG_API int VELMLOG_CALL GetNetWorkState(int nState) {
  const velm::CExportCall call;
  if (!call.Admitted()) return nState;
  try {
    if (nState == 1) {
      velm::WriteDebug(1, "Get NetWork State True!");
      velm::ScanBlackBoxFiles();
      velm::g_NetWorkState = 1;
    } else {
      velm::WriteDebug(1, "Get NetWork State False!");
      velm::g_NetWorkState = nState;
    }
  } catch (...) {
  }
  return nState;
}
