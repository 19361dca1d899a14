// The record decoder of tools/: UTF-16LE bytes, the byte-order mark, CR LF lines.
#include "tools/record_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace velm::tools {
namespace {

// Feeds hand-built bytes to the decoder and checks the records, the unfinished tail and the flags
// it returns. Utf16Le writes each unit low byte first, so U+4E2D becomes 2D 4E, and adds no
// byte-order mark; a test that wants one puts FF FE in front.
std::string Utf16Le(const std::u16string& strText) {
  std::string out;
  for (char16_t c : strText) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(RecordDecoder, SplitsRecordsAtCrLfOnly) {
  const std::string strBytes =
      "\xFF\xFE" + Utf16Le(u"1|audit|a\r\n2|audit|b\rc\nd\r\n3|audit|\u4E2D\r\n4|audit|tail");
  const RecordFile file = DecodeRecords(strBytes.data(), strBytes.size());
  EXPECT_TRUE(file.bHasByteOrderMark);
  ASSERT_EQ(file.records.size(), 3u);
  EXPECT_EQ(file.records[0], u"1|audit|a");
  EXPECT_EQ(file.records[1], u"2|audit|b\rc\nd");  // a lone CR or LF belongs to the record
  EXPECT_EQ(ToUtf8(file.records[2]), "3|audit|\xE4\xB8\xAD");
  EXPECT_EQ(file.strTail, u"4|audit|tail");
  EXPECT_FALSE(file.bOddByte);
}

TEST(RecordDecoder, MarkCountsOnlyAtTheStart) {
  // The extra 0x41 makes the length odd: half a unit sets bOddByte and adds nothing to strTail.
  const std::string strBytes = Utf16Le(u"1|audit|a\r\n\uFEFF2|audit|b\r\n") + "\x41";
  const RecordFile file = DecodeRecords(strBytes.data(), strBytes.size());
  EXPECT_FALSE(file.bHasByteOrderMark);
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[1], u"\uFEFF2|audit|b");
  EXPECT_TRUE(file.strTail.empty());
  EXPECT_TRUE(file.bOddByte);
}

TEST(RecordDecoder, EmptyAndMarkOnlyFiles) {
  EXPECT_TRUE(DecodeRecords("", 0).records.empty());
  const RecordFile file = DecodeRecords("\xFF\xFE", 2);
  EXPECT_TRUE(file.bHasByteOrderMark);
  EXPECT_TRUE(file.records.empty());
  EXPECT_TRUE(file.strTail.empty());
}

TEST(RecordDecoder, Utf8OfSurrogates) {
  // Held as the pair D83D DE00, which must be joined into one four-byte sequence.
  EXPECT_EQ(ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // An unpaired surrogate becomes U+FFFD (EF BF BD), and the x after it is kept.
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

TEST(RecordDecoder, MissingFileIsReported) {
  RecordFile file;
  std::string strError;
  EXPECT_FALSE(ReadRecordFile("no-such-dir/no-such-file.txt", &file, &strError));
  EXPECT_NE(strError.find("no-such-file.txt"), std::string::npos);
}

}  // namespace
}  // namespace velm::tools
