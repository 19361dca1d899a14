// UTF-8 and UTF-16, converted as the system converts code page 65001 (flags 0): an ill-formed
// UTF-8 sequence becomes one U+FFFD for its longest valid start, an unpaired surrogate becomes
// U+FFFD. The one conversion the backends, the module and the tools use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character from the n (at least 1) bytes at p; the bytes it took.
size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t* pCp);
// One character from the n (at least 1) code units at p; the units it took.
size_t DecodeUtf16(const char16_t* p, size_t n, char32_t* pCp);
// The character's bytes (at most 4) or code units (at most 2) at pOut; how many.
size_t EncodeUtf8(char32_t cp, unsigned char* pOut);
size_t EncodeUtf16(char32_t cp, char16_t* pOut);

std::u16string Utf8ToUtf16(std::string_view strUtf8);
std::string Utf16ToUtf8(std::u16string_view strUtf16);

}  // namespace velm
