// The POSIX backend's code pages: 936 as Windows maps it and UTF-8, with the conventions of
// MultiByteToWideChar / WideCharToMultiByte for flags 0.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <string>

#include "platform/posix/posix_platform.h"

namespace velm {
namespace {

using posix::MultiByteToWide;
using posix::WideToMultiByte;

std::u16string ToWide(uint32_t dwCodePage, const std::string& strBytes) {
  int n =
      MultiByteToWide(dwCodePage, strBytes.data(), static_cast<int>(strBytes.size()), nullptr, 0);
  std::u16string str(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWide(dwCodePage, strBytes.data(), static_cast<int>(strBytes.size()),
                            str.data(), n),
            n);
  return str;
}

std::string ToBytes(uint32_t dwCodePage, const std::u16string& strWide) {
  int n = WideToMultiByte(dwCodePage, strWide.data(), static_cast<int>(strWide.size()), nullptr, 0);
  std::string str(static_cast<size_t>(n), '\0');
  EXPECT_EQ(
      WideToMultiByte(dwCodePage, strWide.data(), static_cast<int>(strWide.size()), str.data(), n),
      n);
  return str;
}

struct RoundTrip {
  uint32_t dwCodePage;
  const char* pszBytes;
  const char16_t* pszWide;
};

const RoundTrip kRoundTrips[] = {
    {936, "\xB4\xF2\xBF\xAA\xD7\xA2\xB2\xE1\xB1\xED", u"打开注册表"},
    {936, "\xCA\xA7\xB0\xDC %d", u"失败 %d"},
    {936, "\x80", u"\u20AC"},                    // the euro sign, a single byte in 936
    {936, "\xA1\xA4\xA1\xAA", u"\u00B7\u2014"},  // as Windows maps them
    {936, "\xAA\xA1\xFE\xFE", u"\uE000\uE4C5"},  // user-defined areas
    {936, "\x81\x40\xFE\x4F", u"\u4E02\uFA29"},  // first and a late cell of the grid
    {936, "a|audit|\r\n", u"a|audit|\r\n"},
    {65001, "\xE6\x89\x93\xE5\xBC\x80", u"打开"},
    {65001, "\xF0\x9F\x98\x80", u"\U0001F600"},
    {65001, "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
};

TEST(PosixCodePageTest, RoundTrips) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(testing::Message() << c.dwCodePage << " " << c.pszBytes);
    EXPECT_EQ(ToWide(c.dwCodePage, c.pszBytes), std::u16string(c.pszWide));
    EXPECT_EQ(ToBytes(c.dwCodePage, c.pszWide), std::string(c.pszBytes));
  }
}

TEST(PosixCodePageTest, TerminatorAndSizeConventions) {
  for (uint32_t dwCodePage : {936u, 65001u}) {
    SCOPED_TRACE(dwCodePage);
    // -1 converts the terminator too; 0 for the buffer asks for the size.
    EXPECT_EQ(MultiByteToWide(dwCodePage, "ab", -1, nullptr, 0), 3);
    char16_t wide[8] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(MultiByteToWide(dwCodePage, "ab", -1, wide, 8), 3);
    EXPECT_EQ(wide[2], u'\0');
    EXPECT_EQ(MultiByteToWide(dwCodePage, "ab", 2, wide, 8), 2);
    // Too small: 0 and ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(MultiByteToWide(dwCodePage, "abc", -1, wide, 3), 0);
    EXPECT_EQ(NativePlatform().LastError(), 122u);
    EXPECT_EQ(WideToMultiByte(dwCodePage, u"ab", -1, nullptr, 0), 3);
    char narrow[8] = {};
    EXPECT_EQ(WideToMultiByte(dwCodePage, u"\u6253", -1, narrow, 8), dwCodePage == 936 ? 3 : 4);
    EXPECT_EQ(WideToMultiByte(dwCodePage, u"\u6253", 1, narrow, 1), 0);
    // Nothing to convert is an error, as on Windows.
    EXPECT_EQ(MultiByteToWide(dwCodePage, "ab", 0, wide, 8), 0);
    EXPECT_EQ(NativePlatform().LastError(), kErrInvalidParameter);
    EXPECT_EQ(MultiByteToWide(dwCodePage, nullptr, -1, wide, 8), 0);
  }
}

TEST(PosixCodePageTest, UnmappableTextGetsTheDefaultCharacter) {
  // 936: a lead byte without a valid trail loses only itself; CR LF after it survives.
  EXPECT_EQ(ToWide(936, "a\xB4\r\n"), u"a?\r\n");
  EXPECT_EQ(ToWide(936, "\xB4"), u"?");
  EXPECT_EQ(ToWide(936, "\xFF"), u"\uF8F5");
  EXPECT_EQ(ToBytes(936, u"\u0E01\U0001F600x"), "???x");
  // UTF-8: each ill-formed sequence becomes U+FFFD; lone surrogates are not encoded.
  EXPECT_EQ(ToWide(65001,
                   "a\xFF"
                   "b\xE6\x89"
                   "c\xED\xA0\x80"),
            u"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(ToWide(65001, "\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(ToBytes(65001, std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(PosixCodePageTest, PlatformUsesTheSelectedCodePage) {
  Platform& sys = NativePlatform();
  uint32_t dwBefore = sys.AnsiCodePage();
  posix::SetAnsiCodePageForTest(65001);
  EXPECT_EQ(sys.AnsiCodePage(), 65001u);
  char16_t wide[4] = {};
  EXPECT_EQ(sys.AnsiToWide("\xC3\xA9", 2, wide, 4), 1);
  posix::SetAnsiCodePageForTest(936);
  EXPECT_EQ(sys.AnsiCodePage(), 936u);
  EXPECT_EQ(sys.AnsiToWide("\xC3\xA9", 2, wide, 4), 1);
  EXPECT_EQ(wide[0], u'\u8305');
  char narrow[4] = {};
  EXPECT_EQ(sys.WideToAnsi(u"\u20AC", 1, narrow, 4), 1);
  EXPECT_EQ(narrow[0], '\x80');
  posix::SetAnsiCodePageForTest(dwBefore);
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
