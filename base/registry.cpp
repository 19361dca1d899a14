// CRegistry: opening a key, reading a text or a DWORD value, writing a DWORD value.
#include "base/registry.h"

#include <cstring>

#include "base/ansi_text.h"
#include "base/module_state.h"
#include "base/trace.h"

namespace velm {

namespace {

constexpr size_t STRING_QUERY_BUFFER = 1024;
// Smaller than the buffer, so the text read is always terminated, even when stored without one.
constexpr uint32_t STRING_QUERY_LIMIT = 1000;

}  // namespace

CRegistry::~CRegistry() { Close(); }

int CRegistry::OpenKey(RegKey hRoot, const char* pszSubKey) {
  if (!pszSubKey) pszSubKey = "";
  if (TryOpenKey(hRoot, pszSubKey)) return 1;
  WriteDebug(0, AnsiText(u8"打开注册表%s 失败 %d"), pszSubKey, static_cast<int>(m_lResult));
  return 0;
}

int CRegistry::TryOpenKey(RegKey hRoot, const char* pszSubKey) {
  if (!pszSubKey) pszSubKey = "";
  // One key per object: a second open must not leak the first handle.
  Close();
  m_strKey = pszSubKey;
  RegKey hKey = 0;
  const WinError err = Sys().RegOpenKey(hRoot, pszSubKey, &hKey).Error();
  m_hKey = err == kErrSuccess ? hKey : 0;
  m_lResult = static_cast<int32_t>(err);
  m_dwType = 0;
  m_dwSize = 0;
  return err == kErrSuccess ? 1 : 0;
}

int CRegistry::ReadString(const char* pszName, char* pszBuf) {
  if (!m_hKey || !pszName || !pszBuf) return 0;
  char szString[STRING_QUERY_BUFFER] = {};
  uint32_t dwType = 0;
  uint32_t dwSize = STRING_QUERY_LIMIT;
  const WinError err = Sys().RegQueryValue(m_hKey, pszName, &dwType, szString, &dwSize).Error();
  m_lResult = static_cast<int32_t>(err);
  m_dwType = dwType;
  m_dwSize = dwSize;
  if (err != kErrSuccess) return 0;
  // The caller's buffer holds 260 bytes: a longer text is cut rather than overflowing it.
  const size_t nLen = strnlen(szString, PATH_BUFFER_SIZE - 1);
  memcpy(pszBuf, szString, nLen);
  pszBuf[nLen] = '\0';
  return 1;
}

int CRegistry::ReadDword(const char* pszName, uint32_t* pdwValue) {
  if (!m_hKey || !pszName || !pdwValue) return 0;
  unsigned char dwDest[4] = {};
  uint32_t dwType = 0;
  uint32_t dwSize = sizeof dwDest;
  const WinError err = Sys().RegQueryValue(m_hKey, pszName, &dwType, dwDest, &dwSize).Error();
  m_lResult = static_cast<int32_t>(err);
  m_dwType = dwType;
  m_dwSize = dwSize;
  if (err != kErrSuccess) return 0;
  // Fewer than 4 bytes are not a number; the caller keeps its value as for a missing one.
  if (dwSize != sizeof dwDest) return 0;
  *pdwValue = DwordFromBytes(dwDest);
  return 1;
}

int CRegistry::ReadTypedDword(const char* pszName, uint32_t* pdwValue) {
  uint32_t dwValue = 0;
  if (!ReadDword(pszName, &dwValue) || m_dwType != kRegDword) return 0;
  *pdwValue = dwValue;
  return 1;
}

int CRegistry::ReadText(const char* pszName, std::string* pText, uint32_t nMaxSize) {
  if (!m_hKey || !pszName || !pText) return 0;
  std::vector<char> data(nMaxSize);
  uint32_t dwType = 0;
  uint32_t dwSize = nMaxSize;
  const WinError err = Sys().RegQueryValue(m_hKey, pszName, &dwType, data.data(), &dwSize).Error();
  m_lResult = static_cast<int32_t>(err);
  m_dwType = dwType;
  m_dwSize = dwSize;
  if (err != kErrSuccess || dwType != kRegSz || dwSize > nMaxSize) return 0;
  pText->assign(data.data(), strnlen(data.data(), dwSize));
  return 1;
}

int CRegistry::EnumValues(std::vector<Platform::RegValue>* pValues) {
  if (!m_hKey || !pValues) return 0;
  const WinError err = Sys().RegEnumValues(m_hKey, pValues).Error();
  m_lResult = static_cast<int32_t>(err);
  return err == kErrSuccess ? 1 : 0;
}

int CRegistry::WriteDword(const char* pszName, uint32_t dwValue) {
  return WriteDwordValue(pszName, dwValue, false);
}

int CRegistry::WriteCounter(const char* pszName, uint32_t dwValue) {
  return WriteDwordValue(pszName, dwValue, true);
}

int CRegistry::WriteDwordValue(const char* pszName, uint32_t dwValue, bool bLazily) {
  if (!m_hKey || !pszName) return 0;
  unsigned char data[kDwordSize] = {};
  DwordToBytes(dwValue, data);
  const WinError err =
      bLazily ? Sys().RegSetValueLazily(m_hKey, pszName, kRegDword, data, sizeof data).Error()
              : Sys().RegSetValue(m_hKey, pszName, kRegDword, data, sizeof data).Error();
  m_lResult = static_cast<int32_t>(err);
  m_dwType = kRegDword;
  m_dwSize = sizeof data;
  return err == kErrSuccess ? 1 : 0;
}

void CRegistry::Close() {
  if (!m_hKey) return;
  Sys().RegCloseKey(m_hKey);
  m_hKey = 0;
}

}  // namespace velm
