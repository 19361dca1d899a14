// What the FTP client of either backend (libcurl or WinInet) must do against the test server:
// the size of a remote file (present, missing, a server without SIZE, a store the server cut
// short, the queries sharing the login of the stores and renames) and a stop request that ends
// an attempt before its rename but not during it. Cases that only one backend has are in
// posix_ftp_test.cpp and win32_ftp_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::FtpServer;
using test::FtpServerOptions;

class FtpClientTest : public ::testing::Test {
 protected:
  FtpSettings Settings(const FtpServer& server) const {
    return test::LoopbackLogin(server.Port(), 20000);
  }
  std::string LocalFile(size_t nBytes) {
    const std::string strPath = m_dir.Join("BlackBoxFile_1.velm");
    test::WriteFileBytes(strPath, test::PatternBytes(nBytes));
    return strPath;
  }
  std::unique_ptr<FtpConnection> Connect(const FtpServer& server) {
    m_pSession = NativePlatform().OpenInternetSession();
    if (!m_pSession) return nullptr;
    return m_pSession->FtpConnect(Settings(server));
  }
  // The answer and the size it gave (UINT64_MAX when none).
  static std::pair<RemoteFileState, uint64_t> Size(FtpConnection& connection, const char* pszName) {
    uint64_t nSize = UINT64_MAX;
    const RemoteFileState state = connection.GetRemoteFileSize(pszName, &nSize);
    return {state, nSize};
  }

  test::TempDir m_dir;
  std::unique_ptr<InternetSession> m_pSession;
};

using Answer = std::pair<RemoteFileState, uint64_t>;

TEST_F(FtpClientTest, TellsPresentAndMissingFilesOnTheLoginOfTheStoresAndRenames) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  // CR LF in the contents: a size counted in ASCII type would differ.
  server.PlantFile("data09-03-14-05-07-12.log", "planted\r\n\r\n");
  server.PlantFile("empty.log", "");
  const std::string strLocal = LocalFile(300000);
  auto pConnection = Connect(server);
  ASSERT_NE(pConnection, nullptr);

  EXPECT_EQ(Size(*pConnection, "data09-03-14-05-07-12.log"), Answer(RemoteFileState::Present, 11));
  EXPECT_EQ(Size(*pConnection, "empty.log"), Answer(RemoteFileState::Present, 0));
  EXPECT_EQ(Size(*pConnection, "09-03-14-05-07-12.log"),
            Answer(RemoteFileState::Missing, UINT64_MAX));
  // The login carries on after a missing file: store, size, rename, size.
  ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "09-03-14-05-07-12.log"));
  EXPECT_EQ(Size(*pConnection, "09-03-14-05-07-12.log"), Answer(RemoteFileState::Present, 300000));
  ASSERT_TRUE(pConnection->Rename("09-03-14-05-07-12.log", "data09-03-14-05-08-12.log"));
  EXPECT_EQ(Size(*pConnection, "09-03-14-05-07-12.log"),
            Answer(RemoteFileState::Missing, UINT64_MAX));
  EXPECT_EQ(Size(*pConnection, "data09-03-14-05-08-12.log"),
            Answer(RemoteFileState::Present, 300000));
  // A name that would end the command early is never sent.
  EXPECT_EQ(Size(*pConnection, "a\r\nDELE empty.log").first, RemoteFileState::Unknown);
  pConnection->Close();
  EXPECT_EQ(Size(*pConnection, "empty.log").first, RemoteFileState::Unknown);

  EXPECT_EQ(server.Files(), (std::vector<std::string>{"data09-03-14-05-07-12.log",
                                                      "data09-03-14-05-08-12.log", "empty.log"}));
  const test::FtpStats stats = server.Stats();
  EXPECT_EQ(stats.nConnections, 1);
  EXPECT_EQ(stats.nRenames, 1);
}

TEST_F(FtpClientTest, AServerWithoutSizeCannotTell) {
  FtpServerOptions options;
  options.strFault = "nosize";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  server.PlantFile("present.log", "12345");
  auto pConnection = Connect(server);
  ASSERT_NE(pConnection, nullptr);
  EXPECT_EQ(Size(*pConnection, "present.log"), Answer(RemoteFileState::Unknown, UINT64_MAX));
  EXPECT_EQ(Size(*pConnection, "missing.log"), Answer(RemoteFileState::Unknown, UINT64_MAX));
  // The login still works.
  EXPECT_TRUE(pConnection->Rename("present.log", "datapresent.log"));
}

TEST_F(FtpClientTest, AStoreTheServerCutShortShowsItsSize) {
  FtpServerOptions options;
  options.strFault = "truncate";
  options.dwDropAfter = 1000;
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  const std::string strLocal = LocalFile(20000);
  auto pConnection = Connect(server);
  ASSERT_NE(pConnection, nullptr);
  // The client may or may not notice (the server answers 226); the size tells.
  pConnection->PutFile(strLocal.c_str(), "cut.log");
  EXPECT_EQ(Size(*pConnection, "cut.log"), Answer(RemoteFileState::Present, 1000));
  EXPECT_EQ(server.FileBytes("cut.log"), test::ReadFileBytes(strLocal).substr(0, 1000));
}

// A stop request abandons what comes before the rename; once the rename is sent it finishes, so
// that a file the server renamed is never reported failed (and uploaded again).
TEST_F(FtpClientTest, AStopEndsTheAttemptBeforeTheRenameButNotDuringIt) {
  const std::string strLocal = LocalFile(100000);
  for (const bool bDuringRename : {false, true}) {
    SCOPED_TRACE(bDuringRename ? "stop during the rename" : "stop before the rename");
    FtpServerOptions options;
    options.strFault = "slowrename";
    FtpServer server(options);
    ASSERT_TRUE(server.Running());
    std::atomic<bool> bCancel{false};
    // The idle bound is longer than the server takes to answer the rename.
    FtpSettings settings = Settings(server);
    settings.pbCancel = &bCancel;
    m_pSession = NativePlatform().OpenInternetSession();
    ASSERT_NE(m_pSession, nullptr);
    auto pConnection = m_pSession->FtpConnect(settings);
    ASSERT_NE(pConnection, nullptr);
    ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "a.log"));
    if (!bDuringRename) bCancel = true;
    std::thread stopper([&] {
      if (!bDuringRename) return;
      test::WaitUntil([&] { return server.Stats().nRenames > 0; }, 20000);
      bCancel = true;
    });
    EXPECT_EQ(pConnection->Rename("a.log", "dataa.log"), bDuringRename);
    stopper.join();
    pConnection.reset();
    EXPECT_EQ(server.Files(), std::vector<std::string>{bDuringRename ? "dataa.log" : "a.log"});
  }
}

}  // namespace
}  // namespace velm
