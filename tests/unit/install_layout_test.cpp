// The installation's paths: each file's name and place, which every process of the module on a
// machine, of any version, must agree on (they share the log directory, the rotation lock and the
// remote name claims), and the bound of a path in the module's fixed buffers.
#include "base/install_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace velm {
namespace {

struct LayoutCase {
  const char* pszWhat;
  std::string (CInstallLayout::*path)() const;
  const char* pszExpected;
};

class InstallLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(InstallLayoutTest, PathUnderTheInstallationDirectory) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ((CInstallLayout("C:\\Agent").*c.path)(), std::string("C:\\Agent") + c.pszExpected);
  // Without an installation directory the paths start at the root of the current drive.
  EXPECT_EQ((CInstallLayout("").*c.path)(), c.pszExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, InstallLayoutTest,
    ::testing::Values(
        LayoutCase{"LogDir", &CInstallLayout::LogDir, "\\VELMLog\\"},
        LayoutCase{"RunDir", &CInstallLayout::RunDir, "\\VELMRun\\"},
        LayoutCase{"DebugLogFile", &CInstallLayout::DebugLogFile, "\\VELMRun\\QXLog.txt"},
        LayoutCase{"ClientConfigFile", &CInstallLayout::ClientConfigFile, "\\velmclient.ini"},
        LayoutCase{"AuditLogFile", &CInstallLayout::AuditLogFile, "\\VELMLog\\PluginLog.txt"},
        LayoutCase{"AlarmLogFile", &CInstallLayout::AlarmLogFile, "\\VELMLog\\PluginAlarm.txt"},
        LayoutCase{"FailedListFile", &CInstallLayout::FailedListFile, "\\VELMLog\\file.txt"},
        LayoutCase{"RotationLockFile", &CInstallLayout::RotationLockFile,
                   "\\VELMLog\\BlackBoxGUID.lock"},
        LayoutCase{"RemoteNamesFile", &CInstallLayout::RemoteNamesFile,
                   "\\VELMLog\\RemoteNames.txt"},
        LayoutCase{"RemoteNamesLockFile", &CInstallLayout::RemoteNamesLockFile,
                   "\\VELMLog\\RemoteNames.lock"},
        LayoutCase{"RemoteNamesNewFile", &CInstallLayout::RemoteNamesNewFile,
                   "\\VELMLog\\RemoteNames.new"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.pszWhat; });

// A file of the log directory is named only when its whole path fits: a cut path would name
// another file.
TEST(InstallLayout, LogDirFileIsNamedOnlyWhenItFits) {
  const std::string strLogDir = std::string(240, 'd') + "\\VELMLog\\";
  char szPath[260];
  const std::string strName(260 - 1 - strLogDir.size(), 'n');
  ASSERT_TRUE(FormatLogDirFile(szPath, sizeof szPath, strLogDir.c_str(), strName.c_str()));
  EXPECT_EQ(std::string(szPath), strLogDir + strName);
  EXPECT_FALSE(
      FormatLogDirFile(szPath, sizeof szPath, strLogDir.c_str(), (strName + "n").c_str()));
}

}  // namespace
}  // namespace velm
