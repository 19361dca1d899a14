// ASCII letters without regard to case, as Windows compares the names of files, registry keys
// and values, and ini sections and keys: 'A' to 'Z' fold to 'a' to 'z', every other byte stays.
// The one such folding the backends, the module and the tools use.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace velm {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLowerCase(std::string_view str) {
  std::string strOut(str);
  std::transform(strOut.begin(), strOut.end(), strOut.begin(), AsciiLower);
  return strOut;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

}  // namespace velm
