// UrlDecodeInPlace on arbitrary strings: it stays inside the string, returns its argument, and
// decodes as the record writer documents it wherever every "%" has two bytes after it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "store/record_writer.h"

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The decoding written out plainly: '+' to space, then each "%" and the two bytes after it to
// the byte (16 x value(h) + value(l)) mod 256. Only for strings whose every "%" has two bytes
// after it.
std::string Reference(std::string s) {
  for (char& c : s) {
    if (c == '+') c = ' ';
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int n = 16 * HexValue(static_cast<unsigned char>(s[i + 1])) +
                    HexValue(static_cast<unsigned char>(s[i + 2]));
      out.push_back(static_cast<char>(n & 0xFF));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether every "%" that the decoding meets has two bytes after it.
bool PairsComplete(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 4 * velm::LOG_BUFFER_SIZE) return 0;
  const std::string strIn(reinterpret_cast<const char*>(pData),
                          strnlen(reinterpret_cast<const char*>(pData), nSize));
  // Exactly the string and its terminator: any access beyond is reported by AddressSanitizer.
  std::vector<char> buf(strIn.begin(), strIn.end());
  buf.push_back('\0');
  char* pOut = velm::UrlDecodeInPlace(buf.data());
  velm::fuzz::Check(pOut == buf.data(), "returns its argument");
  // The decoded bytes end at the first zero byte (a %00 ends the line).
  const std::string strOut(pOut, strnlen(pOut, buf.size()));
  velm::fuzz::Check(strOut.size() < buf.size(), "the result is terminated inside the string");
  if (PairsComplete(strIn)) {
    const std::string strRef = Reference(strIn);
    velm::fuzz::Check(strOut == strRef.substr(0, strlen(strRef.c_str())), "decodes as documented");
  }
  velm::fuzz::Check(velm::UrlDecodeInPlace(nullptr) == nullptr, "a null pointer gives null");
  return 0;
}
