// The one decimal parser of the module, for ANSI and UTF-16 text alike.
#pragma once

#include <cstdint>

namespace velm {

// The signed decimal number at the start of the text: an optional sign, then digits; 0 when no
// digit follows. Values beyond 32 bits are held at the limit.
template <typename Char>
int32_t LeadingDecimal(const Char* p) {
  bool bNegative = false;
  if (*p == Char('+') || *p == Char('-')) bNegative = *p++ == Char('-');
  int64_t nValue = 0;
  for (; *p >= Char('0') && *p <= Char('9'); ++p) {
    if (nValue <= INT32_MAX) nValue = nValue * 10 + (*p - Char('0'));
  }
  if (bNegative) nValue = -nValue;
  if (nValue > INT32_MAX) return INT32_MAX;
  if (nValue < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(nValue);
}

}  // namespace velm
