// The POSIX backend of the platform seam: one class, its members spread over the posix_*.cpp
// files by subject (files, registry, code pages, profile reader, threads, FTP).
//
// Settings of the emulated system (not of the module): the registry root (environment variable
// VELM_REGISTRY_ROOT) and, inside that registry, the ANSI code page. Paths are the bytes the
// module passes, a backslash taken as a directory separator; file names on disk are not
// converted between code pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/tool_platform.h"

namespace velm::posix {

// Root of the emulated registry: $VELM_REGISTRY_ROOT, or this directory when it is not set.
// HKEY_LOCAL_MACHINE is the directory "HKEY_LOCAL_MACHINE" below it.
inline constexpr const char* kDefaultRegistryRoot = "/var/lib/velmlog/registry";
inline constexpr const char* kRegistryRootVariable = "VELM_REGISTRY_ROOT";

// Where the ANSI code page of the emulated system is set (REG_SZ, decimal text, as on Windows).
// It is read once, at the first conversion or registry access; 936 and 65001 are supported,
// anything else (or nothing) gives 65001.
inline constexpr const char* kCodePageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
inline constexpr const char* kCodePageValue = "ACP";
inline constexpr uint32_t kDefaultCodePage = 65001;

// Where DeleteFileAtRestart records its files, as Windows does: REG_MULTI_SZ pairs of
// (path, empty target). `velmreg pendingdeletes` carries them out; run it at boot.
inline constexpr const char* kSessionManagerKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const char* kPendingRenameValue = "PendingFileRenameOperations";
constexpr uint32_t kRegMultiSz = 7;

// Joins every thread of the module that has not been joined yet, however long it takes: called
// by the library's unload hook once the module has stopped its work, so that no thread runs the
// library's code when it is unmapped.
void FinishThreadsAtUnload();

// Test hook: makes the backend use this ANSI code page from now on (936 or 65001), whatever
// the registry says. 0 goes back to the registry's setting (read again on next use).
void SetAnsiCodePageForTest(uint32_t dwCodePage);

// Test hook: called by every open of a file between the open and the lock, where a rename or a
// deletion by another thread or process can meet the open; nullptr removes it.
void SetOpenedHookForTest(void (*pHook)(const char* pszPath));

// One code page's converters, usable directly by tests (no registry involved). Same contract as
// Platform::AnsiToWide / WideToAnsi; kErrInvalidParameter for other code pages.
bool CodePageSupported(uint32_t dwCodePage);
Result<int> MultiByteToWide(uint32_t dwCodePage, const char* pSrc, int cchSrc, char16_t* pDst,
                            int cchDst);
Result<int> WideToMultiByte(uint32_t dwCodePage, const char16_t* pSrc, int cchSrc, char* pDst,
                            int cchDst);

// The registry root directory in use (the variable is read on every call, so a test may set it
// before it touches the registry).
std::string RegistryRoot();

class PosixPlatform final : public Platform, public ToolPlatform {
 public:
  PosixPlatform() = default;

  LocalTime Now() override;
  uint32_t ProcessId() override;
  uint32_t ThreadId() override;
  std::string ExecutablePath() override;

  Result<std::unique_ptr<File>> OpenFile(const char* pszPath, FileAccess access, FileShare share,
                                         FileDisposition disposition) override;
  Result<std::unique_ptr<TraceFile>> OpenTraceFile(const char* pszPath) override;
  Status GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) override;
  Status SetFileAttributesNormal(const char* pszPath) override;
  Status DeleteFile(const char* pszPath) override;
  Status MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) override;
  Status DeleteFileAtRestart(const char* pszPath) override;
  Result<uint64_t> GetFreeSpace(const char* pszDirectory) override;
  Status FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) override;
  Result<std::unique_ptr<FileLock>> TakeFileLock(const char* pszPath) override;

  uint32_t GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                   const char* pszDefault, char* pBuf, uint32_t nSize,
                                   const char* pszFile) override;

  Result<int> AnsiToWide(const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) override;
  Result<int> WideToAnsi(const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) override;
  uint32_t AnsiCodePage() override;

  Status RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) override;
  Status RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                       uint32_t* pSize) override;
  Status RegSetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                     uint32_t nSize) override;
  Status RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                           uint32_t nSize) override;
  void RegCloseKey(RegKey key) override;
  Status RegEnumValues(RegKey key, std::vector<RegValue>* pValues) override;
  Status LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) override;

  // ToolPlatform
  Status RegCreateKey(RegKey root, const char* pszSubKey, RegKey* pKey) override;
  Status RegDeleteValue(RegKey key, const char* pszName) override;
  Status RegDeleteTree(RegKey root, const char* pszSubKey) override;
  Status RegEnumSubKeys(RegKey key, std::vector<std::string>* pNames) override;
  Status StoreSecret(const char* pszSubKey, const char* pszName,
                     const std::string& strSecret) override;

  Result<std::unique_ptr<Thread>> CreateThread(ThreadKind kind, ThreadBody body, void* pParam,
                                               bool bSuspended) override;
  bool WaitTaskThreads(uint32_t dwMs) override;

  Status PreloadInternetClient(std::string* pstrCause) override;
  Status LoadInternetClient(std::string* pstrCause) override;
  Result<std::unique_ptr<InternetSession>> OpenInternetSession() override;
};

}  // namespace velm::posix
