// The record decoder of the velm_decode tool over arbitrary bytes: the records, the line ends
// between them and the tail put back together give the input again, every record converts to
// well-formed UTF-8, and the strict check finds a fault inside the file or finds the file whole.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_env.h"
#include "tools/record_decoder.h"

namespace {

// Whether s is well-formed UTF-8 with no surrogate code points.
bool WellFormedUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    i += n + 1;
  }
  return true;
}

std::u16string Units(const uint8_t* p, size_t nUnits) {
  std::u16string s;
  for (size_t i = 0; i < nUnits; ++i)
    s.push_back(static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const velm::tools::RecordFile file = velm::tools::DecodeRecords(pData, nSize);
  velm::fuzz::Check(file.bOddByte == (nSize % 2 != 0), "an odd length is reported");
  std::u16string strJoined = file.bHasByteOrderMark ? u"\uFEFF" : u"";
  for (const std::u16string& strRecord : file.records) {
    strJoined += strRecord;
    strJoined += u"\r\n";
    velm::fuzz::Check(WellFormedUtf8(velm::tools::ToUtf8(strRecord)), "records convert to UTF-8");
  }
  strJoined += file.strTail;
  velm::fuzz::Check(strJoined == Units(pData, nSize / 2),
                    "records, line ends and tail give the input");
  velm::fuzz::Check(WellFormedUtf8(velm::tools::ToUtf8(file.strTail)),
                    "the tail converts to UTF-8");
  velm::fuzz::Check(file.offsets.size() == file.records.size(), "each record has its offset");

  velm::tools::Fault fault;
  if (velm::tools::FindFault(pData, nSize, &fault)) {
    velm::fuzz::Check(fault.nOffset <= nSize && !fault.strWhat.empty(),
                      "a fault is named and lies inside the file");
  } else {
    velm::fuzz::Check(file.bHasByteOrderMark && file.strTail.empty() && !file.bOddByte,
                      "a file without fault is whole lines behind the byte-order mark");
  }
  return 0;
}
