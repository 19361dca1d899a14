// The bytes WriteNormalLog appends for one record whose text has nothing to decode: the line
// "<uid>|audit|<text>" with its CR LF, each byte of the (ASCII) text one UTF-16LE code unit. The
// benchmarks append the same bytes with bare system calls to compare a record with its floor.
#pragma once

#include <string>

namespace velm_bench {

inline std::string RecordBytes(int nUid, const char* pszText) {
  const std::string strLine = std::to_string(nUid) + "|audit|" + pszText + "\r\n";
  std::string out;
  for (char c : strLine) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace velm_bench
