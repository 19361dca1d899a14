// The size check of every 100th record and the rotation of the audit log file into a numbered
// BlackBox file.
#pragma once

#include <cstdint>

#include "store/blackbox_list.h"

namespace velm {

// Records written since the last size check; guarded by g_LogWriteLock.
extern uint32_t g_LogCount;

// Caller holds g_LogWriteLock and does not have the audit log file open.
void SizeCheck(int32_t nUid, int32_t nType);
void RotateAuditLog(__LOG__STRUCT__& entry);
// Run by the rotation timer thread; always 1.
int TimedRotationCheck();

}  // namespace velm
