// CRegistry: the module's one way to the registry, a wrapper around one open key.
// Callers keep it as a local object: open one key, read or write values, close (or let it go).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace velm {

class CRegistry {
 public:
  explicit CRegistry(RegKey hKey = 0) : m_hKey(hKey) {}
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;
  virtual ~CRegistry();

  // 1 when the key was opened with full access, else 0 (and a "[F]" trace line).
  int OpenKey(RegKey hRoot, const char* pszSubKey);
  // pszBuf holds 260 bytes; a longer text is cut to 259 bytes and terminated.
  int ReadString(const char* pszName, char* pszBuf);
  // Exactly 4 bytes of data, read as a little-endian number; anything else is refused.
  int ReadDword(const char* pszName, uint32_t* pdwValue);
  int WriteDword(const char* pszName, uint32_t dwValue);
  void Close();

  // Status of the last registry call made through the object.
  int32_t m_lResult = 0;
  uint32_t m_dwType = 0;
  uint32_t m_dwSize = 0;
  RegKey m_hKey = 0;
  std::string m_strKey;
};

}  // namespace velm
