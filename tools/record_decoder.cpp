// The record decoder: UTF-16LE bytes to records, and records to UTF-8.
#include "tools/record_decoder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/unicode.h"
#include "store/record_format.h"

namespace velm::tools {

RecordFile DecodeRecords(const void* pData, size_t nBytes) {
  RecordFile file;
  const auto* p = static_cast<const unsigned char*>(pData);
  size_t nUnits = nBytes / 2;
  file.bOddByte = nBytes % 2 != 0;
  size_t i = 0;
  if (nUnits > 0 && p[0] == BYTE_ORDER_MARK[0] && p[1] == BYTE_ORDER_MARK[1]) {
    file.bHasByteOrderMark = true;
    i = 1;
  }
  std::u16string strLine;
  size_t nLineStart = 2 * i;
  for (; i < nUnits; ++i) {
    const char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == u'\n' && !strLine.empty() && strLine.back() == u'\r') {
      strLine.pop_back();
      file.records.push_back(std::move(strLine));
      file.offsets.push_back(nLineStart);
      strLine.clear();
      nLineStart = 2 * (i + 1);
      continue;
    }
    strLine.push_back(c);
  }
  file.strTail = std::move(strLine);
  return file;
}

bool FindFault(const void* pData, size_t nBytes, Fault* pFault) {
  const auto* p = static_cast<const unsigned char*>(pData);
  auto fault = [pFault](size_t nOffset, const char* pszWhat) {
    pFault->nOffset = nOffset;
    pFault->strWhat = pszWhat;
    return true;
  };
  if (nBytes < 2 || p[0] != BYTE_ORDER_MARK[0] || p[1] != BYTE_ORDER_MARK[1]) {
    return fault(0, nBytes == 0 ? "empty file: no byte-order mark (FF FE)"
                                : "no byte-order mark (FF FE): not a UTF-16LE file of the module");
  }
  const size_t nUnits = nBytes / 2;
  auto unit = [p](size_t i) { return static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
  size_t nLineStart = 2;
  for (size_t i = 1; i < nUnits; ++i) {
    const char16_t c = unit(i);
    if (c == u'\r') {
      if (i + 1 < nUnits && unit(i + 1) == u'\n') {
        ++i;
        nLineStart = 2 * (i + 1);
        continue;
      }
      if (i + 1 < nUnits) return fault(2 * i, "CR not followed by LF inside a line");
    } else if (c == u'\n') {
      return fault(2 * i, "LF without CR inside a line");
    } else if (c == 0) {
      return fault(2 * i, "NUL character");
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= nUnits || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) {
        return fault(2 * i, "high surrogate without its low half");
      }
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fault(2 * i, "low surrogate without its high half");
    }
  }
  if (nLineStart < 2 * nUnits) return fault(nLineStart, "last line has no line end (CR LF)");
  if (nBytes % 2 != 0) return fault(nBytes - 1, "odd length: the file ends in half a character");
  return false;
}

bool ReadWholeFile(const std::string& strPath, std::string* pData, std::string* pError) {
  auto fail = [&](const std::string& strWhat) {
    if (pError)
      *pError = (strPath == "-" ? std::string("standard input") : strPath) + ": " + strWhat;
    return false;
  };
  FILE* f = nullptr;
  if (strPath == "-") {
#if defined(_WIN32)
    // Text mode would turn CR LF into LF and shift the bytes of the UTF-16 units.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    f = stdin;
  } else {
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0) return fail(strerror(errno));
    // On Linux fopen can open a directory for reading and only the read fails, so it is caught
    // here.
    if (S_ISDIR(st.st_mode)) return fail("is a directory, not a file");
    f = fopen(strPath.c_str(), "rb");
    if (!f) return fail(strerror(errno));
  }
  pData->clear();
  char buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) pData->append(buf, n);
  const bool bError = ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int nErrno = errno;
  if (f != stdin) fclose(f);
  if (bError) return fail(std::string("read failed: ") + strerror(nErrno));
  return true;
}

bool ReadRecordFile(const std::string& strPath, RecordFile* pFile, std::string* pError) {
  std::string data;
  if (!ReadWholeFile(strPath, &data, pError)) return false;
  *pFile = DecodeRecords(data.data(), data.size());
  return true;
}

std::string ToUtf8(const std::u16string& strText) { return Utf16ToUtf8(strText); }

}  // namespace velm::tools
