// The platform's registry calls as the module and its tools rely on them, the same on both
// backends: values keep their type and bytes, missing keys and values give code 2 and an open
// creates nothing, a small buffer gives ERROR_MORE_DATA with the size needed, names match without
// regard to case and keep their spelling, trees are deleted whole, and secrets come back as
// stored. Each test works in a key of its own, in a registry of its own where the backend allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "tests/support/scoped_registry.h"

namespace velm {
namespace {

class PlatformRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strKey = "SOFTWARE\\VELM platform test " + std::to_string(sys.ProcessId());
    static_cast<void>(tools.RegDeleteTree(kHKeyLocalMachine, m_strKey.c_str()));
    ASSERT_EQ(tools.RegCreateKey(kHKeyLocalMachine, m_strKey.c_str(), &m_hKey).Error(),
              kErrSuccess);
  }
  void TearDown() override {
    sys.RegCloseKey(m_hKey);
    static_cast<void>(tools.RegDeleteTree(kHKeyLocalMachine, m_strKey.c_str()));
  }

  // A key below the test's own.
  std::string Key(const std::string& strSub) const { return m_strKey + "\\" + strSub; }
  RegKey Create(const std::string& strKey) {
    RegKey hKey = 0;
    EXPECT_EQ(tools.RegCreateKey(kHKeyLocalMachine, strKey.c_str(), &hKey).Error(), kErrSuccess);
    return hKey;
  }
  WinError Set(RegKey hKey, const char* pszName, uint32_t dwType, const std::string& data) {
    return sys.RegSetValue(hKey, pszName, dwType, data.data(), static_cast<uint32_t>(data.size()))
        .Error();
  }
  // The value's bytes, or "" with *pErr set.
  std::string Get(RegKey hKey, const char* pszName, uint32_t* pType = nullptr,
                  WinError* pErr = nullptr) {
    std::string data(65536, '\0');
    uint32_t nSize = static_cast<uint32_t>(data.size());
    uint32_t dwType = 0;
    const WinError dwErr = sys.RegQueryValue(hKey, pszName, &dwType, data.data(), &nSize).Error();
    if (pErr) *pErr = dwErr;
    if (pType) *pType = dwType;
    return dwErr == kErrSuccess ? data.substr(0, nSize) : std::string();
  }

  Platform& sys = NativePlatform();
  ToolPlatform& tools = NativeTools();
  const test::ScopedRegistry m_registry;
  std::string m_strKey;
  RegKey m_hKey = 0;
};

TEST_F(PlatformRegistryTest, ValuesKeepTypeAndRawBytes) {
#if defined(_WIN32)
  const std::string kUnended("C:\\Agent", 9);
#else
  const std::string kUnended("C:\\Agent", 8);
#endif
  const std::string binary("\x00\x01\xFF\x00", 4);
  ASSERT_EQ(Set(m_hKey, "Bin", kRegBinary, binary), kErrSuccess);
  ASSERT_EQ(Set(m_hKey, "InstallPath", kRegSz, std::string("C:\\VELM", 8)), kErrSuccess);
  ASSERT_EQ(Set(m_hKey, "Empty", kRegSz, std::string("", 1)), kErrSuccess);
  // Text without its terminator, and no data at all, are kept as written; under Wine the Win32
  // backend reads the text back with a terminator added (the module's reads take either).
  ASSERT_EQ(Set(m_hKey, "Unended", kRegSz, "C:\\Agent"), kErrSuccess);
  ASSERT_EQ(Set(m_hKey, "Nothing", kRegSz, ""), kErrSuccess);
  ASSERT_EQ(Set(m_hKey, "", kRegDword, std::string("\x01\x28\0\0", 4)), kErrSuccess);

  RegKey hKey = 0;
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, m_strKey.c_str(), &hKey).Error(), kErrSuccess);
  uint32_t dwType = 0;
  EXPECT_EQ(Get(hKey, "Bin", &dwType), binary);
  EXPECT_EQ(dwType, kRegBinary);
  EXPECT_EQ(Get(hKey, "InstallPath", &dwType), std::string("C:\\VELM", 8));
  EXPECT_EQ(dwType, kRegSz);
  WinError dwErr = 99;
  EXPECT_EQ(Get(hKey, "Empty", &dwType, &dwErr), std::string("", 1));
  EXPECT_EQ(dwErr, kErrSuccess);
  EXPECT_EQ(Get(hKey, "Unended", &dwType), kUnended);
  EXPECT_EQ(dwType, kRegSz);
  dwErr = 99;
  EXPECT_EQ(Get(hKey, "Nothing", &dwType, &dwErr), "");
  EXPECT_EQ(dwErr, kErrSuccess);
  EXPECT_EQ(dwType, kRegSz);
  uint32_t dwValue = 0;
  uint32_t nSize = sizeof dwValue;
  ASSERT_EQ(sys.RegQueryValue(hKey, "", &dwType, &dwValue, &nSize).Error(), kErrSuccess);
  EXPECT_EQ(dwType, kRegDword);
  EXPECT_EQ(dwValue, 10241u);
  EXPECT_EQ(nSize, 4u);

  std::vector<Platform::RegValue> values;
  ASSERT_EQ(sys.RegEnumValues(hKey, &values).Error(), kErrSuccess);
  std::vector<std::string> seen;
  for (const Platform::RegValue& v : values) {
    seen.push_back(v.strName + ":" + std::to_string(v.dwType) + ":" + v.data);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{std::string(":4:\x01\x28\0\0", 7),
                                            std::string("Bin:3:\x00\x01\xFF\x00", 10),
                                            std::string("Empty:1:\0", 9),
                                            std::string("InstallPath:1:C:\\VELM\0", 22),
                                            "Nothing:1:", "Unended:1:" + kUnended}));

  // Overwriting replaces type and data.
  ASSERT_EQ(Set(hKey, "Bin", kRegSz, std::string("x", 2)), kErrSuccess);
  EXPECT_EQ(Get(hKey, "Bin", &dwType), std::string("x", 2));
  EXPECT_EQ(dwType, kRegSz);
  // A value written lazily reads back as any other.
  const unsigned char next[4] = {0x2A, 0, 0, 0};
  ASSERT_EQ(sys.RegSetValueLazily(hKey, "", kRegDword, next, sizeof next).Error(), kErrSuccess);
  EXPECT_EQ(Get(hKey, "", &dwType), std::string("\x2A\0\0\0", 4));
  EXPECT_EQ(dwType, kRegDword);
  sys.RegCloseKey(hKey);
}

TEST_F(PlatformRegistryTest, MissingKeysAndValuesGiveCode2AndOpenNeverCreates) {
  RegKey hKey = 123;
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, Key("Sub").c_str(), &hKey).Error(), kErrFileNotFound);
  EXPECT_EQ(hKey, 0u);
  // Still missing: the failed open created nothing.
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, Key("Sub").c_str(), &hKey).Error(), kErrFileNotFound);
  sys.RegCloseKey(Create(Key("Sub")));
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, Key("Sub").c_str(), &hKey).Error(), kErrSuccess);
  WinError dwErr = 0;
  Get(hKey, "Missing", nullptr, &dwErr);
  EXPECT_EQ(dwErr, kErrFileNotFound);
  EXPECT_EQ(tools.RegDeleteValue(hKey, "Missing").Error(), kErrFileNotFound);
  RegKey hChild = 0;
  EXPECT_EQ(sys.RegOpenKey(hKey, "Child", &hChild).Error(), kErrFileNotFound);
  sys.RegCloseKey(hKey);
  EXPECT_EQ(tools.RegDeleteTree(kHKeyLocalMachine, Key("Nothing").c_str()).Error(),
            kErrFileNotFound);
}

TEST_F(PlatformRegistryTest, SmallBufferGivesMoreDataWithTheSizeNeeded) {
  ASSERT_EQ(Set(m_hKey, "Path", kRegSz, std::string("0123456789", 11)), kErrSuccess);
  char buf[16] = {};
  uint32_t nSize = 10;
  uint32_t dwType = 0;
  EXPECT_EQ(sys.RegQueryValue(m_hKey, "Path", &dwType, buf, &nSize).Error(), kErrMoreData);
  EXPECT_EQ(nSize, 11u);
  EXPECT_EQ(dwType, kRegSz);
  // No buffer: the size only.
  nSize = 0;
  EXPECT_EQ(sys.RegQueryValue(m_hKey, "Path", nullptr, nullptr, &nSize).Error(), kErrSuccess);
  EXPECT_EQ(nSize, 11u);
  nSize = 11;
  EXPECT_EQ(sys.RegQueryValue(m_hKey, "Path", nullptr, buf, &nSize).Error(), kErrSuccess);
  EXPECT_STREQ(buf, "0123456789");
}

TEST_F(PlatformRegistryTest, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  RegKey hKey = Create(Key("ZYB VELM AGENT\\QXLog\\SETTING"));
  ASSERT_EQ(Set(hKey, "BlackBoxGUID", kRegDword, std::string("\x01\0\0\0", 4)), kErrSuccess);
  sys.RegCloseKey(hKey);
  RegKey hOther = 0;
  ASSERT_EQ(
      sys.RegOpenKey(kHKeyLocalMachine, Key("zyb velm agent\\QXLOG\\setting").c_str(), &hOther)
          .Error(),
      kErrSuccess);
  EXPECT_EQ(Get(hOther, "blackboxguid"), std::string("\x01\0\0\0", 4));
  ASSERT_EQ(Set(hOther, "BLACKBOXGUID", kRegDword, std::string("\x02\0\0\0", 4)), kErrSuccess);
  std::vector<Platform::RegValue> values;
  ASSERT_EQ(sys.RegEnumValues(hOther, &values).Error(), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);  // one value, whatever spelling wrote it
  EXPECT_EQ(values[0].strName, "BlackBoxGUID");
  EXPECT_EQ(values[0].data, std::string("\x02\0\0\0", 4));
  EXPECT_EQ(values[0].dwType, kRegDword);
  sys.RegCloseKey(hOther);
  // Subkeys are listed as first spelled.
  sys.RegCloseKey(Create(Key("zyb velm agent\\Second")));
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, Key("ZYB VELM AGENT").c_str(), &hOther).Error(),
            kErrSuccess);
  std::vector<std::string> names;
  ASSERT_EQ(tools.RegEnumSubKeys(hOther, &names).Error(), kErrSuccess);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"QXLog", "Second"}));
  sys.RegCloseKey(hOther);

  // Names that a file system would take as paths are plain names here.
  RegKey hOdd = Create(Key("..\\.hidden\\a/b\\100%\\@x"));
  ASSERT_EQ(Set(hOdd, "../x/y%", kRegSz, std::string("odd", 4)), kErrSuccess);
  sys.RegCloseKey(hOdd);
  ASSERT_EQ(
      sys.RegOpenKey(kHKeyLocalMachine, Key("..\\.HIDDEN\\A/B\\100%\\@X").c_str(), &hOdd).Error(),
      kErrSuccess);
  EXPECT_EQ(Get(hOdd, "../X/Y%"), std::string("odd", 4));
  values.clear();
  ASSERT_EQ(sys.RegEnumValues(hOdd, &values).Error(), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].strName, "../x/y%");
  sys.RegCloseKey(hOdd);
  // ".." named no key above.
  RegKey hOutside = 0;
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "SOFTWARE\\.hidden", &hOutside).Error(),
            kErrFileNotFound);
}

TEST_F(PlatformRegistryTest, DeleteTreeRemovesSubkeysAndValues) {
  RegKey hKey = Create(Key("A\\B"));
  ASSERT_EQ(Set(hKey, "v", kRegSz, std::string("1", 2)), kErrSuccess);
  sys.RegCloseKey(hKey);
  ASSERT_EQ(Set(m_hKey, "top", kRegSz, std::string("1", 2)), kErrSuccess);
  // A subkey named relative to an open key, in another case.
  EXPECT_EQ(tools.RegDeleteTree(m_hKey, "a").Error(), kErrSuccess);
  RegKey hGone = 0;
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, Key("A\\B").c_str(), &hGone).Error(),
            kErrFileNotFound);
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, Key("A").c_str(), &hGone).Error(), kErrFileNotFound);
  EXPECT_EQ(tools.RegDeleteTree(m_hKey, "A").Error(), kErrFileNotFound);
  // The key's own values stay.
  EXPECT_EQ(Get(m_hKey, "top"), std::string("1", 2));
  EXPECT_EQ(tools.RegDeleteValue(m_hKey, "TOP").Error(), kErrSuccess);
  WinError dwErr = 0;
  Get(m_hKey, "top", nullptr, &dwErr);
  EXPECT_EQ(dwErr, kErrFileNotFound);
  EXPECT_EQ(tools.RegDeleteValue(m_hKey, "top").Error(), kErrFileNotFound);
  // The whole tree, named in another case.
  sys.RegCloseKey(Create(Key("A\\B")));
  EXPECT_EQ(tools.RegDeleteTree(kHKeyLocalMachine, AsciiLowerCase(m_strKey).c_str()).Error(),
            kErrSuccess);
  EXPECT_EQ(sys.RegOpenKey(kHKeyLocalMachine, m_strKey.c_str(), &hGone).Error(), kErrFileNotFound);
}

TEST_F(PlatformRegistryTest, SecretsComeBackAsStoredAndPlainValuesAreNone) {
  const std::string strSecret("pa\0ss w\xF6rd", 11);
  ASSERT_EQ(tools.StoreSecret(Key("SETTING").c_str(), "FtpPassword", strSecret).Error(),
            kErrFileNotFound)
      << "the key must exist";
  sys.RegCloseKey(Create(Key("SETTING")));
  RegKey hKey = 0;
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, Key("SETTING").c_str(), &hKey).Error(), kErrSuccess);
  ASSERT_EQ(tools.StoreSecret(Key("setting").c_str(), "FtpPassword", strSecret).Error(),
            kErrSuccess);
  std::string strLoaded;
  ASSERT_EQ(sys.LoadSecret(Key("SETTING").c_str(), "ftppassword", &strLoaded).Error(), kErrSuccess);
  EXPECT_EQ(strLoaded, strSecret);
  uint32_t dwType = 0;
  EXPECT_FALSE(Get(hKey, "FtpPassword", &dwType).empty());
  EXPECT_EQ(dwType, kRegBinary);

  // A value that was not stored as a secret is not one, whatever its type.
  ASSERT_EQ(Set(hKey, "PlainText", kRegSz, std::string("abcdefghij", 11)), kErrSuccess);
  ASSERT_EQ(Set(hKey, "PlainBytes", kRegBinary, "abc"), kErrSuccess);
  for (const char* pszName : {"PlainText", "PlainBytes"}) {
    SCOPED_TRACE(pszName);
    strLoaded = "left";
    EXPECT_NE(sys.LoadSecret(Key("SETTING").c_str(), pszName, &strLoaded).Error(), kErrSuccess);
    EXPECT_TRUE(strLoaded.empty());
  }
  EXPECT_EQ(sys.LoadSecret(Key("SETTING").c_str(), "Missing", &strLoaded).Error(),
            kErrFileNotFound);
  EXPECT_EQ(sys.LoadSecret(Key("No Such Key").c_str(), "FtpPassword", &strLoaded).Error(),
            kErrFileNotFound);
  sys.RegCloseKey(hKey);
}

}  // namespace
}  // namespace velm
