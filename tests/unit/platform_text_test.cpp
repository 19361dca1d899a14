// The platform's text calls as the module relies on them, the same on both backends: conversions
// between the ANSI code page and UTF-16 with the conventions of MultiByteToWideChar and
// WideCharToMultiByte for flags 0, in the code page the system has, and the private-profile
// reader with the Windows rules velmclient.ini is read by.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

constexpr WinError kErrInsufficientBuffer = 122;

// A conversion's error and count, so that one check sees both.
using Outcome = std::pair<WinError, int>;
Outcome Of(const Result<int>& converted) { return {converted.Error(), converted.Value()}; }
Outcome Count(int n) { return {kErrSuccess, n}; }
Outcome Fails(WinError dwErr) { return {dwErr, 0}; }

std::u16string ToWide(const std::string& strAnsi) {
  Platform& sys = NativePlatform();
  const int nAnsi = static_cast<int>(strAnsi.size());
  const Result<int> needed = sys.AnsiToWide(strAnsi.data(), nAnsi, nullptr, 0);
  EXPECT_TRUE(needed.Ok()) << needed.Error();
  const int n = needed.Value();
  std::u16string str(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(Of(sys.AnsiToWide(strAnsi.data(), nAnsi, str.data(), n)), Count(n));
  return str;
}

std::string ToAnsi(const std::u16string& strWide) {
  Platform& sys = NativePlatform();
  const int nWide = static_cast<int>(strWide.size());
  const Result<int> needed = sys.WideToAnsi(strWide.data(), nWide, nullptr, 0);
  EXPECT_TRUE(needed.Ok()) << needed.Error();
  const int n = needed.Value();
  std::string str(static_cast<size_t>(n), '\0');
  EXPECT_EQ(Of(sys.WideToAnsi(strWide.data(), nWide, str.data(), n)), Count(n));
  return str;
}

TEST(PlatformCodePageTest, TerminatorAndSizeConventions) {
  Platform& sys = NativePlatform();
  // -1 converts the terminator too; 0 for the buffer asks for the size.
  EXPECT_EQ(Of(sys.AnsiToWide("ab", -1, nullptr, 0)), Count(3));
  char16_t wide[8] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(Of(sys.AnsiToWide("ab", -1, wide, 8)), Count(3));
  EXPECT_EQ(std::u16string(wide), u"ab");
  // Without the terminator only the characters are converted.
  EXPECT_EQ(Of(sys.AnsiToWide("abc", 2, wide, 8)), Count(2));
  // A buffer that is too small is a failure, not a cut.
  EXPECT_EQ(Of(sys.AnsiToWide("abc", -1, wide, 3)), Fails(kErrInsufficientBuffer));
  EXPECT_EQ(Of(sys.WideToAnsi(u"ab", -1, nullptr, 0)), Count(3));
  char narrow[8] = {};
  EXPECT_EQ(Of(sys.WideToAnsi(u"ab", -1, narrow, 8)), Count(3));
  EXPECT_STREQ(narrow, "ab");
  EXPECT_EQ(Of(sys.WideToAnsi(u"abc", -1, narrow, 3)), Fails(kErrInsufficientBuffer));
  // Nothing to convert is an error, as is no text at all.
  EXPECT_EQ(Of(sys.AnsiToWide("ab", 0, wide, 8)), Fails(kErrInvalidParameter));
  EXPECT_EQ(Of(sys.AnsiToWide(nullptr, -1, wide, 8)), Fails(kErrInvalidParameter));
}

// The same bytes are other characters under another code page: each row is checked where it is
// the system's code page (the Windows suites run under 936 and again under 1252).
struct CodePageRow {
  uint32_t dwCodePage;
  const char* pszAnsi;
  const char16_t* pszWide;
  bool bBack;  // the text converts back to the same bytes
};

const CodePageRow kCodePageRows[] = {
    {936, "\xD6\xD0\xCE\xC4\xB0\xA1", u"\u4E2D\u6587\u554A", true},  // 中文啊
    {936, "\xB4\xF2\xBF\xAA\xD7\xA2\xB2\xE1\xB1\xED", u"打开注册表", true},
    {936, "\xCA\xA7\xB0\xDC %d", u"失败 %d", true},
    {936, "\x80", u"\u20AC", true},                    // the euro sign, a single byte in 936
    {936, "\xA1\xA4\xA1\xAA", u"\u00B7\u2014", true},  // as Windows maps them
    {936, "\xAA\xA1\xFE\xFE", u"\uE000\uE4C5", true},  // user-defined areas
    {936, "\x81\x40\xFE\x4F", u"\u4E02\uFA29", true},  // first and a late cell of the grid
    {936, "a|audit|\r\n", u"a|audit|\r\n", true},
    // A lead byte at the end of the text, or one no character begins with.
    {936, "\xB4", u"?", false},
    {936, "\xFF", u"\uF8F5", false},
    {1252, "\xD6\xD0\xCE\xC4\x80", u"\u00D6\u00D0\u00CE\u00C4\u20AC", true},  // ÖÐÎÄ€
    {65001, "\xE6\x89\x93\xE5\xBC\x80", u"打开", true},
    {65001, "\xF0\x9F\x98\x80", u"\U0001F600", true},
    {65001, "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", true},
};

TEST(PlatformCodePageTest, ConvertsInTheSystemsAnsiCodePage) {
  const uint32_t dwActive = NativePlatform().AnsiCodePage();
  int nRows = 0;
  for (const CodePageRow& row : kCodePageRows) {
    if (row.dwCodePage != dwActive) continue;
    SCOPED_TRACE(testing::Message() << row.dwCodePage << " " << row.pszAnsi);
    ++nRows;
    EXPECT_EQ(ToWide(row.pszAnsi), std::u16string(row.pszWide));
    if (row.bBack) {
      EXPECT_EQ(ToAnsi(row.pszWide), std::string(row.pszAnsi));
    }
  }
  if (nRows == 0) GTEST_SKIP() << "no row for code page " << dwActive;
}

TEST(PlatformCodePageTest, CharactersTheCodePageLacksBecomeTheDefaultCharacter) {
  const uint32_t dwActive = NativePlatform().AnsiCodePage();
  if (dwActive != 936 && dwActive != 1252) GTEST_SKIP() << "every character has a UTF-8 form";
  EXPECT_EQ(ToAnsi(u"\u0E01x"), "?x");  // Thai: in neither
}

constexpr const char* kIni =
    "; client configuration\r\n"
    "[LocalKey]\r\n"
    "server ip = 192.168.1.10  \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Half=\"abc\r\n"
    "Empty=\r\n"
    "\t Indented\t=\tyes\r\n"
    "key=first\r\n"
    "KEY=second\r\n"
    "Inline=a ; not a comment\r\n"
    ";commented=1\r\n"
    "[terminal id]\n"
    "id=123456789\n"
    "[ Spaced Section ]\n"
    "a=b\n";

struct ProfileCase {
  const char* pszSection;
  const char* pszKey;
  const char* pszDefault;
  uint32_t nSize;
  const char* pszExpected;
};

const ProfileCase kProfileCases[] = {
    {"localkey", "SERVER IP", "", 260, "192.168.1.10"},
    {"LocalKey", "quoted", "", 260, "  spaced  "},
    {"LocalKey", "Single", "", 260, "x"},
    {"LocalKey", "Half", "", 260, "\"abc"},
    {"LocalKey", "Empty", "dflt", 260, ""},
    {"LocalKey", "Indented", "", 260, "yes"},
    {"LocalKey", "key", "", 260, "first"},
    {"LocalKey", "Inline", "", 260, "a ; not a comment"},
#if !defined(_WIN32)
    // A line that begins with a semicolon is a comment. Wine's reader finds it as the key
    // ";commented" all the same; the module reads no such key.
    {"LocalKey", ";commented", "dflt", 260, "dflt"},
#endif
    {"TERMINAL ID", "ID", "0", 260, "123456789"},
    {"spaced section", "A", "", 260, "b"},
    {"LocalKey", "missing", "0.0.0.0", 260, "0.0.0.0"},
    {"Missing", "id", "dflt  ", 260, "dflt"},  // trailing blanks of the default are dropped
    {"LocalKey", "missing", nullptr, 260, ""},
    // The copy is bounded by the buffer, terminator included.
    {"LocalKey", "server ip", "", 5, "192."},
    {"LocalKey", "server ip", "", 13, "192.168.1.10"},
    {"LocalKey", "server ip", "", 12, "192.168.1.1"},
    {"LocalKey", "server ip", "", 1, ""},
    {"terminal id", "ID", "", 8, "1234567"},
    {"Missing", "id", "abcdef", 4, "abc"},
};

class PlatformProfileTest : public ::testing::TestWithParam<ProfileCase> {
 protected:
  test::TempDir dir;
};

TEST_P(PlatformProfileTest, Reads) {
  const ProfileCase& c = GetParam();
  test::WriteFileBytes(dir.Join("velmclient.ini"), kIni);
  char buf[300];
  memset(buf, 'Z', sizeof(buf));
  const std::string strFile = dir.Path() + "\\velmclient.ini";
  const uint32_t n = NativePlatform().GetPrivateProfileString(c.pszSection, c.pszKey, c.pszDefault,
                                                              buf, c.nSize, strFile.c_str());
  EXPECT_STREQ(buf, c.pszExpected);
  EXPECT_EQ(n, strlen(c.pszExpected));
  EXPECT_EQ(buf[c.nSize], 'Z');  // nothing written past the buffer
}

INSTANTIATE_TEST_SUITE_P(Rows, PlatformProfileTest, ::testing::ValuesIn(kProfileCases));

TEST(PlatformProfileFileTest, MissingFileGivesTheDefault) {
  test::TempDir dir;
  char buf[16] = "old";
  EXPECT_EQ(NativePlatform().GetPrivateProfileString("LocalKey", "server ip", "none", buf,
                                                     sizeof(buf),
                                                     (dir.Path() + "\\velmclient.ini").c_str()),
            4u);
  EXPECT_STREQ(buf, "none");
}

}  // namespace
}  // namespace velm
