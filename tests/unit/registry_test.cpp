// CRegistry: opening with its failure line, the bounds of the text and DWORD reads, writes, and
// the closed object's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/registry.h"
#include "module/startup.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::ScopedPlatform;

// Drives CRegistry against the test environment's registry and checks both what each call returns
// and what it leaves in the public status members m_lResult, m_dwType and m_dwSize. The fixture
// recreates a key holding one DWORD before each test, points the debug trace at a temporary file,
// and puts a counting platform between CRegistry and the real target. Tests can therefore tell a
// call refused inside the object from one that reached the system and failed there. Output buffers
// and variables start with marker values, so an unwanted write on failure shows up.
const char* const kTestKey = "SOFTWARE\\VELMLog Test\\registry";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RegDeleteKeyTree("SOFTWARE\\VELMLog Test");
    test::RegSetDword(kTestKey, "present", 7);
    const std::string strTrace = m_dir.Join("QXLog.txt");
    ASSERT_LT(strTrace.size(), sizeof g_DebugLogFile);
    strcpy(g_DebugLogFile, strTrace.c_str());
    test::UseTestClock(m_counting);
    // The registry calls that reach the system from here on.
    m_pQueries = &m_counting.Add(test::Rule(test::Call::RegQueryValue));
    m_pSets = &m_counting.Add(test::Rule(test::Call::RegSetValue));
    m_pCloses = &m_counting.Add(test::Rule(test::Call::RegCloseKey));
  }
  void TearDown() override {
    g_DebugLogFile[0] = '\0';
    test::RegDeleteKeyTree("SOFTWARE\\VELMLog Test");
  }
  std::string Trace() const { return test::ReadFileBytes(m_dir.Join("QXLog.txt")); }

  test::TempDir m_dir;
  int Queries() const { return m_pQueries->Matched(); }
  int Sets() const { return m_pSets->Matched(); }
  int Closes() const { return m_pCloses->Matched(); }

  test::FaultPlatform m_counting;
  ScopedPlatform m_platform{m_counting};
  const test::RuleCount* m_pQueries = nullptr;
  const test::RuleCount* m_pSets = nullptr;
  const test::RuleCount* m_pCloses = nullptr;
};

TEST_F(RegistryTest, OpenExistingKeyResetsStatusAndTracesNothing) {
  CRegistry reg;
  // Stale values, so the zeros expected after OpenKey prove that it resets both fields rather than
  // leaving them as constructed.
  reg.m_dwType = 99;
  reg.m_dwSize = 99;
  EXPECT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
  EXPECT_NE(0u, reg.m_hKey);
  EXPECT_EQ(0, reg.m_lResult);
  EXPECT_EQ(0u, reg.m_dwType);
  EXPECT_EQ(0u, reg.m_dwSize);
  EXPECT_EQ(kTestKey, reg.m_strKey);
  EXPECT_EQ("", Trace());
}

TEST_F(RegistryTest, MissingKeyWritesOneFailureLineWithCode2) {
  // The per-cent signs of the path must reach the trace as they are.
  const std::string strKey = "SOFTWARE\\VELMLog Test\\missing 100%s%n";
  CRegistry reg;
  EXPECT_EQ(0, reg.OpenKey(kHKeyLocalMachine, strKey.c_str()));
  EXPECT_EQ(0u, reg.m_hKey);
  EXPECT_EQ(2, reg.m_lResult);
  EXPECT_EQ(strKey, reg.m_strKey);
  EXPECT_EQ("[F]  9/ 3, 9: 5: 7 (t 77;p 4321)," + test::AnsiBytes(u8"打开注册表") + strKey +
                test::AnsiBytes(u8" 失败 2") + "\r\n",
            Trace());

  // Closed: every later operation is refused without a registry call.
  uint32_t dwValue = 5;
  char szBuf[260] = "kept";
  EXPECT_EQ(0, reg.ReadDword("present", &dwValue));
  EXPECT_EQ(0, reg.ReadString("present", szBuf));
  EXPECT_EQ(0, reg.WriteDword("present", 1));
  EXPECT_EQ(5u, dwValue);
  EXPECT_STREQ("kept", szBuf);
  EXPECT_EQ(0, Queries() + Sets());
}

TEST_F(RegistryTest, PreconditionsRefuseWithoutTouchingTheStatus) {
  CRegistry reg;
  ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
  reg.m_lResult = 1234;
  reg.m_dwType = 56;
  reg.m_dwSize = 78;
  uint32_t dwValue = 5;
  char szBuf[260] = "kept";
  EXPECT_EQ(0, reg.ReadDword(nullptr, &dwValue));
  EXPECT_EQ(0, reg.ReadString(nullptr, szBuf));
  EXPECT_EQ(0, reg.WriteDword(nullptr, 1));
  EXPECT_EQ(1234, reg.m_lResult);
  EXPECT_EQ(56u, reg.m_dwType);
  EXPECT_EQ(78u, reg.m_dwSize);
  EXPECT_EQ(5u, dwValue);
  EXPECT_STREQ("kept", szBuf);
  EXPECT_EQ(0, Queries() + Sets());
}

TEST_F(RegistryTest, CloseIsIdempotentAndTheDestructorClosesOnce) {
  {
    CRegistry reg;
    ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
    reg.Close();
    EXPECT_EQ(0u, reg.m_hKey);
    reg.Close();
  }
  EXPECT_EQ(1, Closes());
  {
    CRegistry reg;
    ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
  }
  EXPECT_EQ(2, Closes());
  { CRegistry reg; }
  EXPECT_EQ(2, Closes());
}

// Two limits meet here: up to 1000 stored bytes can be read, and at most 259 characters plus a
// terminator reach the caller. So 999 characters and their terminator succeed but arrive cut to
// 259, while 1001 bytes fail with 234 and leave the caller's text alone. The explicit lengths in
// the table keep the terminators as part of the stored data.
TEST_F(RegistryTest, ReadStringBounds) {
  const struct {
    const char* pszWhat;
    uint32_t dwType;
    std::string strStored;  // raw bytes
    int nResult;
    std::string strRead;
    int32_t lResult;
  } cases[] = {
      {"short text", kRegSz, std::string("abc", 4), 1, "abc", 0},
      {"empty text", kRegSz, std::string("", 1), 1, "", 0},
      {"250 bytes", kRegSz, std::string(250, 'x') + '\0', 1, std::string(250, 'x'), 0},
      {"259 bytes", kRegSz, std::string(259, 'y') + '\0', 1, std::string(259, 'y'), 0},
      // More than the caller's 260 bytes: cut to what fits with the terminator.
      {"260 bytes", kRegSz, std::string(260, 'z') + '\0', 1, std::string(259, 'z'), 0},
      {"999 bytes", kRegSz, std::string(999, 'w') + '\0', 1, std::string(259, 'w'), 0},
      {"1000 bytes, no terminator", kRegBinary, std::string(1000, 'v'), 1, std::string(259, 'v'),
       0},
      {"1001 bytes", kRegBinary, std::string(1001, 'u'), 0, "kept", 234},
      {"1001 bytes of text", kRegSz, std::string(1000, 't') + '\0', 0, "kept", 234},
      {"type not examined", kRegDword, std::string("AB\0\0", 4), 1, "AB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    test::RegSetRaw(kTestKey, "text", c.dwType, c.strStored);
    CRegistry reg;
    ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
    // The caller's 260 bytes, with a guard behind them that must stay untouched.
    char szBuf[260 + 32];
    memset(szBuf, '#', sizeof szBuf);
    // Overwrites only the first five bytes, so the buffer reads as "kept" while the guard from
    // offset 260 on is still all '#'.
    strcpy(szBuf, "kept");
    EXPECT_EQ(c.nResult, reg.ReadString("text", szBuf));
    EXPECT_EQ(c.strRead, std::string(szBuf));
    EXPECT_EQ(c.lResult, reg.m_lResult);
    EXPECT_EQ(c.dwType, reg.m_dwType);
    if (c.nResult) {
      // The size reported is the stored one, not what was copied: 1000 for a value of which the
      // caller receives 259 characters.
      EXPECT_EQ(c.strStored.size(), reg.m_dwSize);
    }
    EXPECT_EQ(std::string(32, '#'), std::string(szBuf + 260, 32));
  }
}

TEST_F(RegistryTest, ReadStringOfMissingValue) {
  CRegistry reg;
  ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
  char szBuf[260] = "kept";
  EXPECT_EQ(0, reg.ReadString("absent", szBuf));
  EXPECT_EQ(2, reg.m_lResult);
  EXPECT_STREQ("kept", szBuf);
}

// Success needs both a system result of 0 and a size of exactly 4. Two bytes or none are read
// without a system error, so m_lResult stays 0 although the method returns 0; eight bytes already
// fail in the query with 234.
TEST_F(RegistryTest, ReadDwordTakesExactlyFourBytes) {
  const struct {
    const char* pszWhat;
    uint32_t dwType;
    std::string strStored;
    int nResult;
    uint32_t dwRead;
    int32_t lResult;
  } cases[] = {
      {"DWORD 10241, limits are the caller's", kRegDword, std::string("\x01\x28\0\0", 4), 1, 10241,
       0},
      {"DWORD 4294967295", kRegDword, std::string("\xFF\xFF\xFF\xFF", 4), 1, 0xFFFFFFFFu, 0},
      {"any type with 4 bytes, little-endian", kRegBinary, std::string("\x01\x02\x03\x04", 4), 1,
       0x04030201u, 0},
      {"2 bytes are no number", kRegBinary, std::string("\x10\x00", 2), 0, 0xDEADBEEFu, 0},
      {"no data", kRegBinary, std::string(), 0, 0xDEADBEEFu, 0},
      {"8 bytes do not fit", kRegBinary, std::string(8, '\x01'), 0, 0xDEADBEEFu, 234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    test::RegSetRaw(kTestKey, "number", c.dwType, c.strStored);
    CRegistry reg;
    ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
    uint32_t dwValue = 0xDEADBEEFu;
    EXPECT_EQ(c.nResult, reg.ReadDword("number", &dwValue));
    EXPECT_EQ(c.dwRead, dwValue);
    EXPECT_EQ(c.lResult, reg.m_lResult);
    EXPECT_EQ(c.dwType, reg.m_dwType);
    // Keyed on the system result, not on nResult, so the sizes 2 and 0 of the rejected short
    // values are checked too.
    if (c.lResult == 0) {
      EXPECT_EQ(c.strStored.size(), reg.m_dwSize);
    }
  }
  CRegistry reg;
  ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
  uint32_t dwValue = 0xDEADBEEFu;
  EXPECT_EQ(0, reg.ReadDword("absent", &dwValue));
  EXPECT_EQ(2, reg.m_lResult);
  EXPECT_EQ(0xDEADBEEFu, dwValue);
}

TEST_F(RegistryTest, WriteDwordThenReadDwordGivesTheSameNumber) {
  for (uint32_t dwValue : {0u, 1u, 41u, 10241u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(dwValue);
    CRegistry reg;
    ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
    EXPECT_EQ(1, reg.WriteDword("written", dwValue));
    EXPECT_EQ(0, reg.m_lResult);
    EXPECT_EQ(4u, reg.m_dwType);
    EXPECT_EQ(4u, reg.m_dwSize);
    // The complement differs from the expected number in every bit, so a read that stores nothing
    // cannot pass by chance.
    uint32_t dwRead = ~dwValue;
    EXPECT_EQ(1, reg.ReadDword("written", &dwRead));
    EXPECT_EQ(dwValue, dwRead);
    EXPECT_EQ(4u, reg.m_dwType);
    EXPECT_EQ(4u, reg.m_dwSize);
    reg.Close();
    // Stored as REG_DWORD, seen the same way by anyone else.
    uint32_t dwStored = ~dwValue;
    EXPECT_TRUE(test::RegGetDword(kTestKey, "written", &dwStored));
    EXPECT_EQ(dwValue, dwStored);
  }
}

TEST_F(RegistryTest, RefusedWriteKeepsTheRefusalCode) {
  m_counting.Add(test::Rule(test::Call::RegSetValue).Fail(kErrAccessDenied));
  CRegistry reg;
  ASSERT_EQ(1, reg.OpenKey(kHKeyLocalMachine, kTestKey));
  EXPECT_EQ(0, reg.WriteDword("present", 1));
  EXPECT_EQ(5, reg.m_lResult);
  EXPECT_EQ(4u, reg.m_dwType);
  EXPECT_EQ(4u, reg.m_dwSize);
  uint32_t dwValue = 0;
  EXPECT_TRUE(test::RegGetDword(kTestKey, "present", &dwValue));
  EXPECT_EQ(7u, dwValue);
}

}  // namespace
}  // namespace velm
