// The lines of the module's UTF-16LE files, as the writers store them and the tools read them
// back. The audit log file (and so every BlackBox file) holds records "<nUid>|<category>|<text>";
// the failed-file list holds lines of the same shape, "<nUid>\t<nType>\t<path>". Every line ends
// with CR LF, the last one too, and the lines follow one another behind the byte-order mark.
#pragma once

#include <string_view>

namespace velm {

// UTF-16LE's byte-order mark: the first two bytes of the audit log file and of the failed-file
// list, and nowhere else.
inline constexpr unsigned char BYTE_ORDER_MARK[2] = {0xFF, 0xFE};

inline constexpr char RECORD_FIELD_SEPARATOR = '|';
inline constexpr char FAILED_LINE_FIELD_SEPARATOR = '\t';

// The categories of the records of WriteNormalLog and of WriteAlarmLog.
inline constexpr char RECORD_CATEGORY_AUDIT[] = "audit";
inline constexpr char RECORD_CATEGORY_ALARM[] = "warning";

// The end of every line, as text and as the four bytes it is stored as.
inline constexpr char LINE_END[] = "\r\n";
inline constexpr unsigned char LINE_END_BYTES[4] = {0x0D, 0x00, 0x0A, 0x00};

// A line without its line end, split at its first two separators: for a record its uid, its
// category and its text (which may hold separators of its own).
struct LineFields {
  std::string_view strFirst;
  std::string_view strSecond;
  std::string_view strRest;
};

// false, and *pFields untouched, when the line has fewer than two separators.
inline bool SplitLineFields(std::string_view strLine, char cSeparator, LineFields* pFields) {
  const size_t nFirst = strLine.find(cSeparator);
  if (nFirst == std::string_view::npos) return false;
  const size_t nSecond = strLine.find(cSeparator, nFirst + 1);
  if (nSecond == std::string_view::npos) return false;
  pFields->strFirst = strLine.substr(0, nFirst);
  pFields->strSecond = strLine.substr(nFirst + 1, nSecond - nFirst - 1);
  pFields->strRest = strLine.substr(nSecond + 1);
  return true;
}

}  // namespace velm
