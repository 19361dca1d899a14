// What the FTP client of either backend (libcurl or WinInet) must do against the test server:
// the size of a remote file (present, missing, a server without SIZE, a store the server cut
// short, the queries sharing the login of the stores and renames), deletes, the stores a server
// cannot keep and the accounts that may not look, with pyftpdlib and with vsftpd, and a stop
// request that ends an attempt before its rename but not during it. Cases that only one backend has are in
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
    FtpSettings settings = test::LoopbackLogin(server.Port(), 20000);
    settings.strUser = server.User();
    return settings;
  }
  std::string LocalFile(size_t nBytes) {
    const std::string strPath = m_dir.Join("BlackBoxFile_1.velm");
    test::WriteFileBytes(strPath, test::PatternBytes(nBytes));
    return strPath;
  }
  std::unique_ptr<FtpConnection> Connect(const FtpServer& server) {
    m_pSession = NativePlatform().OpenInternetSession().Take();
    if (!m_pSession) return nullptr;
    return m_pSession->FtpConnect(Settings(server)).Take();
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
  ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "09-03-14-05-07-12.log").Ok());
  EXPECT_EQ(Size(*pConnection, "09-03-14-05-07-12.log"), Answer(RemoteFileState::Present, 300000));
  ASSERT_TRUE(pConnection->Rename("09-03-14-05-07-12.log", "data09-03-14-05-08-12.log").Ok());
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
  EXPECT_TRUE(pConnection->Rename("present.log", "datapresent.log").Ok());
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
  static_cast<void>(pConnection->PutFile(strLocal.c_str(), "cut.log"));
  EXPECT_EQ(Size(*pConnection, "cut.log"), Answer(RemoteFileState::Present, 1000));
  EXPECT_EQ(server.FileBytes("cut.log"), test::ReadFileBytes(strLocal).substr(0, 1000));
}

TEST_F(FtpClientTest, DeletesAFileAndGivesARefusalWithTheServersReply) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  server.PlantFile("a.log", "a");
  server.PlantFile("b.log", "b");
  auto pConnection = Connect(server);
  ASSERT_NE(pConnection, nullptr);

  EXPECT_TRUE(pConnection->DeleteRemoteFile("a.log").Ok());
  EXPECT_EQ(server.Files(), std::vector<std::string>{"b.log"});
  EXPECT_EQ(pConnection->DeleteRemoteFile("a.log").Error(), 12003u);
  EXPECT_EQ(pConnection->LastReply().substr(0, 4), "550 ");
  ASSERT_TRUE(server.SetFault("nodele"));
  EXPECT_EQ(pConnection->DeleteRemoteFile("b.log").Error(), 12003u);
  EXPECT_EQ(pConnection->LastReply(), "550 Permission denied.");
  // A name that would end the command early is never sent.
  EXPECT_TRUE(pConnection->DeleteRemoteFile("x\r\nDELE b.log").Failed());
  // The login carries on after a refusal.
  EXPECT_TRUE(pConnection->Rename("b.log", "datab.log").Ok());
  EXPECT_EQ(server.Files(), std::vector<std::string>{"datab.log"});
  EXPECT_EQ(server.Stats().nDeletes, 1);
}

struct ServerCase {
  const char* pszName;
  std::string strServer;
  std::string strFault;
  std::string strReply;  // the store's reply, where it fails
};

void PrintTo(const ServerCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class FtpClientServerTest : public FtpClientTest, public ::testing::WithParamInterface<ServerCase> {
 protected:
  void SetUp() override {
    if (GetParam().strServer == "vsftpd" && !test::VsftpdInstalled()) GTEST_SKIP() << test::kNoVsftpd;
  }
  FtpServerOptions Options() const {
    FtpServerOptions options;
    options.strServer = GetParam().strServer;
    options.strFault = GetParam().strFault;
    options.dwDropAfter = 1000;
    return options;
  }
};

// A server that runs out of space (or the account out of its allocation) takes the store up,
// keeps part of it and refuses it at its end: the client says so, with the reply, and the part it
// left can be deleted.
class FtpClientStoreNotKeptTest : public FtpClientServerTest {};

TEST_P(FtpClientStoreNotKeptTest, IsARefusalWithTheServersReply) {
  FtpServer server(Options());
  ASSERT_TRUE(server.Running());
  const std::string strLocal = LocalFile(20000);
  auto pConnection = Connect(server);
  ASSERT_NE(pConnection, nullptr);
  EXPECT_EQ(pConnection->PutFile(strLocal.c_str(), "09-03-14-05-07-12.log").Error(), 12003u);
  EXPECT_EQ(pConnection->LastReply(), GetParam().strReply);
  EXPECT_TRUE(pConnection->StoreBegun());
  EXPECT_EQ(server.Files(), std::vector<std::string>{"09-03-14-05-07-12.log"});
  EXPECT_TRUE(pConnection->DeleteRemoteFile("09-03-14-05-07-12.log").Ok());
  EXPECT_TRUE(server.Files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpClientStoreNotKeptTest,
    ::testing::Values(
        ServerCase{"Failure451", "pyftpdlib", "store451", "451 Failure writing to local file."},
        ServerCase{"Storage452", "pyftpdlib", "store452", "452 Insufficient storage space."},
        ServerCase{"Allocation552", "pyftpdlib", "store552", "552 Exceeded storage allocation."},
        ServerCase{"VsftpdFullDisk", "vsftpd", "full", "451 Failure writing to local file."}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(FtpClientTest, AStoreRefusedAtOnceNeverBegan) {
  FtpServerOptions options;
  options.strFault = "store";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  const std::string strLocal = LocalFile(2000);
  auto pConnection = Connect(server);
  ASSERT_NE(pConnection, nullptr);
  EXPECT_EQ(pConnection->PutFile(strLocal.c_str(), "a.log").Error(), 12003u);
  EXPECT_EQ(pConnection->LastReply(), "550 Not enough privileges.");
  EXPECT_FALSE(pConnection->StoreBegun());
  ASSERT_TRUE(server.SetFault("none"));
  EXPECT_TRUE(pConnection->PutFile(strLocal.c_str(), "a.log").Ok());
  EXPECT_TRUE(pConnection->StoreBegun());
}

// An account that may store and rename but not look at the directory: every SIZE is refused
// (550), of a file it has just stored too, and the store and the rename still work.
class FtpClientUploadOnlyTest : public FtpClientServerTest {};

TEST_P(FtpClientUploadOnlyTest, StoresAndRenamesButTellsNoSize) {
  FtpServer server(Options());
  ASSERT_TRUE(server.Running());
  const std::string strLocal = LocalFile(20000);
  auto pConnection = Connect(server);
  ASSERT_NE(pConnection, nullptr);
  ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "a.log").Ok());
  EXPECT_EQ(Size(*pConnection, "a.log"), Answer(RemoteFileState::Missing, UINT64_MAX));
  EXPECT_EQ(pConnection->LastReply().substr(0, 4), "550 ");
  ASSERT_TRUE(pConnection->Rename("a.log", "dataa.log").Ok());
  EXPECT_EQ(server.Files(), std::vector<std::string>{"dataa.log"});
  EXPECT_EQ(server.FileBytes("dataa.log"), test::ReadFileBytes(strLocal));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpClientUploadOnlyTest,
                         ::testing::Values(ServerCase{"Pyftpdlib", "pyftpdlib", "uploadonly", ""},
                                           ServerCase{"Vsftpd", "vsftpd", "uploadonly", ""}),
                         [](const auto& info) { return std::string(info.param.pszName); });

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
    m_pSession = NativePlatform().OpenInternetSession().Take();
    ASSERT_NE(m_pSession, nullptr);
    auto pConnection = m_pSession->FtpConnect(settings).Take();
    ASSERT_NE(pConnection, nullptr);
    ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "a.log").Ok());
    if (!bDuringRename) bCancel = true;
    std::thread stopper([&] {
      if (!bDuringRename) return;
      test::WaitUntil([&] { return server.Stats().nRenames > 0; }, 20000);
      bCancel = true;
    });
    EXPECT_EQ(pConnection->Rename("a.log", "dataa.log").Ok(), bDuringRename);
    stopper.join();
    pConnection.reset();
    EXPECT_EQ(server.Files(), std::vector<std::string>{bDuringRename ? "dataa.log" : "a.log"});
  }
}

}  // namespace
}  // namespace velm
