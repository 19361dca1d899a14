// The POSIX backend's private-profile reader, with the Windows rules velmclient.ini is read by.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/posix/posix_platform.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

// Writes one ini text to a temporary directory and reads it back through GetPrivateProfileString,
// one table row per test. The suite's set-up creates the file once, before the first row runs, and
// the rows only read it, so their order does not matter. Each row is checked for the text, the
// returned length and the byte just after the buffer. A separate test asks for a file that was
// never created.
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
  // Passed as the buffer size, terminator included. It must stay below 300, because the test also
  // reads the byte at this index in its own array.
  uint32_t nSize;
  const char* pszExpected;
};

const ProfileCase kCases[] = {
    {"localkey", "SERVER IP", "", 260, "192.168.1.10"},
    {"LocalKey", "quoted", "", 260, "  spaced  "},
    {"LocalKey", "Single", "", 260, "x"},
    {"LocalKey", "Half", "", 260, "\"abc"},
    {"LocalKey", "Empty", "dflt", 260, ""},
    {"LocalKey", "Indented", "", 260, "yes"},
    {"LocalKey", "key", "", 260, "first"},
    {"LocalKey", "Inline", "", 260, "a ; not a comment"},
    {"LocalKey", ";commented", "dflt", 260, "dflt"},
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
    {"Missing", "id", "abcdef", 4, "abc"},
};

class PosixProfileTest : public ::testing::TestWithParam<ProfileCase> {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new test::TempDir;
    test::WriteFileBytes(s_pDir->Join("velmclient.ini"), kIni);
  }
  static void TearDownTestSuite() {
    delete s_pDir;
    s_pDir = nullptr;
  }
  static test::TempDir* s_pDir;
};

test::TempDir* PosixProfileTest::s_pDir = nullptr;

TEST_P(PosixProfileTest, Reads) {
  const ProfileCase& c = GetParam();
  char buf[300];
  // The filler makes a stray write visible: with nSize 5, bytes 0 to 4 belong to the call and byte
  // 5 must still be Z.
  memset(buf, 'Z', sizeof(buf));
  // Joined with a backslash on purpose to a POSIX directory, so every row also needs the backend
  // to accept that separator.
  std::string strFile = s_pDir->Path() + "\\velmclient.ini";
  uint32_t n = NativePlatform().GetPrivateProfileString(c.pszSection, c.pszKey, c.pszDefault, buf,
                                                        c.nSize, strFile.c_str());
  EXPECT_STREQ(buf, c.pszExpected);
  // The count leaves out the terminator, and for a cut value it is the length actually copied.
  EXPECT_EQ(n, strlen(c.pszExpected));
  EXPECT_EQ(buf[c.nSize], 'Z');  // nothing written past the buffer
}

INSTANTIATE_TEST_SUITE_P(Posix, PosixProfileTest, ::testing::ValuesIn(kCases));

TEST(PosixProfileFileTest, MissingFileGivesTheDefault) {
  test::TempDir dir;
  char buf[16] = "old";
  EXPECT_EQ(
      NativePlatform().GetPrivateProfileString("LocalKey", "server ip", "none", buf, sizeof(buf),
                                               dir.Join("velmclient.ini").c_str()),
      4u);
  EXPECT_STREQ(buf, "none");
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
