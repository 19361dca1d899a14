// The whole record path, from a caller's text to the bytes in the audit log file: whatever the
// text, the file holds the byte-order mark and whole UTF-16LE lines, each ended by CR LF, one per
// record.
//
// Input: 4 bytes of nUid, then the texts of two records separated by a zero byte.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_env.h"
#include "module/startup.h"
#include "platform/posix/posix_platform.h"
#include "store/bounded_retry.h"
#include "store/record_writer.h"

namespace {

std::string g_strAuditLog;

size_t CountLineEnds(const std::string& strBytes) {
  size_t n = 0;
  for (size_t i = 2; i + 3 < strBytes.size(); i += 2) {
    if (strBytes.compare(i, 4, std::string("\r\0\n\0", 4)) == 0) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& strDir = velm::fuzz::ScratchDir();
  setenv(velm::posix::kRegistryRootVariable, (strDir + "/registry").c_str(), 1);
  velm::fuzz::SetPath(velm::g_LogDir, strDir + "/");
  g_strAuditLog = strDir + "/PluginLog.txt";
  velm::fuzz::SetPath(velm::g_AuditLogFile, g_strAuditLog);
  velm::CBoundedRetry::SetBoundMs(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 4 || nSize > 3 * velm::LOG_BUFFER_SIZE) return 0;
  int32_t nUid;
  memcpy(&nUid, pData, 4);
  const std::string strInput(reinterpret_cast<const char*>(pData) + 4, nSize - 4);
  const size_t nZero = strInput.find('\0');
  const std::string strFirst = strInput.substr(0, nZero);
  const std::string strSecond = nZero == std::string::npos ? "" : strInput.substr(nZero + 1);

  unlink(g_strAuditLog.c_str());
  velm::WriteLogRecord("audit", nUid, 0, strFirst.c_str());
  velm::WriteLogRecord("warning", nUid, 1, strSecond.c_str());
  const std::string strBytes = velm::fuzz::ReadFile(g_strAuditLog);

  velm::fuzz::Check(strBytes.size() >= 2 && strBytes.compare(0, 2, "\xFF\xFE") == 0,
                    "the file begins with the byte-order mark");
  velm::fuzz::Check(strBytes.size() % 2 == 0, "the file holds whole UTF-16 code units");
  velm::fuzz::Check(strBytes.size() >= 6 &&
                        strBytes.compare(strBytes.size() - 4, 4, std::string("\r\0\n\0", 4)) == 0,
                    "the file ends with CR LF");
  velm::fuzz::Check(CountLineEnds(strBytes) == 2, "each record is one line");
  return 0;
}
