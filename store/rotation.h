// The size check of every 100th record and the rotation of the audit log file into a numbered
// BlackBox file.
#pragma once

#include <cstdint>

#include "base/install_layout.h"
#include "store/blackbox_list.h"

namespace velm {

// Records written since the last size check; guarded by g_LogWriteLock.
extern uint32_t g_LogCount;

constexpr uint32_t SIZE_CHECK_INTERVAL = 100;
// Limit of the audit log file when no BlackBox size is configured (g_BlackBoxSize 0).
constexpr int32_t DEFAULT_LOG_LIMIT = 0xA00000;
// The size above which the size check rotates the audit log file, for a BlackBox size in KB.
inline int64_t AuditLogLimit(uint32_t dwBlackBoxSize) {
  return dwBlackBoxSize == 0 ? DEFAULT_LOG_LIMIT : static_cast<int32_t>(dwBlackBoxSize << 10);
}
// Below this many free bytes a rotation deletes the oldest pending BlackBox file.
constexpr uint64_t LOW_SPACE_THRESHOLD = 0xFA00000;
// A rotation that finds its BlackBox name taken tries at most this many following numbers.
constexpr uint32_t MAX_BLACKBOX_PROBES = 10000;

// The free space a rotation decides on: the bytes available to the caller on the disk that holds
// the log directory pszLogDir, where the BlackBox files are. false when it cannot be queried; then
// nothing is deleted for space.
bool LogDiskFreeSpace(const char* pszLogDir, uint64_t* pBytesAvailable);
// Whether a rotation that sees nBytesAvailable free deletes the oldest pending BlackBox file.
constexpr bool IsLowSpace(uint64_t nBytesAvailable) {
  return nBytesAvailable < LOW_SPACE_THRESHOLD;
}

// Caller holds g_LogWriteLock and does not have the audit log file open.
void SizeCheck(int32_t nUid, int32_t nType);
void RotateAuditLog(__LOG__STRUCT__& entry);
// Run by the rotation timer thread; always 1.
int TimedRotationCheck();

}  // namespace velm
