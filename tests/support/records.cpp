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

#include "base/known_settings.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/registry.h"
#include "module/startup.h"
#include "store/blackbox_list.h"
#include "store/blackbox_name.h"
#include "store/bounded_retry.h"
#include "store/record_writer.h"
#include "store/rotation.h"
#include "tests/support/module_state.h"
#include "tests/support/test_env.h"
#include "tools/record_decoder.h"

namespace velm::test {

// Helps tests check what the store wrote and make its platform calls fail. The first part decodes
// record files and lists them by number; StoreState points the module's global paths at a test
// installation and clears them afterwards. StoreFaultPlatform stands in front of the real platform
// m_target and passes calls on unless a fault is set for them. It keeps the error of an injected
// failure, so that LastError reports that one and not the system's. Counted faults use themselves
// up, so a caller that tries often enough gets through. Text for Utf16Le must be ASCII, since each
// character just gets a zero byte after it.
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
  // Set for empty content too. DecodeLog returns an untouched DecodedLog when the file is missing,
  // which keeps the two cases apart.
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
  // An empty needle would be found at the same position again and again, and the loop would not
  // end.
  if (strNeedle.empty()) return 0;
  size_t nCount = 0;
  // The search goes on behind the whole match, so overlapping ones are not counted: "aa" occurs
  // once in "aaa".
  for (size_t nPos = strHaystack.find(strNeedle); nPos != std::string::npos;
       nPos = strHaystack.find(strNeedle, nPos + strNeedle.size())) {
    ++nCount;
  }
  return nCount;
}

// A '#' stands for exactly one digit and other characters for themselves: "12:05" fits "##:##",
// while "1:05" fails on its length.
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
  // Tried from another thread so that a lock held by the caller counts as held; a recursive lock
  // would let its own holder in again. The answer describes only the moment of the try.
  std::thread probe([&] {
    bFree = lock.try_lock();
    if (bFree) lock.unlock();
  });
  probe.join();
  return bFree;
}

namespace {

void SetPath(char* pszDest, const std::string& strValue) {
  // Clearing the whole buffer removes the rest of a longer earlier path. At most PATH_BUFFER_SIZE
  // - 1 bytes are copied, so a longer value is cut and the last byte stays zero.
  memset(pszDest, 0, PATH_BUFFER_SIZE);
  memcpy(pszDest, strValue.data(), std::min(strValue.size(), PATH_BUFFER_SIZE - 1));
}

}  // namespace

StoreState::StoreState(const InstallDir& install, uint32_t dwRetryBoundMs) {
  SetPath(g_LogDir, install.LogDir());
  SetPath(g_AuditLogFile, install.AuditLogPath());
  SetPath(g_DebugLogFile, install.TracePath());
  ResetStoreState();
  CBoundedRetry::SetBoundMs(dwRetryBoundMs);
}

StoreState::~StoreState() {
  ResetStoreState();
  CBoundedRetry::SetBoundMs(CBoundedRetry::DEFAULT_BOUND_MS);
  SetPath(g_LogDir, "");
  SetPath(g_AuditLogFile, "");
  SetPath(g_DebugLogFile, "");
}

void SetBlackBoxSize(const InstallDir& install, uint32_t dwKb) {
  install.SetSetting("BlackBoxSize", dwKb);
  CRegistry reg;
  ASSERT_EQ(reg.TryOpenKey(kHKeyLocalMachine, SETTING_KEY), 1);
  EXPECT_EQ(ReadBlackBoxSize(reg, &g_BlackBoxSize), 1);
  reg.Close();
}

void FailNextWriteHalfway(FaultPlatform& faults) {
  faults.Add(Rule(Call::FileWrite)
                 .Where([](const CallSite& site) { return site.nBytes > 2; })
                 .Nth(1)
                 .FailHalfway(kErrDiskFull));
}

namespace {
#if defined(_WIN32)
const std::string kPlantedLink = "planted link";
#endif
}  // namespace

void PlantLink(FaultPlatform& faults, const std::string& strNativeLink,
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

// Tells whether the link itself is still as planted. The target is not opened, so it may be
// missing; a failed query gives false.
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
