// The module's own Chinese messages, kept in the sources as UTF-8 and written in the system's
// ANSI code page (GBK under code page 936).
#pragma once

namespace velm {

// pszUtf8 must be a string literal. The converted text is made once per process and cached;
// safe from any thread.
const char* AnsiText(const char* pszUtf8);
// For u8"..." literals, which are char8_t text in C++20.
inline const char* AnsiText(const char8_t* pszUtf8) {
  return AnsiText(reinterpret_cast<const char*>(pszUtf8));
}

}  // namespace velm
