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

namespace velm {

constinit CLogList g_BlackBoxList;

namespace {

constexpr const char* BLACKBOX_PREFIX = "BlackBoxFile_";
constexpr size_t BLACKBOX_PREFIX_LEN = 13;
constexpr const char* BLACKBOX_SUFFIX = ".velm";
constexpr size_t BLACKBOX_SUFFIX_LEN = 5;

}  // namespace

bool IsBlackBoxFileName(const char* pszName) {
  if (!pszName) return false;
  const size_t nLen = strlen(pszName);
  if (nLen < BLACKBOX_PREFIX_LEN + BLACKBOX_SUFFIX_LEN) return false;
  if (memcmp(pszName, BLACKBOX_PREFIX, BLACKBOX_PREFIX_LEN) != 0) return false;
  if (memcmp(pszName + nLen - BLACKBOX_SUFFIX_LEN, BLACKBOX_SUFFIX, BLACKBOX_SUFFIX_LEN) != 0) {
    return false;
  }
  // The part between prefix and suffix stays one name in the log directory: no separator and no
  // "..", and no tab, which ends the path in a list entry, nor another control character.
  const char* pEnd = pszName + nLen - BLACKBOX_SUFFIX_LEN;
  for (const char* p = pszName + BLACKBOX_PREFIX_LEN; p < pEnd; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
    if (c == '.' && p + 1 < pEnd && p[1] == '.') return false;
  }
  return true;
}

bool IsBlackBoxFilePath(const char* pszPath) {
  if (!pszPath) return false;
  const size_t nDirLen = strnlen(g_LogDir, sizeof g_LogDir);
  if (nDirLen == 0 || strncmp(pszPath, g_LogDir, nDirLen) != 0) return false;
  return IsBlackBoxFileName(pszPath + nDirLen);
}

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
