// The module's own Chinese messages, kept in the sources as UTF-8 and written in the system's
// ANSI code page (GBK under code page 936).
#pragma once

namespace velm {

// pszUtf8 must be a string literal. The converted text is made once per process and cached;
// safe from any thread.
const char* AnsiText(const char* pszUtf8);

}  // namespace velm
