// The POSIX backend's FTP client (libcurl) against a real server on loopback: login, store and
// rename on one control connection, the server's refusals, and bounded waits for servers that
// stop answering.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/posix/posix_curl.h"
#include "platform/posix/posix_platform.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using test::FtpServer;
using test::FtpServerOptions;

// Generous: a wait that does not end within it has no bound at all.
constexpr auto kBound = std::chrono::seconds(20);

class PosixFtpTest : public ::testing::Test {
 protected:
  FtpSettings Settings(uint16_t nPort) { return test::LoopbackLogin(nPort, 2000); }
  std::string MakeLocal(size_t nBytes) {
    std::string strPath = m_dir.Join("BlackBoxFile_7.velm");
    test::WriteFileBytes(strPath, test::PatternBytes(nBytes));
    return strPath;
  }

  test::TempDir m_dir;
  std::unique_ptr<InternetSession> m_pSession = NativePlatform().OpenInternetSession().Take();
};

TEST(PosixCurlLoaderTest, ALibraryThatCannotServeIsReportedOnceAndNeverUsed) {
  const struct {
    const char* pszSoname;
    const char* pszCause;
    WinError dwError;  // as the Win32 loader reports a system DLL
  } cases[] = {
      {"libvelm-absent-curl.so.4", "libvelm-absent-curl.so.4", 126},  // ERROR_MOD_NOT_FOUND
      {"libc.so.6", "curl_global_init", 127},  // opens, but is not libcurl: ERROR_PROC_NOT_FOUND
  };
  for (const auto& c : cases) {
    posix::CurlLoader loader(c.pszSoname);
    std::string strCause;
    EXPECT_EQ(loader.Load(&strCause).Error(), c.dwError) << c.pszSoname;
    EXPECT_NE(strCause.find(c.pszCause), std::string::npos) << strCause;
    EXPECT_EQ(loader.Load(&strCause).Error(), c.dwError) << c.pszSoname;
    EXPECT_EQ(strCause, "") << "the reason is given to the call that tried only";
    EXPECT_EQ(loader.EntryPoints().easy_init, nullptr);
    EXPECT_EQ(loader.EntryPoints().easy_setopt, nullptr);
  }
}

TEST(PosixCurlLoaderTest, TheInstalledLibraryIsOpenedWithEveryEntryPoint) {
  posix::CurlLoader loader("libcurl.so.4");
  std::string strCause = "stale";
  ASSERT_TRUE(loader.Load(&strCause).Ok()) << strCause;
  EXPECT_EQ(strCause, "");
  const posix::CurlEntryPoints& curl = loader.EntryPoints();
  const void* entries[] = {reinterpret_cast<const void*>(curl.global_init),
                           reinterpret_cast<const void*>(curl.easy_init),
                           reinterpret_cast<const void*>(curl.easy_setopt),
                           reinterpret_cast<const void*>(curl.easy_perform),
                           reinterpret_cast<const void*>(curl.easy_getinfo),
                           reinterpret_cast<const void*>(curl.easy_cleanup),
                           reinterpret_cast<const void*>(curl.easy_escape),
                           reinterpret_cast<const void*>(curl.free),
                           reinterpret_cast<const void*>(curl.slist_append),
                           reinterpret_cast<const void*>(curl.slist_free_all)};
  for (const void* p : entries) EXPECT_NE(p, nullptr);
  EXPECT_TRUE(loader.Load(&strCause).Ok());
}

TEST_F(PosixFtpTest, StoresAndRenamesOnOneConnection) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  ASSERT_TRUE(m_pSession);
  std::string strLocal = MakeLocal(300000);
  auto pConnection = m_pSession->FtpConnect(Settings(server.Port())).Take();
  ASSERT_TRUE(pConnection);
  ASSERT_TRUE(
      pConnection->PutFile((m_dir.Path() + "\\BlackBoxFile_7.velm").c_str(), "tmp 1.velm").Ok());
  ASSERT_TRUE(pConnection->Rename("tmp 1.velm", "datatmp 1.velm").Ok());
  // A second file on the same login.
  ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "second").Ok());
  pConnection->Close();
  EXPECT_EQ(server.Files(), (std::vector<std::string>{"datatmp 1.velm", "second"}));
  EXPECT_EQ(server.FileBytes("datatmp 1.velm"), test::ReadFileBytes(strLocal));  // binary
  test::FtpStats stats = server.Stats();
  ASSERT_TRUE(stats.bValid);
  EXPECT_EQ(stats.nConnections, 1);
  EXPECT_EQ(stats.nLogins, 1);
  EXPECT_EQ(stats.nStored, 2);
  EXPECT_EQ(stats.nRenames, 1);
}

TEST_F(PosixFtpTest, EmptyFileIsStored) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  std::string strLocal = MakeLocal(0);
  auto pConnection = m_pSession->FtpConnect(Settings(server.Port())).Take();
  ASSERT_TRUE(pConnection);
  EXPECT_TRUE(pConnection->PutFile(strLocal.c_str(), "empty").Ok());
  pConnection.reset();
  EXPECT_EQ(server.Files(), std::vector<std::string>{"empty"});
}

TEST_F(PosixFtpTest, RefusalsFail) {
  struct Case {
    const char* pszFault;
    bool bLogin, bStore, bRename;
  } cases[] = {
      {"login", false, false, false},
      {"store", true, false, true},
      {"rename", true, true, false},
      {"drop", true, false, true},
  };
  std::string strLocal = MakeLocal(200000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszFault);
    FtpServerOptions options;
    options.strFault = c.pszFault;
    options.dwDropAfter = 50000;
    FtpServer server(options);
    ASSERT_TRUE(server.Running());
    auto pConnection = m_pSession->FtpConnect(Settings(server.Port())).Take();
    EXPECT_EQ(pConnection != nullptr, c.bLogin);
    if (!pConnection) continue;
    EXPECT_EQ(pConnection->PutFile(strLocal.c_str(), "tmp").Ok(), c.bStore);
    if (c.bStore) {
      EXPECT_EQ(pConnection->Rename("tmp", "datatmp").Ok(), c.bRename);
    }
  }
}

TEST_F(PosixFtpTest, NoAccountOrNoServerGivesNoConnection) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  FtpSettings settings = Settings(server.Port());
  settings.strUser.clear();  // never an anonymous login
  EXPECT_TRUE(m_pSession->FtpConnect(settings).Failed());
  EXPECT_EQ(server.Stats().nConnections, 0);
  settings = Settings(server.Port());
  settings.strPassword = "wrong";
  EXPECT_TRUE(m_pSession->FtpConnect(settings).Failed());
  settings = Settings(server.Port());
  settings.strServer = "127.0.0.1/evil";
  EXPECT_TRUE(m_pSession->FtpConnect(settings).Failed());
  // Nothing listens there any more.
  uint16_t nPort = 0;
  {
    FtpServer gone;
    nPort = gone.Port();
  }
  EXPECT_TRUE(m_pSession->FtpConnect(Settings(nPort)).Failed());
  // A missing local file stores nothing.
  auto pConnection = m_pSession->FtpConnect(Settings(server.Port())).Take();
  ASSERT_TRUE(pConnection);
  EXPECT_EQ(pConnection->PutFile(m_dir.Join("none.velm").c_str(), "x").Error(), kErrFileNotFound);
  EXPECT_EQ(pConnection->Rename("a\r\nDELE x", "b").Error(), kErrInvalidParameter);
}

TEST_F(PosixFtpTest, SilentServerFailsWithinTheTimeOuts) {
  FtpServerOptions options;
  options.strFault = "silent";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_pSession->FtpConnect(Settings(server.Port())).Failed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

TEST_F(PosixFtpTest, StalledTransferIsAbandoned) {
  FtpServerOptions options;
  options.strFault = "stall";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  std::string strLocal = MakeLocal(8 << 20);  // more than the socket buffers take
  auto pConnection = m_pSession->FtpConnect(Settings(server.Port())).Take();
  ASSERT_TRUE(pConnection);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pConnection->PutFile(strLocal.c_str(), "tmp").Failed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

TEST_F(PosixFtpTest, CancelEndsATransferBeforeItsTimeOut) {
  FtpServerOptions options;
  options.strFault = "stall";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  std::string strLocal = MakeLocal(8 << 20);
  std::atomic<bool> bCancel{false};
  FtpSettings settings = Settings(server.Port());
  settings.dwIdleTimeoutMs = 600000;  // only the cancel can end it in time
  settings.pbCancel = &bCancel;
  auto pConnection = m_pSession->FtpConnect(settings).Take();
  ASSERT_TRUE(pConnection);
  std::thread canceller([&] {
    test::WaitUntil([&] { return server.Stats().nStores > 0; }, 10000);
    bCancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pConnection->PutFile(strLocal.c_str(), "tmp").Failed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  canceller.join();
}

// The bound is on what the server takes, not on what the socket buffers hold: a store that the
// server stops reading once the whole file is in those buffers is abandoned within the idle time,
// not left to wait for the final reply.
TEST_F(PosixFtpTest, AStoreTheServerStopsReadingIsAbandonedEvenWhenTheSocketHoldsItAll) {
  FtpServerOptions options;
  options.strFault = "stall";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  std::string strLocal = MakeLocal(64 * 1024);  // well inside the loopback socket buffers
  auto pConnection = m_pSession->FtpConnect(Settings(server.Port())).Take();
  ASSERT_TRUE(pConnection);
  auto start = std::chrono::steady_clock::now();
  const Status stored = pConnection->PutFile(strLocal.c_str(), "tmp");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_EQ(stored.Error(), 12002u);  // ERROR_INTERNET_TIMEOUT
}

// A store that keeps moving is never abandoned, however much longer than the idle time it takes,
// through the writing and through the wait for the server to read what the buffers held.
TEST_F(PosixFtpTest, ASlowStoreThatKeepsMovingFinishes) {
  FtpServerOptions options;
  options.strFault = "slow";
  options.dwSlowRate = 128 * 1024;
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  std::string strLocal = MakeLocal(512 * 1024);  // seconds at that rate
  FtpSettings settings = Settings(server.Port());
  settings.dwIdleTimeoutMs = 3000;
  auto pConnection = m_pSession->FtpConnect(settings).Take();
  ASSERT_TRUE(pConnection);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pConnection->PutFile(strLocal.c_str(), "tmp").Ok());
  // The server's rate alone makes it take longer than the idle time.
  EXPECT_GT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(settings.dwIdleTimeoutMs));
  pConnection.reset();
  EXPECT_TRUE(server.FileBytes("tmp") == test::ReadFileBytes(strLocal));
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
