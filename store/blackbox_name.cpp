// The BlackBox file name (store/blackbox_name.h): its format and the tests of a name and a path.
#include "store/blackbox_name.h"

#include <cstdio>
#include <cstring>

#include "base/module_state.h"

namespace velm {

namespace {

constexpr size_t BLACKBOX_PREFIX_LEN = sizeof BLACKBOX_PREFIX - 1;
constexpr size_t BLACKBOX_SUFFIX_LEN = sizeof BLACKBOX_SUFFIX - 1;
constexpr size_t BLACKBOX_NUMBER_DIGITS = 10;

}  // namespace

bool FormatBlackBoxPath(char* pszPath, size_t nSize, uint32_t n) {
  const int nLen = snprintf(pszPath, nSize, "%s%s%d%s", g_LogDir, BLACKBOX_PREFIX,
                            static_cast<int32_t>(n), BLACKBOX_SUFFIX);
  return nLen >= 0 && static_cast<size_t>(nLen) < nSize;
}

bool IsBlackBoxFileName(const char* pszName) {
  if (!pszName) return false;
  const size_t nLen = strlen(pszName);
  if (nLen < BLACKBOX_PREFIX_LEN + BLACKBOX_SUFFIX_LEN) return false;
  if (memcmp(pszName, BLACKBOX_PREFIX, BLACKBOX_PREFIX_LEN) != 0) return false;
  if (memcmp(pszName + nLen - BLACKBOX_SUFFIX_LEN, BLACKBOX_SUFFIX, BLACKBOX_SUFFIX_LEN) != 0) {
    return false;
  }
  // The part between prefix and suffix stays one name in the log directory: no separator and no
  // "..", and no tab, which ends the path in a list entry, nor another control character.
  const char* pEnd = pszName + nLen - BLACKBOX_SUFFIX_LEN;
  for (const char* p = pszName + BLACKBOX_PREFIX_LEN; p < pEnd; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
    if (c == '.' && p + 1 < pEnd && p[1] == '.') return false;
  }
  return true;
}

bool IsBlackBoxFilePath(const char* pszPath) {
  if (!pszPath) return false;
  const size_t nDirLen = strnlen(g_LogDir, sizeof g_LogDir);
  if (nDirLen == 0 || strncmp(pszPath, g_LogDir, nDirLen) != 0) return false;
  return IsBlackBoxFileName(pszPath + nDirLen);
}

bool ParseBlackBoxNumber(const char* pszName, uint64_t* pNumber) {
  if (!IsBlackBoxFileName(pszName)) return false;
  const size_t nDigits = strlen(pszName) - BLACKBOX_PREFIX_LEN - BLACKBOX_SUFFIX_LEN;
  if (nDigits == 0 || nDigits > BLACKBOX_NUMBER_DIGITS) return false;
  uint64_t nNumber = 0;
  for (const char* p = pszName + BLACKBOX_PREFIX_LEN; p < pszName + BLACKBOX_PREFIX_LEN + nDigits;
       ++p) {
    if (*p < '0' || *p > '9') return false;
    nNumber = nNumber * 10 + static_cast<uint64_t>(*p - '0');
  }
  *pNumber = nNumber;
  return true;
}

}  // namespace velm
