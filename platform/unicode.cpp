// UTF-8 and UTF-16 conversion (see unicode.h).
#include "platform/unicode.h"

namespace velm {

size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t* pCp) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    *pCp = c;
    return 1;
  }
  size_t nLen;
  char32_t cp;
  // The range of the second byte: narrower after the leads that could start an overlong form,
  // a surrogate or a character past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    nLen = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    nLen = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    nLen = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *pCp = kReplacementCharacter;
    return 1;
  }
  for (size_t i = 1; i < nLen; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) {
      *pCp = kReplacementCharacter;
      return i;
    }
    cp = cp << 6 | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *pCp = cp;
  return nLen;
}

size_t DecodeUtf16(const char16_t* p, size_t n, char32_t* pCp) {
  const char16_t u = p[0];
  if (u >= 0xD800 && u <= 0xDBFF && n > 1 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    *pCp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (p[1] - 0xDC00u);
    return 2;
  }
  *pCp = u >= 0xD800 && u <= 0xDFFF ? kReplacementCharacter : u;
  return 1;
}

size_t EncodeUtf8(char32_t cp, unsigned char* pOut) {
  if (cp < 0x80) {
    pOut[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    pOut[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    pOut[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    pOut[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    pOut[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    pOut[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  pOut[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
  pOut[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  pOut[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  pOut[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t EncodeUtf16(char32_t cp, char16_t* pOut) {
  if (cp < 0x10000) {
    pOut[0] = static_cast<char16_t>(cp);
    return 1;
  }
  pOut[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
  pOut[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return 2;
}

std::u16string Utf8ToUtf16(std::string_view strUtf8) {
  std::u16string strOut;
  strOut.reserve(strUtf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(strUtf8.data());
  for (size_t i = 0; i < strUtf8.size();) {
    char32_t cp;
    i += DecodeUtf8(p + i, strUtf8.size() - i, &cp);
    char16_t units[2];
    strOut.append(units, EncodeUtf16(cp, units));
  }
  return strOut;
}

std::string Utf16ToUtf8(std::u16string_view strUtf16) {
  std::string strOut;
  strOut.reserve(strUtf16.size());
  for (size_t i = 0; i < strUtf16.size();) {
    char32_t cp;
    i += DecodeUtf16(strUtf16.data() + i, strUtf16.size() - i, &cp);
    unsigned char bytes[4];
    strOut.append(reinterpret_cast<const char*>(bytes), EncodeUtf8(cp, bytes));
  }
  return strOut;
}

}  // namespace velm
