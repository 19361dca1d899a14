// The log directory removed and made again, five times, while a service host and another host
// write: both go on and end by themselves (no lock stays held), the records each writes once the
// directory is back are there, and what the directory holds is whole records only.
#include <chrono>
#include <thread>

#include "tests/proof/proof_env.h"

namespace velm {
namespace {

using test::HostProcess;

TEST(LogDirectoryTest, RemovedAndMadeAgainWhileHostsWrite) {
  test::InstallDir install;
  test::TempDir exeDir;
  install.WriteClientConfig("127.0.0.1", "12");
  install.CreateSettingKey();
  install.SetSetting("BlackBoxSize", 16);
  install.SetSetting("RotationInterval", 200);
  // Each host writes its records, then waits for the test's signal and writes one more.
  const std::string strGo = exeDir.Join("go");
  HostProcess service(test::TestHostProgram(), exeDir.Path(), "oxservice.exe",
                      {test::BuiltLibrary(), "logged", "50000", "0", "service", "waitfile", strGo,
                       "120000", "normal", "8", "0", "service after"});
  HostProcess other(test::TestHostProgram(), exeDir.Path(), "otherhost.exe",
                    {test::BuiltLibrary(), "logged", "50000", "1000000", "other", "waitfile", strGo,
                     "120000", "normal", "9", "0", "other after"});
  ASSERT_TRUE(service.Started() && other.Started());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    test::RemovePath(install.NativeLogDir());
    test::MakeDirectory(install.NativeLogDir());
  }
  test::WriteFileBytes(strGo, "");
  const test::HostResult serviceResult = service.Wait(120000);
  const test::HostResult otherResult = other.Wait(120000);
  EXPECT_EQ(serviceResult.nExitCode, 0) << serviceResult.strOutput.substr(0, 2000);
  EXPECT_EQ(otherResult.nExitCode, 0) << otherResult.strOutput.substr(0, 2000);

  // A host that comes afterwards writes into the directory as usual.
  const test::HostResult after =
      test::RunTestHost(exeDir.Path(), "otherhost.exe", {"normal", "7", "0", "after"});
  EXPECT_EQ(after.nExitCode, 0) << after.strOutput;
  test::RecordCount count;
  for (const std::string& strName : test::LocalLogFiles(install)) {
    count.AddFile(strName, test::ReadFileBytes(test::NativeJoin(install.NativeLogDir(), strName)));
  }
  for (const std::string& strProblem : count.Check().problems) ADD_FAILURE() << strProblem;
  EXPECT_EQ(count.Count("7|audit|after"), 1);
  EXPECT_EQ(count.Count("8|audit|service after"), 1);
  EXPECT_EQ(count.Count("9|audit|other after"), 1);
  printf("log directory: %zu records in %zu files after the last time it was made\n",
         count.All().size(), count.Check().nFiles);
}

}  // namespace
}  // namespace velm
