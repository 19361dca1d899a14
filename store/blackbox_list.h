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

void ScanBlackBoxFiles();

}  // namespace velm
