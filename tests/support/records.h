// Test helpers for the audit record store: expected record bytes, decoded log files, the
// module's store state pointed at a test installation, and lock probes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock.h"
#include "tests/support/fault_platform.h"

namespace velm::test {

class InstallDir;

inline const std::string kByteOrderMark("\xFF\xFE", 2);

// UTF-16LE bytes of a text whose bytes are all below 0x80.
std::string Utf16Le(std::string_view strAscii);

// A log file decoded with the record decoder; records and tail in UTF-8.
struct DecodedLog {
  bool bRead = false;
  bool bByteOrderMark = false;
  std::vector<std::string> records;
  std::string strTail;
};
DecodedLog DecodeLog(const std::string& strNativePath);
DecodedLog DecodeLogBytes(const std::string& strBytes);

// Names of the BlackBox files in a directory (system form), sorted by number.
std::vector<std::string> BlackBoxFileNames(const std::string& strNativeDir);
// strNativeDir followed by the system's separator and strName.
std::string NativeJoin(const std::string& strNativeDir, const std::string& strName);

// How many times strNeedle occurs in strHaystack.
size_t CountOf(const std::string& strHaystack, const std::string& strNeedle);

// Whether strText has the form of strPattern, in which '#' stands for one decimal digit and every
// other character for itself: "data##-##.log" matches "data12-59.log".
bool MatchesDigitPattern(std::string_view strText, std::string_view strPattern);

// Whether nobody holds the lock, tried from another thread (a lock held by the calling thread
// shows as held too).
bool IsLockFree(CCriticalSection& lock);

// Points the module's paths at an installation directory as start-up does, and resets the
// store's state (pending list, record counter, BlackBox size 100, the wait for other processes
// shortened to keep tests quick). The destructor resets it again and clears the paths.
class StoreState {
 public:
  explicit StoreState(const InstallDir& install, uint32_t dwRetryBoundMs = 200);
  ~StoreState();
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;
};

// The service host's BlackBox size (KB): written to the installation's SETTING key and read from
// there as the service host's start-up reads it.
void SetBlackBoxSize(const InstallDir& install, uint32_t dwKb);

// The next write of more than two bytes through faults writes the first half of them and fails,
// as on a disk that fills up.
void FailNextWriteHalfway(FaultPlatform& faults);

// Puts a link at strNativeLink to strNativeTarget, a file of the test's own directories. POSIX: a
// symbolic link. Windows: a file that faults reports as a link (under Wine a symbolic link to a
// file is seen as the file itself, so the backend cannot tell one there).
void PlantLink(FaultPlatform& faults, const std::string& strNativeLink,
               const std::string& strNativeTarget);
// Whether the link PlantLink put there is still there, unchanged.
bool IsPlantedLink(const std::string& strNativeLink, const std::string& strNativeTarget);

}  // namespace velm::test
