// The Win32 backend against the real system (under Wine in CI): the system's ANSI code page, the
// registry's root and secrets protected by the system.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "platform/win32/win32_api.h"

namespace velm {
namespace {

// The code page the conversions use is the system's ANSI code page (the Windows suites run under
// 936 and again under 1252), not one fixed in the backend.
TEST(Win32CodePage, TheAnsiCodePageIsTheSystems) {
  EXPECT_EQ(NativePlatform().AnsiCodePage(), ::GetACP());
}

// A scratch key under HKEY_LOCAL_MACHINE, removed afterwards.
class Win32RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strKey = "SOFTWARE\\VELM backend test " + std::to_string(::GetCurrentProcessId());
    ASSERT_EQ(NativeTools().RegCreateKey(kHKeyLocalMachine, m_strKey.c_str(), &m_key).Error(),
              kErrSuccess);
  }
  void TearDown() override {
    NativePlatform().RegCloseKey(m_key);
    static_cast<void>(NativeTools().RegDeleteTree(kHKeyLocalMachine, m_strKey.c_str()));
  }
  std::string m_strKey;
  RegKey m_key = 0;
};

TEST_F(Win32RegistryTest, RootIsTheSystemsLocalMachineKey) {
  // The root has to equal the system's predefined handle bit for bit, since it is passed in the
  // same place as a key that was opened.
  EXPECT_EQ(kHKeyLocalMachine, reinterpret_cast<RegKey>(HKEY_LOCAL_MACHINE));
}

TEST_F(Win32RegistryTest, SecretsAreStoredProtectedAndADamagedOneIsRefused) {
  Platform& p = NativePlatform();
  const std::string strSecret = "abcdefghij";
  ASSERT_EQ(NativeTools().StoreSecret(m_strKey.c_str(), "FtpPassword", strSecret).Error(),
            kErrSuccess);

  std::vector<Platform::RegValue> values;
  ASSERT_EQ(p.RegEnumValues(m_key, &values).Error(), kErrSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].dwType, kRegBinary);
  EXPECT_EQ(values[0].data.find(strSecret), std::string::npos) << "stored in the clear";

  // A damaged blob is refused, not returned as garbage.
  std::string tampered = values[0].data;
  tampered[tampered.size() - 30] ^= 0x55;  // inside the cipher text
  ASSERT_EQ(p.RegSetValue(m_key, "FtpPassword", kRegBinary, tampered.data(),
                          static_cast<uint32_t>(tampered.size()))
                .Error(),
            kErrSuccess);
  std::string strLoaded = "left";
  EXPECT_NE(p.LoadSecret(m_strKey.c_str(), "FtpPassword", &strLoaded).Error(), kErrSuccess);
  EXPECT_TRUE(strLoaded.empty());
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
