// CRegistry: the module's way to the registry, a wrapper around one open key over the platform
// seam (only the secret setting is read through the seam's own call, LoadSecret).
// Callers keep it as a local object: open one key, read or write values, close (or let it go).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // As OpenKey, without the trace: for a key whose absence is an ordinary case.
  int TryOpenKey(RegKey hRoot, const char* pszSubKey);
  // pszBuf holds 260 bytes; a longer text is cut to 259 bytes and terminated.
  int ReadString(const char* pszName, char* pszBuf);
  // Exactly 4 bytes of data, read as a little-endian number; anything else is refused.
  int ReadDword(const char* pszName, uint32_t* pdwValue);
  // A REG_DWORD value (ReadDword takes any four bytes).
  int ReadTypedDword(const char* pszName, uint32_t* pdwValue);
  // A REG_SZ value of at most nMaxSize bytes, up to its first NUL; a longer value or one of
  // another type is refused.
  int ReadText(const char* pszName, std::string* pText, uint32_t nMaxSize);
  int WriteDword(const char* pszName, uint32_t dwValue);
  // As WriteDword, for a counter that a crash of the machine may set back (or leave unreadable):
  // the write does not wait for the disk.
  int WriteCounter(const char* pszName, uint32_t dwValue);
  // Every value of the key, with its type and data.
  int EnumValues(std::vector<Platform::RegValue>* pValues);
  void Close();

  // Status of the last registry call made through the object.
  int32_t m_lResult = 0;
  uint32_t m_dwType = 0;
  uint32_t m_dwSize = 0;
  RegKey m_hKey = 0;
  std::string m_strKey;

 private:
  int WriteDwordValue(const char* pszName, uint32_t dwValue, bool bLazily);
};

}  // namespace velm
