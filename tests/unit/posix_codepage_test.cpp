// The POSIX backend's code pages beyond the platform's conversions in the code page of the tests
// (936): UTF-8, ill-formed and unmappable text, and the choice of the code page.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/posix/posix_platform.h"

namespace velm {
namespace {

using posix::MultiByteToWide;
using posix::WideToMultiByte;

constexpr WinError kErrInsufficientBuffer = 122;

// A conversion's error and count, so that one check sees both.
using Outcome = std::pair<WinError, int>;
Outcome Of(const Result<int>& converted) { return {converted.Error(), converted.Value()}; }
Outcome Count(int n) { return {kErrSuccess, n}; }
Outcome Fails(WinError dwErr) { return {dwErr, 0}; }

std::u16string ToWide(uint32_t dwCodePage, const std::string& strBytes) {
  const int nBytes = static_cast<int>(strBytes.size());
  const Result<int> needed = MultiByteToWide(dwCodePage, strBytes.data(), nBytes, nullptr, 0);
  EXPECT_TRUE(needed.Ok()) << needed.Error();
  const int n = needed.Value();
  std::u16string str(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(Of(MultiByteToWide(dwCodePage, strBytes.data(), nBytes, str.data(), n)), Count(n));
  return str;
}

std::string ToBytes(uint32_t dwCodePage, const std::u16string& strWide) {
  const int nWide = static_cast<int>(strWide.size());
  const Result<int> needed = WideToMultiByte(dwCodePage, strWide.data(), nWide, nullptr, 0);
  EXPECT_TRUE(needed.Ok()) << needed.Error();
  const int n = needed.Value();
  std::string str(static_cast<size_t>(n), '\0');
  EXPECT_EQ(Of(WideToMultiByte(dwCodePage, strWide.data(), nWide, str.data(), n)), Count(n));
  return str;
}

struct RoundTrip {
  uint32_t dwCodePage;
  const char* pszBytes;
  const char16_t* pszWide;
};

// The platform's conversions are checked in the code page the tests run under (936); these are
// the backend's other one.
const RoundTrip kRoundTrips[] = {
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

TEST(PosixCodePageTest, TerminatorAndSizeConventionsInUtf8) {
  // -1 converts the terminator too; 0 for the buffer asks for the size.
  EXPECT_EQ(Of(MultiByteToWide(65001, "ab", -1, nullptr, 0)), Count(3));
  char16_t wide[8] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(Of(MultiByteToWide(65001, "ab", -1, wide, 8)), Count(3));
  EXPECT_EQ(wide[2], u'\0');
  EXPECT_EQ(Of(MultiByteToWide(65001, "ab", 2, wide, 8)), Count(2));
  // Too small: ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(Of(MultiByteToWide(65001, "abc", -1, wide, 3)), Fails(kErrInsufficientBuffer));
  EXPECT_EQ(Of(WideToMultiByte(65001, u"ab", -1, nullptr, 0)), Count(3));
  char narrow[8] = {};
  EXPECT_EQ(Of(WideToMultiByte(936, u"\u6253", -1, narrow, 8)), Count(3));
  EXPECT_EQ(Of(WideToMultiByte(65001, u"\u6253", -1, narrow, 8)), Count(4));
  EXPECT_EQ(Of(WideToMultiByte(65001, u"\u6253", 1, narrow, 1)), Fails(kErrInsufficientBuffer));
  // Nothing to convert is an error, as on Windows.
  EXPECT_EQ(Of(MultiByteToWide(65001, "ab", 0, wide, 8)), Fails(kErrInvalidParameter));
  EXPECT_EQ(Of(MultiByteToWide(65001, nullptr, -1, wide, 8)), Fails(kErrInvalidParameter));
}

TEST(PosixCodePageTest, UnmappableTextGetsTheDefaultCharacter) {
  // 936: a lead byte without a valid trail loses only itself; CR LF after it survives. (Wine's
  // 936 takes the CR for the trail.)
  EXPECT_EQ(ToWide(936, "a\xB4\r\n"), u"a?\r\n");
  // Each half of a character outside the BMP is a character 936 lacks.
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
  EXPECT_EQ(Of(sys.AnsiToWide("\xC3\xA9", 2, wide, 4)), Count(1));
  posix::SetAnsiCodePageForTest(936);
  EXPECT_EQ(sys.AnsiCodePage(), 936u);
  EXPECT_EQ(Of(sys.AnsiToWide("\xC3\xA9", 2, wide, 4)), Count(1));
  EXPECT_EQ(wide[0], u'\u8305');
  char narrow[4] = {};
  EXPECT_EQ(Of(sys.WideToAnsi(u"\u20AC", 1, narrow, 4)), Count(1));
  EXPECT_EQ(narrow[0], '\x80');
  posix::SetAnsiCodePageForTest(dwBefore);
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
