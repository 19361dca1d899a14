// The record decoder: UTF-16LE bytes to records, and records to UTF-8.
#include "tools/record_decoder.h"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace velm::tools {

RecordFile DecodeRecords(const void* pData, size_t nBytes) {
  RecordFile file;
  const auto* p = static_cast<const unsigned char*>(pData);
  size_t nUnits = nBytes / 2;
  file.bOddByte = nBytes % 2 != 0;
  size_t i = 0;
  if (nUnits > 0 && p[0] == 0xFF && p[1] == 0xFE) {
    file.bHasByteOrderMark = true;
    i = 1;
  }
  std::u16string strLine;
  for (; i < nUnits; ++i) {
    const char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == u'\n' && !strLine.empty() && strLine.back() == u'\r') {
      strLine.pop_back();
      file.records.push_back(std::move(strLine));
      strLine.clear();
      continue;
    }
    strLine.push_back(c);
  }
  file.strTail = std::move(strLine);
  return file;
}

bool ReadRecordFile(const std::string& strPath, RecordFile* pFile, std::string* pError) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) {
    if (pError) *pError = "cannot open " + strPath;
    return false;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    if (pError) *pError = "cannot read " + strPath;
    return false;
  }
  *pFile = DecodeRecords(data.data(), data.size());
  return true;
}

std::string ToUtf8(const std::u16string& strText) {
  std::string out;
  out.reserve(strText.size());
  for (size_t i = 0; i < strText.size(); ++i) {
    uint32_t cp = strText[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < strText.size() && strText[i + 1] >= 0xDC00 &&
        strText[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (strText[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace velm::tools
