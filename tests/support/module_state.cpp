// Putting the module's global state back between tests.
#include "tests/support/module_state.h"

#include "base/locks.h"
#include "base/module_state.h"
#include "module/export_calls.h"
#include "store/blackbox_list.h"
#include "store/record_writer.h"
#include "store/rotation.h"
#include "upload/failed_list.h"
#include "upload/send_file_thread.h"
#include "upload/settings.h"

namespace velm::test {

void ResetModuleState() {
  for (char* psz : {g_InstallDir, g_LogDir, g_AuditLogFile, g_AlarmLogFile, g_FailedListFile,
                    g_DebugLogFile, g_ServerURL}) {
    psz[0] = '\0';
  }
  g_ServerIP[0] = '\0';
  g_TerminalID = 0;
  g_NetWorkState = 0;
  g_BlackBoxSize = 100;
  OpenExportCalls();
}

void ResetStoreState() {
  {
    CSingleLock writeGuard(g_LogWriteLock);
    CloseKeptAuditLog();
  }
  CSingleLock listGuard(g_BlackBoxListLock);
  g_BlackBoxList.RemoveAll();
  g_LogCount = 0;
  g_BlackBoxSize = 100;
}

void ResetUploadState() {
  g_TransFileThrdNum = 0;
  g_FailedList.ForgetListedPaths();
  UploadSettings().Reset();
}

}  // namespace velm::test
