// The module's Chinese messages: decoded from the UTF-8 of the sources and converted once into
// the system's ANSI code page, so every trace line holds the bytes an operator's tools expect.
#include "base/ansi_text.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/lock.h"
#include "platform/platform.h"
#include "platform/unicode.h"

namespace velm {

namespace {

std::string Convert(const char* pszUtf8) {
  // A malformed literal still shows in the trace, its broken sequences as U+FFFD.
  const std::u16string strWide = Utf8ToUtf16(pszUtf8);
  if (strWide.empty()) return std::string();
  const int nWide = static_cast<int>(strWide.size());
  const Result<int> needed = Sys().WideToAnsi(strWide.data(), nWide, nullptr, 0);
  // Better the UTF-8 than nothing.
  if (needed.Failed() || needed.Value() <= 0) return std::string(pszUtf8);
  std::string strAnsi(static_cast<size_t>(needed.Value()), '\0');
  const Result<int> done = Sys().WideToAnsi(strWide.data(), nWide, strAnsi.data(), needed.Value());
  if (done.Failed() || done.Value() <= 0) return std::string(pszUtf8);
  strAnsi.resize(static_cast<size_t>(done.Value()));
  return strAnsi;
}

// The converted texts, keyed by the literal and the code page, so a test that switches the code
// page gets fresh text. Map nodes never move, so a returned pointer stays valid until the module
// is unloaded.
class CTextCache {
 public:
  const char* Get(const char* pszUtf8, uint32_t nCodePage) {
    CSingleLock guard(m_lock);
    const auto key = std::make_pair(pszUtf8, nCodePage);
    auto it = m_texts.find(key);
    if (it == m_texts.end()) it = m_texts.emplace(key, Convert(pszUtf8)).first;
    return it->second.c_str();
  }

 private:
  CCriticalSection m_lock;
  std::map<std::pair<const char*, uint32_t>, std::string> m_texts;
};

CTextCache& TextCache() {
  static CTextCache s_cache;
  return s_cache;
}

}  // namespace

const char* AnsiText(const char* pszUtf8) {
  if (!pszUtf8) return "";
  return TextCache().Get(pszUtf8, Sys().AnsiCodePage());
}

}  // namespace velm
