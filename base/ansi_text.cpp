// The module's Chinese messages: decoded from the UTF-8 of the sources and converted once into
// the system's ANSI code page, so every trace line holds the bytes an operator's tools expect.
#include "base/ansi_text.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/lock.h"
#include "platform/platform.h"

namespace velm {

namespace {

// Strict UTF-8 decoding; a malformed sequence gives U+FFFD for its first byte so a broken literal
// still shows up in the trace rather than vanishing.
std::u16string DecodeUtf8(const char* pszUtf8) {
  std::u16string strWide;
  const auto* p = reinterpret_cast<const unsigned char*>(pszUtf8);
  while (*p) {
    uint32_t cp = 0;
    int nExtra = 0;
    uint32_t cpMin = 0;
    if (*p < 0x80) {
      cp = *p;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      nExtra = 1;
      cpMin = 0x80;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      nExtra = 2;
      cpMin = 0x800;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07;
      nExtra = 3;
      cpMin = 0x10000;
    } else {
      strWide.push_back(u'\uFFFD');
      ++p;
      continue;
    }
    int i = 1;
    for (; i <= nExtra; ++i) {
      if ((p[i] & 0xC0) != 0x80) break;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (i <= nExtra || cp < cpMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      strWide.push_back(u'\uFFFD');
      ++p;
      continue;
    }
    p += nExtra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      strWide.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      strWide.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      strWide.push_back(static_cast<char16_t>(cp));
    }
  }
  return strWide;
}

std::string Convert(const char* pszUtf8) {
  const std::u16string strWide = DecodeUtf8(pszUtf8);
  if (strWide.empty()) return std::string();
  const int nWide = static_cast<int>(strWide.size());
  const int nNeeded = Sys().WideToAnsi(strWide.data(), nWide, nullptr, 0);
  if (nNeeded <= 0) return std::string(pszUtf8);  // better the UTF-8 than nothing
  std::string strAnsi(static_cast<size_t>(nNeeded), '\0');
  const int nDone = Sys().WideToAnsi(strWide.data(), nWide, strAnsi.data(), nNeeded);
  if (nDone <= 0) return std::string(pszUtf8);
  strAnsi.resize(static_cast<size_t>(nDone));
  return strAnsi;
}

// Keyed by the literal and the code page, so a test that switches the code page gets fresh text.
// Map nodes never move, so a returned pointer stays valid until the module is unloaded.
CCriticalSection g_CacheLock;
std::map<std::pair<const char*, uint32_t>, std::string> g_CachedTexts;

}  // namespace

const char* AnsiText(const char* pszUtf8) {
  if (!pszUtf8) return "";
  const uint32_t nCodePage = Sys().AnsiCodePage();
  CSingleLock guard(g_CacheLock);
  const auto key = std::make_pair(pszUtf8, nCodePage);
  auto it = g_CachedTexts.find(key);
  if (it == g_CachedTexts.end()) it = g_CachedTexts.emplace(key, Convert(pszUtf8)).first;
  return it->second.c_str();
}

}  // namespace velm
