// Reads audit log and BlackBox files back into records: UTF-16LE text behind the byte-order mark
// FF FE, one record per line, each line ended by CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velm::tools {

struct RecordFile {
  bool bHasByteOrderMark = false;
  // Each record's text without its CR LF, and the byte offset in the file where it begins.
  std::vector<std::u16string> records;
  std::vector<size_t> offsets;
  // Text after the last CR LF: a record that lost its line end, or a record being written.
  std::u16string strTail;
  // The data ended in the middle of a UTF-16 code unit.
  bool bOddByte = false;
};

// Splits the bytes of a whole file into records. A byte-order mark counts only at offset 0;
// one anywhere else stays in the text of its record.
RecordFile DecodeRecords(const void* pData, size_t nBytes);

// The first thing in the bytes of a file that the module never writes: no byte-order mark, a CR
// or LF that is not part of a CR LF, a NUL, an unpaired surrogate, a last line without its CR LF,
// half a code unit at the end. nOffset is the byte offset where it is.
struct Fault {
  size_t nOffset = 0;
  std::string strWhat;
};
bool FindFault(const void* pData, size_t nBytes, Fault* pFault);

// The whole content of a file ("-" for standard input); false, with a message that names the
// file and says what is wrong, when it is a directory or cannot be opened or read.
bool ReadWholeFile(const std::string& strPath, std::string* pData, std::string* pError);

// Reads and decodes a file; false (and a message) when it cannot be read.
bool ReadRecordFile(const std::string& strPath, RecordFile* pFile, std::string* pError);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& strText);

}  // namespace velm::tools
