// What the module maps into its host, seen through the host process's own module list: a host
// that is not the service never maps the upload stack (the FTP client and the TLS, HTTP and
// crypto libraries below it); the service host has the FTP client by its first upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

// Parts of the names of the libraries that make up the upload stack.
#if defined(_WIN32)
const char* const kUploadStack[] = {"wininet", "crypt32", "winhttp", "secur32", "schannel"};
const char* const kFtpClient = "wininet";
#else
const char* const kUploadStack[] = {"curl", "ssl",  "crypto", "gnutls", "nghttp", "ssh",
                                    "ldap", "krb5", "gssapi", "idn",    "rtmp",   "psl"};
const char* const kFtpClient = "libcurl";
#endif

// The module lists the host printed ("modules" commands), in order, names in lower case.
std::vector<std::vector<std::string>> ModuleLists(const std::string& strOutput) {
  std::vector<std::vector<std::string>> lists;
  size_t nPos = 0;
  while (nPos < strOutput.size()) {
    size_t nEnd = strOutput.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = strOutput.size();
    std::string strLine = strOutput.substr(nPos, nEnd - nPos);
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    if (strLine.rfind("modules ", 0) == 0) lists.emplace_back();
    if (strLine.rfind("module ", 0) == 0 && !lists.empty())
      lists.back().push_back(AsciiLowerCase(strLine.substr(7)));
    nPos = nEnd + 1;
  }
  return lists;
}

std::vector<std::string> UploadStackIn(const std::vector<std::string>& modules) {
  std::vector<std::string> found;
  for (const std::string& strModule : modules) {
    for (const char* pszPart : kUploadStack) {
      if (strModule.find(pszPart) != std::string::npos) {
        found.push_back(strModule);
        break;
      }
    }
  }
  return found;
}

bool Holds(const std::vector<std::string>& modules, const char* pszPart) {
  return std::any_of(modules.begin(), modules.end(), [pszPart](const std::string& strModule) {
    return strModule.find(pszPart) != std::string::npos;
  });
}

class UploadStackHostTest : public ::testing::Test {
 protected:
  test::InstallDir install;
  test::TempDir exeDir;
};

TEST_F(UploadStackHostTest, AHostThatIsNotTheServiceNeverMapsTheUploadStack) {
  install.WriteClientConfig("127.0.0.1", "12");
  const test::HostResult result =
      test::RunTestHost(exeDir.Path(), "otherhost.exe",
                        {"modules", "net", "1", "records", "150", "1", "text", "normal", "2", "0",
                         "more", "debug", "1", "traced", "modules"});
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  const std::vector<std::vector<std::string>> lists = ModuleLists(result.strOutput);
  ASSERT_EQ(lists.size(), 2u) << result.strOutput;
  for (const std::vector<std::string>& modules : lists) {
    EXPECT_TRUE(Holds(modules, "velmlog")) << "the list does not show the module itself";
    EXPECT_EQ(UploadStackIn(modules), std::vector<std::string>{});
  }
}

TEST_F(UploadStackHostTest, TheServiceHostMapsTheFtpClientByItsFirstUpload) {
  test::FtpServer server;
  ASSERT_TRUE(server.Running());
  install.WriteClientConfig("127.0.0.1", "12");
  install.CreateSettingKey();
  test::RegSetString(SETTING_KEY, "FtpUser", test::kFtpUser);
  ASSERT_EQ(NativeTools().StoreSecret(SETTING_KEY, "FtpPassword", test::kFtpPassword).Error(),
            kErrSuccess);
  install.SetSetting("FtpPort", server.Port());
  install.SetSetting("ProcessInterval", 200);
  install.SetSetting("RotationInterval", 300);

  const test::HostResult result =
      test::RunTestHost(exeDir.Path(), "oxservice.exe",
                        {"modules", "net", "1", "normal", "1", "0", "on its way", "drain",
                         install.NativeLogDir(), "30000", "modules"},
                        90000);
  ASSERT_EQ(result.nExitCode, 0) << result.strOutput;
  ASSERT_EQ(server.Files().size(), 1u);
  const std::vector<std::vector<std::string>> lists = ModuleLists(result.strOutput);
  ASSERT_EQ(lists.size(), 2u) << result.strOutput;
#if defined(_WIN32)
  // Loaded by the first attempt, and CRYPT32 with the password it reads.
  EXPECT_EQ(UploadStackIn(lists[0]), std::vector<std::string>{}) << "mapped before any upload";
  EXPECT_TRUE(Holds(lists[1], "crypt32")) << "the password was not read";
#else
  // Opened at start-up, on the thread that loaded the module.
  EXPECT_TRUE(Holds(lists[0], kFtpClient)) << "not opened at start-up";
#endif
  EXPECT_TRUE(Holds(lists[1], kFtpClient)) << "not mapped after the upload";
}

}  // namespace
}  // namespace velm
