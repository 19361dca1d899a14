// The pending BlackBox list: the entry and list types, g_BlackBoxList, the scan that rebuilds
// it from the disk.
#pragma once

#include <cstdint>
#include <string>

#include "base/clist.h"
#include "platform/event.h"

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

// A rotation's changes of g_BlackBoxList; the caller holds g_BlackBoxListLock. A scan that walks
// the directory meanwhile keeps the file added and leaves out the file removed.
void AddPendingFile(const __LOG__STRUCT__& entry);
// Only on a non-empty list, once the head entry's file is deleted.
void RemoveOldestPendingFile();

// Walks the log directory without g_BlackBoxListLock and then replaces the list under it, in a
// time that does not grow with the directory.
void ScanBlackBoxFiles();

// Not set from the start of the service's start-up until its scan has filled the list (start-up
// sets it again on every way out), set at any other time: the processing-file thread's first pass
// waits for it, so that the files the scan finds go out at once, not a pass interval later.
CEvent& StartupScanDone();

}  // namespace velm
