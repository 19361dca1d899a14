// The pending BlackBox list: the entry and list types, g_BlackBoxList, the scan that rebuilds
// it from the disk.
#pragma once

#include <cstdint>
#include <string>

#include "base/clist.h"

namespace velm {

// One pending or failed BlackBox file, held by value.
struct __LOG__STRUCT__ {
  int32_t nUid = 0;
  int32_t nType = 0;
  std::string strFile;
};

using CLogList = CList<__LOG__STRUCT__>;

// Guarded by g_BlackBoxListLock (base/locks.h).
extern CLogList g_BlackBoxList;

// The one rule for what a BlackBox file is, shared by the scan and the send-file thread, so that
// every file the scan lists is one the upload takes: "BlackBoxFile_", then any text without a
// path separator, a control character or "..", then ".velm". Bytes are compared, so case counts.
bool IsBlackBoxFileName(const char* pszName);
// g_LogDir followed by a BlackBox file name. The failed-file list is a plain file that anyone
// with rights on the log directory can write, and the service runs with high rights, so the
// module uploads and deletes nothing else.
bool IsBlackBoxFilePath(const char* pszPath);

void ScanBlackBoxFiles();

}  // namespace velm
