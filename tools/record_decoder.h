// Reads audit log and BlackBox files back into records: UTF-16LE text behind the byte-order mark
// FF FE, one record per line, each line ended by CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velm::tools {

struct RecordFile {
  bool bHasByteOrderMark = false;
  // Each record's text without its CR LF.
  std::vector<std::u16string> records;
  // Text after the last CR LF: a record that lost its line end, or a record being written.
  std::u16string strTail;
  // The data ended in the middle of a UTF-16 code unit.
  bool bOddByte = false;
};

// Splits the bytes of a whole file into records. A byte-order mark counts only at offset 0;
// one anywhere else stays in the text of its record.
RecordFile DecodeRecords(const void* pData, size_t nBytes);

// Reads and decodes a file; false (and a message) when it cannot be read.
bool ReadRecordFile(const std::string& strPath, RecordFile* pFile, std::string* pError);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& strText);

}  // namespace velm::tools
