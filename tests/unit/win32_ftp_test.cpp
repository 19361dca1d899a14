// The WinInet FTP client of the Win32 backend against the test FTP server: store and rename,
// the server's refusals, a dropped connection, and the module's cancel flag.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/win32/win32_backend.h"
#include "tests/support/ftp_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

FtpSettings SettingsFor(const test::FtpServer& server) {
  return test::LoopbackLogin(server.Port(), 20000);
}

class Win32FtpTest : public ::testing::Test {
 protected:
  std::string LocalFile(const std::string& strBytes) {
    const std::string strPath = m_dir.Join("BlackBoxFile_1.velm");
    test::WriteFileBytes(strPath, strBytes);
    return strPath;
  }
  test::TempDir m_dir;
};

TEST_F(Win32FtpTest, StoresInBinaryAndRenamesOnOneConnection) {
  test::FtpServer server;
  ASSERT_TRUE(server.Running());
  // CR LF and NUL bytes come through unchanged only in binary mode.
  const std::string strBytes = test::PatternBytes(300000) + "\r\n\n\r\x1A";
  const std::string strLocal = LocalFile(strBytes);

  auto pSession = NativePlatform().OpenInternetSession().Take();
  ASSERT_NE(pSession, nullptr);
  auto pConnection = pSession->FtpConnect(SettingsFor(server)).Take();
  ASSERT_NE(pConnection, nullptr);
  ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "09-03-14-05-07-12.log").Ok());
  ASSERT_TRUE(pConnection->Rename("09-03-14-05-07-12.log", "data09-03-14-05-07-12.log").Ok());
  pConnection->Close();
  // A closed connection refuses further work instead of touching a dead handle.
  EXPECT_TRUE(pConnection->Rename("data09-03-14-05-07-12.log", "x.log").Failed());
  pConnection.reset();

  EXPECT_EQ(server.Files(), std::vector<std::string>{"data09-03-14-05-07-12.log"});
  EXPECT_EQ(server.FileBytes("data09-03-14-05-07-12.log"), strBytes);
  const test::FtpStats stats = server.Stats();
  EXPECT_EQ(stats.nConnections, 1);
  EXPECT_EQ(stats.nRenames, 1);
}

struct FaultCase {
  const char* pszFault;
  bool bConnects;
  bool bStores;
  bool bRenames;
};

TEST_F(Win32FtpTest, ServerFaultsFailTheStepTheyHit) {
  const FaultCase cases[] = {
      {"login", false, false, false},
      {"store", true, false, false},
      {"rename", true, true, false},
      {"drop", true, false, false},
  };
  const std::string strLocal = LocalFile(test::PatternBytes(200000));
  for (const FaultCase& c : cases) {
    test::FtpServerOptions options;
    options.strFault = c.pszFault;
    test::FtpServer server(options);
    ASSERT_TRUE(server.Running()) << c.pszFault;
    auto pSession = NativePlatform().OpenInternetSession().Take();
    ASSERT_NE(pSession, nullptr);
    auto pConnection = pSession->FtpConnect(SettingsFor(server)).Take();
    EXPECT_EQ(pConnection != nullptr, c.bConnects) << c.pszFault;
    if (!pConnection) continue;
    const bool bStored = pConnection->PutFile(strLocal.c_str(), "a.log").Ok();
    EXPECT_EQ(bStored, c.bStores) << c.pszFault;
    if (!bStored) continue;
    EXPECT_EQ(pConnection->Rename("a.log", "dataa.log").Ok(), c.bRenames) << c.pszFault;
  }
}

TEST_F(Win32FtpTest, NothingIsSentOnceTheModuleCancelled) {
  test::FtpServer server;
  ASSERT_TRUE(server.Running());
  const std::string strLocal = LocalFile(test::PatternBytes(1000));
  std::atomic<bool> bCancel{false};
  FtpSettings settings = SettingsFor(server);
  settings.pbCancel = &bCancel;

  auto pSession = NativePlatform().OpenInternetSession().Take();
  ASSERT_NE(pSession, nullptr);
  auto pConnection = pSession->FtpConnect(settings).Take();
  ASSERT_NE(pConnection, nullptr);
  bCancel = true;
  EXPECT_TRUE(pConnection->PutFile(strLocal.c_str(), "a.log").Failed());
  pConnection.reset();
  EXPECT_TRUE(pSession->FtpConnect(settings).Failed());
  EXPECT_EQ(server.Stats().nStores, 0);
  EXPECT_EQ(server.Stats().nConnections, 1);
}

TEST_F(Win32FtpTest, MissingLocalFileAndEndedServerFail) {
  FtpSettings settings;
  {
    test::FtpServer server;
    ASSERT_TRUE(server.Running());
    settings = SettingsFor(server);
    auto pSession = NativePlatform().OpenInternetSession().Take();
    ASSERT_NE(pSession, nullptr);
    auto pConnection = pSession->FtpConnect(settings).Take();
    ASSERT_NE(pConnection, nullptr);
    EXPECT_TRUE(pConnection->PutFile(m_dir.Join("missing.velm").c_str(), "a.log").Failed());
    EXPECT_EQ(server.Stats().nStored, 0);
  }
  // Nothing listens on the port of a server that has ended.
  auto pSession = NativePlatform().OpenInternetSession().Take();
  ASSERT_NE(pSession, nullptr);
  EXPECT_TRUE(pSession->FtpConnect(settings).Failed());
}

// The watchdog may act on a call in the instant it returns: the call still did its work, and
// is reported as done. Here the rename's bound passes just as the server's answer arrives.
TEST_F(Win32FtpTest, ACallThatReturnsAsTheWatchdogActsCountsAsDone) {
  test::FtpServer server;
  ASSERT_TRUE(server.Running());
  const std::string strLocal = LocalFile(test::PatternBytes(100000));
  auto pSession = NativePlatform().OpenInternetSession().Take();
  ASSERT_NE(pSession, nullptr);
  const FtpSettings settings = SettingsFor(server);
  auto pConnection = pSession->FtpConnect(settings).Take();
  ASSERT_NE(pConnection, nullptr);
  ASSERT_TRUE(pConnection->PutFile(strLocal.c_str(), "a.log").Ok());

  HANDLE hActed = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(hActed, nullptr);
  std::atomic<uint32_t> dwClock{1000};
  win32::FtpHooksForTest hooks;
  hooks.tickCount = [&] { return dwClock.load(); };
  hooks.afterCall = [&](const char* pszCall) {
    if (strcmp(pszCall, "FtpRenameFile") != 0) return;
    dwClock += settings.dwIdleTimeoutMs + 1;
    EXPECT_EQ(::WaitForSingleObject(hActed, 20000), WAIT_OBJECT_0);
  };
  hooks.onAbort = [&] { ::SetEvent(hActed); };
  win32::SetFtpHooksForTest(&hooks);
  const bool bRenamed = pConnection->Rename("a.log", "dataa.log").Ok();
  win32::SetFtpHooksForTest(nullptr);
  ::CloseHandle(hActed);
  pConnection.reset();

  EXPECT_TRUE(bRenamed);
  EXPECT_EQ(server.Files(), std::vector<std::string>{"dataa.log"});
}

// The connect is watched as every other call: a server that accepts the connection and never
// greets ends the attempt with a time-out once the connect bound has passed on the watchdog's
// clock. The server goes away as soon as the watchdog has acted, so that the call returns then
// (under Wine a closed handle does not end it) and only the watchdog can have made it a time-out.
TEST_F(Win32FtpTest, AServerThatNeverGreetsEndsTheConnectAtItsBound) {
  test::FtpServerOptions options;
  options.strFault = "silent";
  test::FtpServer server(options);
  ASSERT_TRUE(server.Running());
  const FtpSettings settings = SettingsFor(server);
  // Each reading of the clock is a connect bound later than the one before.
  std::atomic<uint32_t> dwClock{1000};
  std::atomic<int> nActed{0};
  HANDLE hActed = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(hActed, nullptr);
  win32::FtpHooksForTest hooks;
  hooks.tickCount = [&] { return dwClock.fetch_add(settings.dwConnectTimeoutMs + 1); };
  hooks.onAbort = [&] {
    ++nActed;
    ::SetEvent(hActed);
  };
  std::thread stopper([&] {
    if (::WaitForSingleObject(hActed, 120000) == WAIT_OBJECT_0) server.Stop();
  });
  auto pSession = NativePlatform().OpenInternetSession().Take();
  ASSERT_NE(pSession, nullptr);
  win32::SetFtpHooksForTest(&hooks);
  Result<std::unique_ptr<FtpConnection>> connected = pSession->FtpConnect(settings);
  const WinError dwErr = connected.Error();
  const int nActedDuringConnect = nActed.load();
  win32::SetFtpHooksForTest(nullptr);
  ::SetEvent(hActed);
  stopper.join();
  ::CloseHandle(hActed);

  EXPECT_EQ(connected.Value(), nullptr);
  EXPECT_GT(nActedDuringConnect, 0) << "the watchdog did not act on the connect";
  EXPECT_EQ(dwErr, static_cast<WinError>(ERROR_INTERNET_TIMEOUT));
}

// One upload's connection, made and used on a task thread of the module as a send-file
// thread does: the file is stored, then renamed. The connection is kept, so that nothing follows
// the rename on that thread.
struct RenamingUpload {
  FtpSettings settings;
  std::string strLocal;
  std::unique_ptr<InternetSession> pSession;
  std::unique_ptr<FtpConnection> pConnection;
  std::atomic<bool> bStored{false};
  std::atomic<bool> bRenamed{false};
};

uint32_t StoreAndRename(void* pv) {
  auto* p = static_cast<RenamingUpload*>(pv);
  p->pSession = NativePlatform().OpenInternetSession().Take();
  if (p->pSession) p->pConnection = p->pSession->FtpConnect(p->settings).Take();
  if (!p->pConnection || p->pConnection->PutFile(p->strLocal.c_str(), "a.log").Failed()) return 1;
  p->bStored = true;
  p->bRenamed = p->pConnection->Rename("a.log", "dataa.log").Ok();
  return 0;
}

// A rename once sent is never abandoned by the unload, which waits for its answer instead: the
// server may have renamed the file already, and an abandoned upload would be listed as failed
// and sent again. Here the server renames at once and answers two seconds later; the unload begins
// in between.
TEST_F(Win32FtpTest, TheUnloadWaitsForARenameAlreadySent) {
  test::FtpServerOptions options;
  options.strFault = "slowrename";
  test::FtpServer server(options);
  ASSERT_TRUE(server.Running());
  RenamingUpload upload;
  upload.settings = SettingsFor(server);
  upload.strLocal = LocalFile(test::PatternBytes(10000));
  // The thread object is kept until the end: the connection's watchdog looks at the thread's
  // call slot.
  auto pThread =
      NativePlatform().CreateThread(ThreadKind::Task, &StoreAndRename, &upload, false).Take();
  ASSERT_NE(pThread, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return server.Stats().nRenames > 0; }, 30000));

  win32::BeginLoaderDetach(false);
  const uint32_t nAbandoned = win32::AbandonStalledThreads();
  win32::EndLoaderDetach();
  EXPECT_EQ(nAbandoned, 0u) << "the rename was abandoned";
  ASSERT_TRUE(NativePlatform().WaitTaskThreads(30000));
  EXPECT_TRUE(upload.bStored);
  EXPECT_TRUE(upload.bRenamed);
  EXPECT_EQ(server.Files(), std::vector<std::string>{"dataa.log"});
  upload.pConnection.reset();
  upload.pSession.reset();
}

// The bounds' clock for the slow tests: real time, twenty times as fast, so that a store that
// takes seconds stands for one that takes minutes against the bounds of a real configuration.
uint32_t FastClock() {
  static const DWORD s_dwStart = ::GetTickCount();
  return (::GetTickCount() - s_dwStart) * 20;
}

// A store that keeps moving is never abandoned, however much longer than the idle time it takes.
TEST_F(Win32FtpTest, ASlowStoreThatKeepsMovingFinishes) {
  test::FtpServerOptions options;
  options.strFault = "slow";
  options.dwSlowRate = 64 * 1024;
  test::FtpServer server(options);
  ASSERT_TRUE(server.Running());
  const std::string strBytes = test::PatternBytes(256 * 1024);  // four seconds at that rate
  const std::string strLocal = LocalFile(strBytes);
  FtpSettings settings = SettingsFor(server);
  settings.dwIdleTimeoutMs = 60000;
  win32::FtpHooksForTest hooks;
  hooks.tickCount = FastClock;
  win32::SetFtpHooksForTest(&hooks);
  auto pSession = NativePlatform().OpenInternetSession().Take();
  ASSERT_NE(pSession, nullptr);
  auto pConnection = pSession->FtpConnect(settings).Take();
  ASSERT_NE(pConnection, nullptr);
  const uint32_t dwStart = FastClock();
  const bool bStored = pConnection->PutFile(strLocal.c_str(), "a.log").Ok();
  const uint32_t dwTaken = FastClock() - dwStart;
  pConnection.reset();
  win32::SetFtpHooksForTest(nullptr);

  EXPECT_TRUE(bStored);
  EXPECT_GT(dwTaken, settings.dwIdleTimeoutMs);
  EXPECT_TRUE(server.FileBytes("a.log") == strBytes);
}

// A stop request ends a store between two of its writes, instead of when the whole file has
// gone: here it arrives as the third write returns, and no fourth write is made.
TEST_F(Win32FtpTest, AStopRequestEndsAStoreBetweenTwoWrites) {
  test::FtpServer server;
  ASSERT_TRUE(server.Running());
  const size_t nSize = 1024 * 1024;
  const std::string strLocal = LocalFile(test::PatternBytes(nSize));
  std::atomic<bool> bCancel{false};
  FtpSettings settings = SettingsFor(server);
  settings.pbCancel = &bCancel;
  auto pSession = NativePlatform().OpenInternetSession().Take();
  ASSERT_NE(pSession, nullptr);
  auto pConnection = pSession->FtpConnect(settings).Take();
  ASSERT_NE(pConnection, nullptr);
  int nWrites = 0;
  win32::FtpHooksForTest hooks;
  hooks.afterCall = [&](const char* pszCall) {
    if (strcmp(pszCall, "InternetWriteFile") == 0 && ++nWrites == 3) bCancel = true;
  };
  win32::SetFtpHooksForTest(&hooks);
  const bool bStored = pConnection->PutFile(strLocal.c_str(), "a.log").Ok();
  win32::SetFtpHooksForTest(nullptr);
  pConnection.reset();

  EXPECT_FALSE(bStored);
  EXPECT_EQ(nWrites, 3);
  EXPECT_LT(server.FileBytes("a.log").size(), nSize);
}

}  // namespace
}  // namespace velm

#endif  // _WIN32
