// Test helpers for the audit record store: expected record bytes, decoded log files, the
// module's store state pointed at a test installation, and lock probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/lock.h"
#include "platform/platform_wrapper.h"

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
  explicit StoreState(const InstallDir& install, uint32_t dwShareWaitMs = 200);
  ~StoreState();
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;
};

// The real platform with the faults a store test asks for. Install it with ScopedPlatform.
class StoreFaultPlatform : public PlatformWrapper {
 public:
  StoreFaultPlatform() : PlatformWrapper(NativePlatform()) {}

  // The next n opens of a file whose path ends in strSharedName fail with a sharing violation.
  void FailOpensShared(const std::string& strSharedName, int n);
  int SharingFailuresGiven() const { return m_nSharingGiven; }
  // Opens of any file that the real platform refused with a sharing violation.
  int RealSharingViolations() const { return m_nRealSharing; }
  // The next write of n > 2 bytes writes the first half of them and fails (full disk).
  void FailNextWriteHalfway() { m_bHalfWrite = true; }
  // The next n renames fail with dwError.
  void FailMoves(int n, WinError dwError) {
    m_nMoveFailures = n;
    m_dwMoveError = dwError;
  }
  int MovesFailed() const { return m_nMovesFailed; }
  // Registry keys do not open (no administrative rights).
  void FailRegistryOpen(bool bFail) { m_bRegOpenFails = bFail; }
  // Registry keys open, but every value written is refused.
  void FailRegistryWrites(bool bFail) { m_bRegWritesFail = bFail; }
  int RegistryWritesRefused() const { return m_nRegWritesRefused; }
  // Free space as the query reports it for any directory; SetFreeSpaceOf gives one directory
  // (spelled as the query names it) a figure of its own, as if it were on another disk.
  // FailFreeSpace makes the query fail.
  void SetFreeSpace(uint64_t nBytes) {
    m_bFreeSpaceSet = true;
    m_nFreeSpace = nBytes;
  }
  void SetFreeSpaceOf(const std::string& strDirectory, uint64_t nBytes) {
    m_freeSpaceOf.emplace_back(strDirectory, nBytes);
  }
  void FailFreeSpace() { m_bFreeSpaceFails = true; }
  int FreeSpaceQueries() const { return m_nFreeSpaceQueries; }
  const std::vector<std::string>& Deleted() const { return m_deleted; }
  // A file named strName, in any directory, is a link as the backends report one: listed as a
  // link, of size 0, and refused with kErrStoppedOnSymlink by opens, renames, deletions and
  // attribute changes.
  void MarkLink(const std::string& strName) { m_strLinkName = strName; }

  std::unique_ptr<File> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                 FileDisposition disposition, WinError* pErr) override;
  bool DeleteFile(const char* pszPath) override;
  bool MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) override;
  bool GetFreeSpace(const char* pszDirectory, uint64_t* pBytesAvailable) override;
  WinError RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) override;
  WinError RegSetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                       uint32_t nSize) override;
  WinError RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                             uint32_t nSize) override;
  WinError LastError() override;
  bool GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) override;
  bool SetFileAttributesNormal(const char* pszPath) override;
  bool FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) override;

 private:
  bool RefuseLink(const char* pszPath, WinError* pErr = nullptr);

  std::string m_strLinkName;
  bool m_bHalfWrite = false;
  std::string m_strSharedName;
  int m_nSharingFailures = 0;
  std::atomic<int> m_nSharingGiven{0};
  std::atomic<int> m_nRealSharing{0};
  int m_nMoveFailures = 0;
  int m_nMovesFailed = 0;
  WinError m_dwMoveError = kErrSuccess;
  bool m_bFaultErrorPending = false;
  WinError m_dwFaultError = kErrSuccess;
  bool m_bRegOpenFails = false;
  bool m_bRegWritesFail = false;
  std::atomic<int> m_nRegWritesRefused{0};
  bool m_bFreeSpaceSet = false;
  bool m_bFreeSpaceFails = false;
  uint64_t m_nFreeSpace = 0;
  std::vector<std::pair<std::string, uint64_t>> m_freeSpaceOf;
  int m_nFreeSpaceQueries = 0;
  std::vector<std::string> m_deleted;
};

// Puts a link at strNativeLink to strNativeTarget, a file of the test's own directories. POSIX: a
// symbolic link. Windows: a file that faults reports as a link (under Wine a symbolic link to a
// file is seen as the file itself, so the backend cannot tell one there).
void PlantLink(StoreFaultPlatform& faults, const std::string& strNativeLink,
               const std::string& strNativeTarget);
// Whether the link PlantLink put there is still there, unchanged.
bool IsPlantedLink(const std::string& strNativeLink, const std::string& strNativeTarget);

}  // namespace velm::test
