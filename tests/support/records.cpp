// Test helpers for the audit record store.
#include "tests/support/records.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/locks.h"
#include "module/startup.h"
#include "store/blackbox_list.h"
#include "store/blackbox_name.h"
#include "store/record_writer.h"
#include "store/rotation.h"
#include "tests/support/module_state.h"
#include "tests/support/test_env.h"
#include "tools/record_decoder.h"

namespace velm::test {

std::string Utf16Le(std::string_view strAscii) {
  std::string out;
  for (char c : strAscii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

DecodedLog DecodeLogBytes(const std::string& strBytes) {
  const tools::RecordFile file = tools::DecodeRecords(strBytes.data(), strBytes.size());
  DecodedLog log;
  log.bRead = true;
  log.bByteOrderMark = file.bHasByteOrderMark;
  for (const std::u16string& strRecord : file.records)
    log.records.push_back(tools::ToUtf8(strRecord));
  log.strTail = tools::ToUtf8(file.strTail);
  return log;
}

DecodedLog DecodeLog(const std::string& strNativePath) {
  if (!FileExists(strNativePath)) return DecodedLog{};
  return DecodeLogBytes(ReadFileBytes(strNativePath));
}

std::string NativeJoin(const std::string& strNativeDir, const std::string& strName) {
#if defined(_WIN32)
  const char cSep = '\\';
#else
  const char cSep = '/';
#endif
  if (!strNativeDir.empty() && (strNativeDir.back() == '/' || strNativeDir.back() == '\\')) {
    return strNativeDir + strName;
  }
  return strNativeDir + cSep + strName;
}

std::vector<std::string> BlackBoxFileNames(const std::string& strNativeDir) {
  std::vector<std::pair<long long, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(strNativeDir, ec)) {
    const std::string strName = entry.path().filename().string();
    const std::string strPrefix = BLACKBOX_PREFIX;
    const std::string strSuffix = BLACKBOX_SUFFIX;
    if (strName.size() <= strPrefix.size() + strSuffix.size()) continue;
    if (strName.compare(0, strPrefix.size(), strPrefix) != 0) continue;
    if (strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) != 0) {
      continue;
    }
    const std::string strNumber =
        strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - strSuffix.size());
    found.emplace_back(std::atoll(strNumber.c_str()), strName);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& item : found) names.push_back(std::move(item.second));
  return names;
}

size_t CountOf(const std::string& strHaystack, const std::string& strNeedle) {
  if (strNeedle.empty()) return 0;
  size_t nCount = 0;
  for (size_t nPos = strHaystack.find(strNeedle); nPos != std::string::npos;
       nPos = strHaystack.find(strNeedle, nPos + strNeedle.size())) {
    ++nCount;
  }
  return nCount;
}

bool MatchesDigitPattern(std::string_view strText, std::string_view strPattern) {
  if (strText.size() != strPattern.size()) return false;
  for (size_t i = 0; i < strText.size(); ++i) {
    const bool bDigit = strText[i] >= '0' && strText[i] <= '9';
    if (strPattern[i] == '#' ? !bDigit : strText[i] != strPattern[i]) return false;
  }
  return true;
}

bool IsLockFree(CCriticalSection& lock) {
  bool bFree = false;
  std::thread probe([&] {
    bFree = lock.try_lock();
    if (bFree) lock.unlock();
  });
  probe.join();
  return bFree;
}

namespace {

void SetPath(char* pszDest, const std::string& strValue) {
  memset(pszDest, 0, PATH_BUFFER_SIZE);
  memcpy(pszDest, strValue.data(), std::min(strValue.size(), PATH_BUFFER_SIZE - 1));
}

}  // namespace

StoreState::StoreState(const InstallDir& install, uint32_t dwShareWaitMs) {
  SetPath(g_LogDir, install.LogDir());
  SetPath(g_AuditLogFile, install.AuditLogPath());
  SetPath(g_DebugLogFile, install.TracePath());
  ResetStoreState();
  g_dwShareWaitMs = dwShareWaitMs;
}

StoreState::~StoreState() {
  ResetStoreState();
  g_dwShareWaitMs = SHARE_WAIT_MS_DEFAULT;
  SetPath(g_LogDir, "");
  SetPath(g_AuditLogFile, "");
  SetPath(g_DebugLogFile, "");
}

namespace {

// A file whose next write can be made to stop half-way, as on a disk that fills up.
class HalfWriteFile final : public File {
 public:
  HalfWriteFile(std::unique_ptr<File> pInner, bool* pbHalfWrite)
      : m_pInner(std::move(pInner)), m_pbHalfWrite(pbHalfWrite) {}
  bool SeekToEnd() override { return m_pInner->SeekToEnd(); }
  bool Seek(uint64_t nPos) override { return m_pInner->Seek(nPos); }
  bool Write(const void* pData, size_t n) override {
    if (*m_pbHalfWrite && n > 2) {
      *m_pbHalfWrite = false;
      m_pInner->Write(pData, n / 2);
      return false;
    }
    return m_pInner->Write(pData, n);
  }
  bool Read(void* pData, size_t n, size_t* pRead) override {
    return m_pInner->Read(pData, n, pRead);
  }
  bool Size(uint64_t* pSize) override { return m_pInner->Size(pSize); }
  bool Truncate(uint64_t nSize) override { return m_pInner->Truncate(nSize); }
  bool Close() override { return m_pInner->Close(); }

 private:
  std::unique_ptr<File> m_pInner;
  bool* m_pbHalfWrite;
};

bool EndsWith(const char* pszPath, const std::string& strName) {
  const size_t nLen = strlen(pszPath);
  return !strName.empty() && nLen >= strName.size() &&
         memcmp(pszPath + nLen - strName.size(), strName.data(), strName.size()) == 0;
}

}  // namespace

void StoreFaultPlatform::FailOpensShared(const std::string& strSharedName, int n) {
  m_strSharedName = strSharedName;
  m_nSharingFailures = n;
}

bool StoreFaultPlatform::RefuseLink(const char* pszPath, WinError* pErr) {
  if (!EndsWith(pszPath, m_strLinkName)) return false;
  if (pErr) *pErr = kErrStoppedOnSymlink;
  m_bFaultErrorPending = true;
  m_dwFaultError = kErrStoppedOnSymlink;
  return true;
}

std::unique_ptr<File> StoreFaultPlatform::OpenFile(const char* pszPath, FileAccess access,
                                                   FileShare share, FileDisposition disposition,
                                                   WinError* pErr) {
  m_bFaultErrorPending = false;
  if (RefuseLink(pszPath, pErr)) return nullptr;
  if (m_nSharingFailures > 0 && EndsWith(pszPath, m_strSharedName)) {
    --m_nSharingFailures;
    ++m_nSharingGiven;
    if (pErr) *pErr = kErrSharingViolation;
    m_bFaultErrorPending = true;
    m_dwFaultError = kErrSharingViolation;
    return nullptr;
  }
  WinError dwErr = kErrSuccess;
  std::unique_ptr<File> pFile = m_target.OpenFile(pszPath, access, share, disposition, &dwErr);
  if (pErr) *pErr = dwErr;
  if (!pFile) {
    if (dwErr == kErrSharingViolation) ++m_nRealSharing;
    return pFile;
  }
  return std::make_unique<HalfWriteFile>(std::move(pFile), &m_bHalfWrite);
}

bool StoreFaultPlatform::DeleteFile(const char* pszPath) {
  m_bFaultErrorPending = false;
  if (RefuseLink(pszPath)) return false;
  const bool bOk = m_target.DeleteFile(pszPath);
  if (bOk) m_deleted.emplace_back(pszPath);
  return bOk;
}

bool StoreFaultPlatform::MoveFile(const char* pszFrom, const char* pszTo, bool bReplace) {
  m_bFaultErrorPending = false;
  if (RefuseLink(pszFrom)) return false;
  if (m_nMoveFailures > 0) {
    --m_nMoveFailures;
    ++m_nMovesFailed;
    m_bFaultErrorPending = true;
    m_dwFaultError = m_dwMoveError;
    return false;
  }
  return m_target.MoveFile(pszFrom, pszTo, bReplace);
}

bool StoreFaultPlatform::GetFreeSpace(const char* pszDirectory, uint64_t* pBytesAvailable) {
  m_bFaultErrorPending = false;
  ++m_nFreeSpaceQueries;
  if (m_bFreeSpaceFails) {
    m_bFaultErrorPending = true;
    m_dwFaultError = kErrInvalidParameter;
    return false;
  }
  for (const auto& [strDirectory, nBytes] : m_freeSpaceOf) {
    if (pszDirectory && strDirectory == pszDirectory) {
      *pBytesAvailable = nBytes;
      return true;
    }
  }
  if (m_bFreeSpaceSet) {
    *pBytesAvailable = m_nFreeSpace;
    return true;
  }
  return m_target.GetFreeSpace(pszDirectory, pBytesAvailable);
}

WinError StoreFaultPlatform::RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) {
  m_bFaultErrorPending = false;
  if (m_bRegOpenFails) return kErrAccessDenied;
  return m_target.RegOpenKey(root, pszSubKey, pKey);
}

bool StoreFaultPlatform::GetFileStatus(const char* pszPath, uint64_t* pSize, bool* pDirectory) {
  m_bFaultErrorPending = false;
  if (EndsWith(pszPath, m_strLinkName)) {
    if (pSize) *pSize = 0;
    if (pDirectory) *pDirectory = false;
    return true;
  }
  return m_target.GetFileStatus(pszPath, pSize, pDirectory);
}

bool StoreFaultPlatform::SetFileAttributesNormal(const char* pszPath) {
  m_bFaultErrorPending = false;
  if (RefuseLink(pszPath)) return false;
  return m_target.SetFileAttributesNormal(pszPath);
}

bool StoreFaultPlatform::FindFiles(const char* pszPattern, std::vector<FindEntry>* pEntries) {
  m_bFaultErrorPending = false;
  const bool bOk = m_target.FindFiles(pszPattern, pEntries);
  for (FindEntry& entry : *pEntries) {
    if (entry.strName == m_strLinkName) entry.bLink = true;
  }
  return bOk;
}

WinError StoreFaultPlatform::RegSetValue(RegKey key, const char* pszName, uint32_t dwType,
                                         const void* pData, uint32_t nSize) {
  if (m_bRegWritesFail) {
    ++m_nRegWritesRefused;
    return kErrAccessDenied;
  }
  return m_target.RegSetValue(key, pszName, dwType, pData, nSize);
}

WinError StoreFaultPlatform::RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType,
                                               const void* pData, uint32_t nSize) {
  if (m_bRegWritesFail) {
    ++m_nRegWritesRefused;
    return kErrAccessDenied;
  }
  return m_target.RegSetValueLazily(key, pszName, dwType, pData, nSize);
}

WinError StoreFaultPlatform::LastError() {
  if (m_bFaultErrorPending) {
    m_bFaultErrorPending = false;
    return m_dwFaultError;
  }
  return m_target.LastError();
}

namespace {
#if defined(_WIN32)
const std::string kPlantedLink = "planted link";
#endif
}  // namespace

void PlantLink(StoreFaultPlatform& faults, const std::string& strNativeLink,
               const std::string& strNativeTarget) {
#if defined(_WIN32)
  (void)strNativeTarget;
  WriteFileBytes(strNativeLink, kPlantedLink);
  faults.MarkLink(std::filesystem::path(strNativeLink).filename().string());
#else
  (void)faults;
  ASSERT_EQ(symlink(strNativeTarget.c_str(), strNativeLink.c_str()), 0) << strNativeLink;
#endif
}

bool IsPlantedLink(const std::string& strNativeLink, const std::string& strNativeTarget) {
#if defined(_WIN32)
  (void)strNativeTarget;
  return FileExists(strNativeLink) && ReadFileBytes(strNativeLink) == kPlantedLink;
#else
  std::error_code ec;
  return std::filesystem::is_symlink(strNativeLink, ec) &&
         std::filesystem::read_symlink(strNativeLink, ec).string() == strNativeTarget;
#endif
}

}  // namespace velm::test
