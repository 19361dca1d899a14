// The pending BlackBox list and the scan that rebuilds it from the log directory.
#include "store/blackbox_list.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/ansi_text.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/trace.h"
#include "platform/platform.h"
#include "store/blackbox_name.h"

namespace velm {

constinit CLogList g_BlackBoxList;

void ScanBlackBoxFiles() {
  try {
    CSingleLock guard(g_BlackBoxListLock);
    try {
      g_BlackBoxList.RemoveAll();
      char szPattern[PATH_BUFFER_SIZE] = {};
      const int nPattern = snprintf(szPattern, sizeof szPattern, "%s*.*", g_LogDir);
      if (nPattern < 0 || static_cast<size_t>(nPattern) >= sizeof szPattern) return;
      WriteDebug(1, "%s", szPattern);
      std::vector<FindEntry> entries;
      if (!Sys().FindFiles(szPattern, &entries)) return;
      for (const FindEntry& found : entries) {
        if (found.strName == "." || found.strName == ".." || found.bDirectory) continue;
        if (!IsBlackBoxFileName(found.strName.c_str())) continue;
        if (found.bLink) {
          // Whatever a link points to is no BlackBox file: it is neither listed nor uploaded.
          WriteDebug(1, "Not a regular file, not listed: %s%s", g_LogDir, found.strName.c_str());
          continue;
        }
        char szPath[PATH_BUFFER_SIZE] = {};
        // A path that does not fit its buffer would name another file.
        const int nPath = snprintf(szPath, sizeof szPath, "%s%s", g_LogDir, found.strName.c_str());
        if (nPath < 0 || static_cast<size_t>(nPath) >= sizeof szPath) continue;
        WriteDebug(1, AnsiText(u8"枚举黑匣子文件%s"), szPath);
        __LOG__STRUCT__ entry;
        entry.strFile = szPath;
        g_BlackBoxList.AddTail(entry);
      }
    } catch (...) {
      WriteDebug(1, "Exception - Initializing the BlackBox file's No and count.\n");
    }
  } catch (...) {
  }
}

}  // namespace velm
