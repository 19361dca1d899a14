// The send-file thread against a real FTP server on loopback: every outcome of an attempt (traces,
// local file, failed-file list, exit code), the remote names, and the files it refuses to touch.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <condition_variable>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/upload_env.h"

namespace velm {
namespace {

using test::FtpServer;
using test::FtpServerOptions;

std::string A(const char8_t* psz) { return test::AnsiBytes(psz); }

// Large enough that a transfer is under way when the server drops or stalls it.
std::string FileContents(size_t nBytes = 300 * 1024) {
  std::mt19937 rng(7);
  std::string s(nBytes, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

constexpr const char* kStart = "Send File Thread Start!";

class TransFileTest : public test::UploadTest {
 protected:
  // One attempt on this thread; the exit code.
  uint32_t Attempt(const std::string& strFile) {
    CTransFileThrd thrd;
    thrd.m_LogStruct.nUid = 5;
    thrd.m_LogStruct.nType = 6;
    thrd.m_LogStruct.strFile = strFile;
    return thrd.Run();
  }
  std::vector<std::string> AttemptTraces() { return MessagesSince(kStart); }
  static LocalTime Claim(const LocalTime& now) {
    LocalTime claimed{};
    WinError dwErr = kErrSuccess;
    EXPECT_TRUE(ClaimRemoteSecond(now, &claimed, &dwErr)) << dwErr;
    return claimed;
  }
  static std::vector<int> Fields(const LocalTime& t) {
    return {t.nYear, t.nMonth, t.nDay, t.nHour, t.nMinute, t.nSecond};
  }
  // An earlier process uploads three files and its backlog runs the names more than an hour
  // ahead of the clock; then the claim file is lost (a new log directory) while the clock is still
  // in that hour, so the server alone tells which names are taken, and three more files go out.
  // The contents of the six files, in the order sent.
  std::vector<std::string> UploadAcrossALostClaimFile() {
    const LocalTime now{2026, 9, 3, 14, 5, 7};
    platform.SetClock(now);
    std::vector<std::string> contents;
    auto upload = [&](int nFile) {
      contents.push_back(FileContents(4000 + nFile));
      EXPECT_EQ(
          Attempt(MakeFile("BlackBoxFile_" + std::to_string(nFile) + ".velm", contents.back())),
          0u);
    };
    for (int i = 1; i <= 3; ++i) upload(i);
    for (int i = 0; i < 3601; ++i) Claim(now);
    test::RemovePath(NativePath(REMOTE_NAMES_FILE));
    for (int i = 4; i <= 6; ++i) upload(i);
    return contents;
  }
  static std::vector<std::string> Temporary(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& s : names) {
      if (s.compare(0, 4, "data") != 0) out.push_back(s);
    }
    return out;
  }
};

enum class Server { Working, Unreachable };
enum class OnServer { Nothing, TemporaryName, FinalName };

struct OutcomeCase {
  explicit OutcomeCase(const char* psz, std::string fault = "none")
      : pszName(psz), strFault(std::move(fault)) {}
  const char* pszName;
  std::string strFault;
  std::string strServer = "pyftpdlib";
  size_t nFileBytes = 300 * 1024;
  uint32_t dwDropAfter = 32768;
  Server server = Server::Working;
  int nNetState = 1;
  bool bAccount = true;
  bool bSession = true;
  // Traces after "Send File Thread Start!", in UTF-8 (the code page is set up only when the
  // tests run); "@" stands for the local path.
  std::vector<std::u8string> traces;
  bool bLocalKept = true;
  size_t nFailedEntries = 1;
  uint32_t dwExitCode = 0;
  OnServer onServer = OnServer::Nothing;
  // A second login deletes what a store left when its connection was lost.
  int nMostLogins = 1;
};

// The temporary name of the outcome tests' uploads (their clock stands still).
constexpr const char8_t* kOutcomeTemporaryName = u8"09-03-14-05-07-12.log";

std::vector<OutcomeCase> OutcomeCases() {
  const std::u8string strStartSend = u8"Start Send Log @....";
  const std::u8string strDisconnected = u8"FTP 服务器断开...\n";
  const std::u8string strStore = u8"开始通过FTP上传审计日志...\n";
  const std::u8string strStored = u8"FTP审计日志上传结束，开始修改服务器的文件名...\n";
  const std::vector<std::u8string> recorded = {u8"Log File....", u8"0\t0\t@\r\n"};
  auto with = [](std::vector<std::u8string> v, const std::vector<std::u8string>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  std::vector<OutcomeCase> cases;
  auto add = [&](OutcomeCase c) { cases.push_back(std::move(c)); };
  {
    OutcomeCase c("NetworkStateZero");
    c.nNetState = 0;
    c.traces = recorded;
    add(c);
    c.pszName = "NetworkStateTwo";
    c.nNetState = 2;
    add(c);
  }
  // A failed step's line is followed by the cause in a line of its own. WinInet gives its own
  // number for a refused login.
#if defined(_WIN32)
  const char8_t* pszLoginRefused = u8"the server refused the login as velmtester (error 12015)";
#else
  const char8_t* pszLoginRefused = u8"the server refused the login as velmtester (error 12014)";
#endif
  const char8_t* pszDropped = u8"the connection was lost (error 12030)";
  auto failed = [&](std::vector<std::u8string> steps, const char8_t* pszCause) {
    steps.push_back(std::u8string(u8"FTP upload failed: ") + pszCause);
    return with(steps, recorded);
  };
  {
    OutcomeCase c("LoginRefused", "login");
    const std::vector<std::u8string> connect = {strStartSend, strDisconnected};
    c.traces = failed(connect, pszLoginRefused);
    add(c);
    c.pszName = "ServerUnreachable";
    c.strFault = "none";
    c.server = Server::Unreachable;
    c.traces =
        failed(connect, u8"the server 127.0.0.1 refused the connection to port 1 (error 12029)");
    add(c);
    c.pszName = "ServerSilent";
    c.strFault = "silent";
    c.server = Server::Working;
    c.traces = failed(connect, u8"the server did not answer in time (error 12002)");
    add(c);
    c.pszName = "NoAccountSettings";
    c.strFault = "none";
    c.bAccount = false;
    c.traces = failed(connect, u8"no FTP account is set (FtpUser and FtpPassword) (error 0)");
    add(c);
  }
  const std::vector<std::u8string> store = {strStartSend, strStore, u8"FTP putfile失败...."};
  {
    // Refused at once: nothing of it is on the server, nothing to delete.
    OutcomeCase c("StoreRefused", "store");
    c.traces = failed(store, u8"the server refused the store: 550 Not enough privileges. (error 12003)");
    add(c);
    // What arrived before the connection went is deleted through a new login.
    c.pszName = "ConnectionDroppedInTransfer";
    c.strFault = "drop";
    c.nMostLogins = 2;
    c.traces = failed(store, pszDropped);
    add(c);
    c.pszName = "ServerStopsAnsweringInTransfer";
    c.strFault = "stall";
    c.traces = failed(store, u8"the server did not answer in time (error 12002)");
    add(c);
    // The server keeps the first 1000 bytes and answers 226: the client has sent the whole small
    // file by then and may see a complete store, but the size on the server tells otherwise
    // ("the server holds another size than was sent (error 38)"). A client that notices the
    // closed data connection itself fails the store with a cause of its own.
    c.pszName = "StoreCutShortAndAnsweredAsComplete";
    c.strFault = "truncate";
    c.nFileBytes = 20000;
    c.dwDropAfter = 1000;
    c.nMostLogins = 1;
    c.traces = failed(store, u8"*");
    add(c);
  }
  // A server that runs out of space takes the first bytes, refuses the rest: the refusal is
  // traced with its reply and what the server kept is deleted, unless the server refuses that too.
  const struct {
    const char* pszName;
    const char* pszServer;
    const char* pszFault;
    const char8_t* pszReply;
  } notKept[] = {
      {"StoreNotKept451", "pyftpdlib", "store451", u8"451 Failure writing to local file."},
      {"StoreNotKept452", "pyftpdlib", "store452", u8"452 Insufficient storage space."},
      {"StoreNotKept552", "pyftpdlib", "store552", u8"552 Exceeded storage allocation."},
      {"VsftpdFullDisk", "vsftpd", "full", u8"451 Failure writing to local file."},
  };
  for (const auto& n : notKept) {
    OutcomeCase c(n.pszName, n.pszFault);
    c.strServer = n.pszServer;
    c.nFileBytes = 20000;
    c.dwDropAfter = 1000;
    c.traces = failed(store, (std::u8string(u8"the server could not keep the stored file: ") +
                              n.pszReply + u8" (error 12003)")
                                 .c_str());
    add(c);
  }
  for (const char* pszServer : {"pyftpdlib", "vsftpd"}) {
    const bool bVsftpd = std::string(pszServer) == "vsftpd";
    OutcomeCase c(bVsftpd ? "VsftpdFullDiskAndDeleteRefused" : "StoreNotKeptAndDeleteRefused",
                  bVsftpd ? "full,nodele" : "store451,nodele");
    c.strServer = pszServer;
    c.nFileBytes = 20000;
    c.dwDropAfter = 1000;
    c.traces = store;
    c.traces.push_back(
        u8"FTP upload failed: the server could not keep the stored file: 451 Failure writing to "
        u8"local file. (error 12003)");
    c.traces.push_back(std::u8string(u8"FTP temporary file not deleted: ") + kOutcomeTemporaryName +
                       u8": the server refused the delete: 550 Permission denied. (error 12003)");
    c.traces = with(c.traces, recorded);
    c.onServer = OnServer::TemporaryName;
    add(c);
  }
  {
    OutcomeCase c("RenameRefused", "rename");
    c.traces = failed({strStartSend, strStore, strStored, u8"FTP Rename失败...."},
                      u8"the server refused the rename: 550 Rename refused. (error 12003)");
    c.onServer = OnServer::TemporaryName;
    add(c);
  }
  {
    OutcomeCase c("NoInternetSession");
    c.bSession = false;
    c.traces = {strStartSend};
    c.nFailedEntries = 0;
    add(c);
  }
  {
    OutcomeCase c("Success");
    c.traces = {strStartSend, strStore, strStored};
    c.bLocalKept = false;
    c.nFailedEntries = 0;
    c.onServer = OnServer::FinalName;
    add(c);
    // Without SIZE the server cannot tell which names it holds: the upload goes on as before.
    c.pszName = "SuccessWithoutSize";
    c.strFault = "nosize";
    add(c);
    // An account that may store and rename but not look refuses every SIZE, of the file just
    // stored too: the store's own reply is trusted and the rename publishes the file.
    c.pszName = "UploadOnlyAccount";
    c.strFault = "uploadonly";
    add(c);
    c.pszName = "VsftpdSuccess";
    c.strServer = "vsftpd";
    c.strFault = "none";
    add(c);
    c.pszName = "VsftpdUploadOnlyAccount";
    c.strFault = "uploadonly";
    add(c);
  }
  return cases;
}

void PrintTo(const OutcomeCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class TransFileOutcomeTest : public TransFileTest,
                             public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(TransFileOutcomeTest, TracesLocalFileFailedListAndExitCode) {
  const OutcomeCase& c = GetParam();
  if (c.strServer == "vsftpd" && !test::VsftpdInstalled()) GTEST_SKIP() << test::kNoVsftpd;
  FtpServerOptions options;
  options.strServer = c.strServer;
  options.strFault = c.strFault;
  options.dwDropAfter = c.dwDropAfter;
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  platform.SetClock({2026, 9, 3, 14, 5, 7});
  if (c.bAccount) {
    UploadSettings().SetAccount(server.User(), test::kFtpPassword);
  } else {
    UploadSettings().ClearAccount();
  }
  UploadSettings().SetFtpPort(c.server == Server::Working ? server.Port() : 1);
  g_NetWorkState = c.nNetState;
  if (!c.bSession) {
    platform.Add(test::Rule(test::Call::OpenInternetSession).Fail(kErrNotEnoughMemory));
  }
  const std::string strContents = FileContents(c.nFileBytes);
  const std::string strPath = MakeFile("BlackBoxFile_17.velm", strContents);

  EXPECT_EQ(Attempt(strPath), c.dwExitCode);

  std::vector<std::string> expected = {kStart};
  for (const std::u8string& strTrace : c.traces) {
    std::string s = A(strTrace.c_str());
    const size_t nAt = s.find('@');
    if (nAt != std::string::npos) s.replace(nAt, 1, strPath);
    expected.push_back(s);
  }
  std::vector<std::string> actual = AttemptTraces();
  // An expected cause of "*" stands for any cause.
  const std::string strAnyCause = "FTP upload failed: *";
  for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    if (expected[i] == strAnyCause && actual[i].rfind("FTP upload failed: ", 0) == 0) {
      actual[i] = strAnyCause;
    }
  }
  EXPECT_EQ(actual, expected);
  // The cause of a failed upload is a failure line, so that a search for failures finds it.
  for (const test::TraceRecord& record : tap.Traces()) {
    if (record.strMessage.rfind("FTP upload failed: ", 0) == 0) {
      EXPECT_FALSE(record.bInfo) << record.strMessage;
    }
  }
  EXPECT_EQ(test::FileExists(NativePath("BlackBoxFile_17.velm")), c.bLocalKept);
  const std::vector<__LOG__STRUCT__> failed = TakeFailedList();
  ASSERT_EQ(failed.size(), c.nFailedEntries);
  if (!failed.empty()) {
    EXPECT_EQ(failed[0].strFile, strPath);
  }

  const std::vector<std::string> files = server.Files();
  switch (c.onServer) {
    case OnServer::Nothing:
      EXPECT_TRUE(files.empty());
      break;
    case OnServer::TemporaryName:
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(test::MatchesDigitPattern(files[0], "##-##-##-##-##-12.log")) << files[0];
      break;
    case OnServer::FinalName:
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(test::MatchesDigitPattern(files[0], "data##-##-##-##-##-12.log")) << files[0];
      EXPECT_EQ(server.FileBytes(files[0]), strContents);
      break;
  }
  const test::FtpStats stats = server.Stats();
  ASSERT_TRUE(stats.bValid);
  if (c.nNetState != 1 || !c.bAccount || !c.bSession || c.server == Server::Unreachable) {
    EXPECT_EQ(stats.nConnections, 0) << "no traffic expected";
  }
  // One login per attempt: no second login after the store, but to delete what a store left when
  // its connection was lost.
  EXPECT_LE(stats.nLogins, c.nMostLogins);
}

INSTANTIATE_TEST_SUITE_P(Rows, TransFileOutcomeTest, ::testing::ValuesIn(OutcomeCases()),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The client is tried once: at the service's start-up where the platform loads it there, else by
// the first attempt. Whoever tried traces why it failed; every attempt fails as one to a server
// that cannot be reached.
TEST_F(TransFileTest, AnInternetClientThatCannotBeLoadedFailsLikeAnUnreachableServer) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  // "<reason> <source file> <line>"
  auto isCause = [](const std::string& strMessage) {
    const std::string strReason =
        "FTP client cannot be loaded: libcurl.so.4: cannot open shared object file ";
    const std::string strFile = "send_file_thread.cpp ";
    const size_t nFile = strMessage.rfind(strFile);
    return strMessage.rfind(strReason, 0) == 0 && nFile != std::string::npos &&
           nFile + strFile.size() < strMessage.size() &&
           strMessage.find_first_not_of("0123456789", nFile + strFile.size()) == std::string::npos;
  };
  const std::string strPath = MakeFile("BlackBoxFile_17.velm", FileContents(100));
  const std::vector<std::string> expected = {kStart, "Start Send Log " + strPath + "....",
                                             A(u8"FTP 服务器断开...\n"), "Log File....",
                                             "0\t0\t" + strPath + "\r\n"};
  for (const bool bStartUpTries : {false, true}) {
    SCOPED_TRACE(bStartUpTries ? "tried at start-up" : "tried by the first attempt");
    test::FaultPlatform faulty;
    test::UploadTap faultyTap(faulty);
    faultyTap.NoInternetClient("libcurl.so.4: cannot open shared object file");
    test::ScopedPlatform scoped(faulty);
    if (bStartUpTries) {
      PreloadInternetClient();
      const std::vector<std::string> messages = faultyTap.Messages();
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(isCause(messages[0])) << messages[0];
    }
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
      faultyTap.ClearTraces();
      EXPECT_EQ(Attempt(strPath), 0u);
      std::vector<std::string> traces;
      for (const std::string& strMessage : faultyTap.Messages()) {
        if (strMessage == kStart) traces.clear();
        traces.push_back(strMessage);
      }
      if (!bStartUpTries && nAttempt == 0) {
        ASSERT_GE(traces.size(), 3u);
        EXPECT_TRUE(isCause(traces[2])) << traces[2];
        traces.erase(traces.begin() + 2);
      }
      EXPECT_EQ(traces, expected);
      EXPECT_TRUE(test::FileExists(NativePath("BlackBoxFile_17.velm")));
      const std::vector<__LOG__STRUCT__> failed = TakeFailedList();
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].strFile, strPath);
    }
    EXPECT_EQ(faultyTap.SessionOpens(), 0);
  }
  const test::FtpStats stats = server.Stats();
  ASSERT_TRUE(stats.bValid);
  EXPECT_EQ(stats.nConnections, 0);
}

TEST_F(TransFileTest, RemoteNamesCarryMonthDayTimeAndTerminalId) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  platform.SetClock({2026, 9, 3, 14, 5, 7});
  const struct {
    int32_t nTerminal;
    const char* pszName;
  } cases[] = {{12, "data09-03-14-05-07-12.log"},
               {7, "data09-03-14-05-08-07.log"},
               {123, "data09-03-14-05-09-123.log"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    g_TerminalID = c.nTerminal;
    EXPECT_EQ(Attempt(MakeFile("BlackBoxFile_1.velm", "x")), 0u);
    expected.push_back(c.pszName);
  }
  // All three attempts fell in one second: each took the next free second for its names.
  EXPECT_EQ(server.Files(), expected);
}

TEST_F(TransFileTest, AttemptsInTheSameSecondNeverShareNames) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  platform.SetClock({2026, 12, 31, 23, 59, 59});
  constexpr int kFiles = 6;
  std::vector<std::string> contents;
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(FileContents(20000 + i));
    const std::string strPath =
        MakeFile("BlackBoxFile_" + std::to_string(i + 1) + ".velm", contents.back());
    threads.emplace_back([this, strPath] { EXPECT_EQ(Attempt(strPath), 0u); });
  }
  for (std::thread& t : threads) t.join();

  const std::vector<std::string> files = server.Files();
  ASSERT_EQ(files.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(files.front(), "data01-01-00-00-00-12.log");  // past the year's last second
  EXPECT_EQ(files.back(), "data12-31-23-59-59-12.log");
  std::vector<std::string> stored;
  for (const std::string& name : files) stored.push_back(server.FileBytes(name));
  std::sort(stored.begin(), stored.end());
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(stored, contents) << "an upload overwrote another";
  EXPECT_FALSE(FailedListPresent());
}

TEST_F(TransFileTest, ClaimedSecondsFollowTheCalendar) {
  const struct {
    LocalTime now;
    LocalTime next;
  } cases[] = {
      {{2028, 2, 28, 23, 59, 59}, {2028, 2, 29, 0, 0, 0}},
      {{2027, 2, 28, 23, 59, 59}, {2027, 3, 1, 0, 0, 0}},
      {{2026, 9, 3, 14, 5, 59}, {2026, 9, 3, 14, 6, 0}},
  };
  for (const auto& c : cases) {
    test::RemovePath(NativePath(REMOTE_NAMES_FILE));  // each case on a machine of its own
    EXPECT_EQ(Fields(Claim(c.now)), Fields(c.now));
    EXPECT_EQ(Fields(Claim(c.now)), Fields(c.next));
  }
}

// The claims are the record of the names taken on a server that cannot tell: they never go back,
// whatever the clock does, and they start again from the clock once it has passed them.
TEST_F(TransFileTest, ClaimsNeverGoBackWhenTheClockDoes) {
  const struct {
    const char* pszWhat;
    LocalTime now;
    LocalTime claimed;
  } steps[] = {
      {"first claim", {2026, 9, 3, 14, 5, 7}, {2026, 9, 3, 14, 5, 7}},
      {"same second", {2026, 9, 3, 14, 5, 7}, {2026, 9, 3, 14, 5, 8}},
      {"clock set back an hour", {2026, 9, 3, 13, 5, 7}, {2026, 9, 3, 14, 5, 9}},
      {"clock set back a year", {2025, 9, 3, 14, 5, 20}, {2026, 9, 3, 14, 5, 10}},
      {"clock past the claims", {2026, 9, 3, 14, 10, 0}, {2026, 9, 3, 14, 10, 0}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pszWhat);
    EXPECT_EQ(Fields(Claim(step.now)), Fields(step.claimed));
  }
  EXPECT_EQ(test::ReadFileBytes(NativePath(REMOTE_NAMES_FILE)), "2026-09-03 14:10:00\r\n");
}

struct PlantedCase {
  const char* pszName;
  std::vector<std::string> planted;  // on the server before the upload
  std::string strExpected;           // the upload's final name
};

void PrintTo(const PlantedCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class TransFilePlantedTest : public TransFileTest,
                             public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(TransFilePlantedTest, AnUploadNeverReplacesAFileOnTheServer) {
  const PlantedCase& c = GetParam();
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  platform.SetClock({2026, 9, 3, 14, 5, 7});
  for (const std::string& strName : c.planted) server.PlantFile(strName, "planted " + strName);
  const std::string strContents = FileContents(5000);

  EXPECT_EQ(Attempt(MakeFile("BlackBoxFile_9.velm", strContents)), 0u);

  std::vector<std::string> expected = c.planted;
  expected.push_back(c.strExpected);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(server.Files(), expected);
  for (const std::string& strName : c.planted) {
    EXPECT_EQ(server.FileBytes(strName), "planted " + strName);
  }
  EXPECT_EQ(server.FileBytes(c.strExpected), strContents);
  EXPECT_FALSE(test::FileExists(NativePath("BlackBoxFile_9.velm")));
  EXPECT_FALSE(FailedListPresent());
}

INSTANTIATE_TEST_SUITE_P(
    Names, TransFilePlantedTest,
    ::testing::Values(
        PlantedCase{"FinalName", {"data09-03-14-05-07-12.log"}, "data09-03-14-05-08-12.log"},
        // What a failed rename leaves: the name is not stored over either.
        PlantedCase{"TemporaryName", {"09-03-14-05-07-12.log"}, "data09-03-14-05-08-12.log"},
        PlantedCase{
            "NamesOfAnEarlierBacklog",
            {"data09-03-14-05-07-12.log", "data09-03-14-05-08-12.log", "data09-03-14-05-09-12.log",
             "09-03-14-05-10-12.log", "data09-03-14-05-11-12.log"},
            "data09-03-14-05-12-12.log"},
        // Another terminal's names are no obstacle.
        PlantedCase{"OtherTerminal", {"data09-03-14-05-07-13.log"}, "data09-03-14-05-07-12.log"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(TransFileTest, ARestartAfterABacklogNeverReusesTheNamesOnTheServer) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  const std::vector<std::string> contents = UploadAcrossALostClaimFile();

  const std::vector<std::string> files = server.Files();
  EXPECT_EQ(files,
            (std::vector<std::string>{"data09-03-14-05-07-12.log", "data09-03-14-05-08-12.log",
                                      "data09-03-14-05-09-12.log", "data09-03-14-05-10-12.log",
                                      "data09-03-14-05-11-12.log", "data09-03-14-05-12-12.log"}));
  std::vector<std::string> stored;
  for (const std::string& strName : files) stored.push_back(server.FileBytes(strName));
  EXPECT_EQ(stored, contents) << "an upload replaced another";
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
  EXPECT_FALSE(FailedListPresent());
}

// The same on Debian's vsftpd, a server of the kind the agent meets: each upload keeps a name of
// its own and nothing is left behind.
TEST_F(TransFileTest, OnVsftpdARestartAfterABacklogKeepsEveryUpload) {
  if (!test::VsftpdInstalled()) GTEST_SKIP() << test::kNoVsftpd;
  FtpServerOptions options;
  options.strServer = "vsftpd";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  UploadSettings().SetAccount(server.User(), test::kFtpPassword);
  UploadSettings().SetFtpPort(server.Port());
  std::vector<std::string> contents = UploadAcrossALostClaimFile();

  const std::vector<std::string> files = server.Files();
  ASSERT_EQ(files.size(), 6u) << "an upload replaced another, or a temporary file is left";
  std::vector<std::string> stored;
  for (const std::string& strName : files) {
    EXPECT_TRUE(test::MatchesDigitPattern(strName, "data##-##-##-##-##-12.log")) << strName;
    stored.push_back(server.FileBytes(strName));
  }
  std::sort(stored.begin(), stored.end());
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(stored, contents);
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
  EXPECT_FALSE(FailedListPresent());
  EXPECT_EQ(server.Stats().nStored, 6);
}

TEST_F(TransFileTest, AFileThatTakesTheFinalNameDuringTheStoreIsNotReplaced) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  platform.SetClock({2026, 9, 3, 14, 5, 7});
  // Another client renames its file to the same final name while this store runs.
  platform.Add(test::Rule(test::Call::FtpPutFile).After([&](const test::CallSite&) {
    server.PlantFile("data09-03-14-05-07-12.log", "theirs");
  }));
  const std::string strPath = MakeFile("BlackBoxFile_3.velm", FileContents(5000));

  EXPECT_EQ(Attempt(strPath), 0u);

  EXPECT_EQ(AttemptTraces().at(4), A(u8"FTP Rename失败...."));
  EXPECT_EQ(AttemptTraces().at(5),
            "FTP upload failed: the server holds a file of the final name already (error 183)");
  EXPECT_EQ(server.FileBytes("data09-03-14-05-07-12.log"), "theirs");
  EXPECT_EQ(server.Files(),
            (std::vector<std::string>{"09-03-14-05-07-12.log", "data09-03-14-05-07-12.log"}));
  EXPECT_EQ(server.Stats().nRenames, 0);
  EXPECT_TRUE(test::FileExists(NativePath("BlackBoxFile_3.velm")));
  const std::vector<__LOG__STRUCT__> failed = TakeFailedList();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].strFile, strPath);
}

TEST_F(TransFileTest, OnAServerThatCannotTellTheClaimsOfThisProcessKeepTheNamesApart) {
  FtpServerOptions options;
  options.strFault = "nosize";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  platform.SetClock({2026, 9, 3, 14, 5, 7});
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Attempt(MakeFile("BlackBoxFile_" + std::to_string(i) + ".velm", "x")), 0u);
  }
  EXPECT_EQ(server.Files(),
            (std::vector<std::string>{"data09-03-14-05-07-12.log", "data09-03-14-05-08-12.log",
                                      "data09-03-14-05-09-12.log"}));
}

TEST_F(TransFileTest, AnUploadAttemptLeavesAMissingSettingKeyMissing) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  auto keyExists = [](const char* pszKey) {
    RegKey hKey = 0;
    const WinError err = Sys().RegOpenKey(kHKeyLocalMachine, pszKey, &hKey).Error();
    if (err == kErrSuccess) Sys().RegCloseKey(hKey);
    return err != kErrFileNotFound;
  };
  ASSERT_FALSE(keyExists(SETTING_KEY));
  for (const bool bAccount : {false, true}) {
    SCOPED_TRACE(bAccount ? "uploaded" : "no account");
    if (bAccount) {
      UploadSettings().SetAccount(test::kFtpUser, test::kFtpPassword);
    } else {
      UploadSettings().ClearAccount();
    }
    const std::string strPath = MakeFile("BlackBoxFile_4.velm", "x");
    EXPECT_EQ(Attempt(strPath), 0u);
    EXPECT_EQ(test::FileExists(NativePath("BlackBoxFile_4.velm")), !bAccount);
    EXPECT_FALSE(keyExists(SETTING_KEY));
    EXPECT_FALSE(keyExists("SOFTWARE\\ZYB VELM AGENT\\QXLog"));
  }
}

TEST_F(TransFileTest, UploadsOfSuccessiveLoadsInOneSecondKeepTheirOwnNames) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  platform.SetClock({2026, 9, 3, 14, 5, 7});
  // Each load of the module uploads one file within the same second as the loads before it;
  // an unload forgets nothing of the claims.
  constexpr int kLoads = 6;
  std::vector<std::string> contents;
  std::vector<std::string> expected;
  for (int i = 0; i < kLoads; ++i) {
    contents.push_back(FileContents(1000 + i));
    EXPECT_EQ(Attempt(MakeFile("BlackBoxFile_" + std::to_string(i + 1) + ".velm", contents[i])),
              0u);
    char szName[32];
    snprintf(szName, sizeof szName, "data09-03-14-05-%02d-12.log", 7 + i);
    expected.push_back(szName);
  }
  ASSERT_EQ(server.Files(), expected) << "an upload stored over or renamed another's file";
  for (int i = 0; i < kLoads; ++i) EXPECT_EQ(server.FileBytes(expected[i]), contents[i]) << i;
  EXPECT_FALSE(FailedListPresent());
}

TEST_F(TransFileTest, APathWithATabIsSentWithoutItAndRecordedWhole) {
  FtpServerOptions options;
  options.strFault = "store";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  const std::string strPath = MakeFile("BlackBoxFile_2.velm", "abc");
  const std::string strFile = strPath + "\tfurther text";
  EXPECT_EQ(Attempt(strFile), 0u);
  EXPECT_EQ(AttemptTraces().at(1), "Start Send Log " + strPath + "....");
  EXPECT_EQ(FailedListBytes(), test::kByteOrderMark + test::FailedLine(strFile));
}

TEST_F(TransFileTest, AReadOnlyFileIsMadeWritableAndDeleted) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  const std::string strPath = MakeFile("BlackBoxFile_3.velm", "read-only");
  std::filesystem::permissions(NativePath("BlackBoxFile_3.velm"),
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read);
  EXPECT_EQ(Attempt(strPath), 0u);
  EXPECT_FALSE(test::FileExists(NativePath("BlackBoxFile_3.velm")));
  EXPECT_EQ(server.Files().size(), 1u);
}

TEST_F(TransFileTest, AFileThatCannotBeDeletedIsDeletedAtRestartAndNotRecorded) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  const std::string strPath = MakeFile("BlackBoxFile_4.velm", "held");
  platform.Add(test::Rule(test::Call::DeleteFile).Path(strPath).Fail(kErrAccessDenied));
  EXPECT_EQ(Attempt(strPath), 0u);
  EXPECT_EQ(AttemptTraces().back(), "Delete  Error Wait for Move......");
  EXPECT_EQ(tap.DeletedAtRestart(), std::vector<std::string>{strPath});
  EXPECT_FALSE(FailedListPresent());
  EXPECT_EQ(server.Files().size(), 1u);
}

TEST_F(TransFileTest, ALocalFileThatCannotBeOpenedIsRecordedUnlessItIsGone) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  const std::string strHeld = MakeFile("BlackBoxFile_5.velm", "held");
  {
    const std::unique_ptr<File> pHeld =
        Sys()
            .OpenFile(strHeld.c_str(), FileAccess::Write, FileShare::None,
                      FileDisposition::OpenExisting)
            .Take();
    ASSERT_TRUE(pHeld);
    EXPECT_EQ(Attempt(strHeld), 1u);
  }
  EXPECT_EQ(AttemptTraces(),
            (std::vector<std::string>{kStart, A(u8"打开文件") + strHeld + A(u8"失败,32"),
                                      "Log File....", "0\t0\t" + strHeld + "\r\n"}));
  EXPECT_EQ(TakeFailedList().size(), 1u);

  // Gone: uploaded by another attempt of the same file, or removed. Recording it would bring it
  // back once per pass for good.
  const std::string strGone = ModulePath("BlackBoxFile_6.velm");
  EXPECT_EQ(Attempt(strGone), 1u);
  EXPECT_EQ(AttemptTraces(),
            (std::vector<std::string>{kStart, A(u8"打开文件") + strGone + A(u8"失败,2")}));
  EXPECT_FALSE(FailedListPresent());
  EXPECT_EQ(server.Stats().nConnections, 0);
}

TEST_F(TransFileTest, ALinkInPlaceOfABlackBoxFileOrTheFailedListIsLeftAlone) {
  // On POSIX real symbolic links to a file of the test's own directory; on Windows the platform
  // reports the names as links (under Wine a link to a file looks like the file itself).
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  const std::string strTarget = NativePath("target.txt");
  test::WriteFileBytes(strTarget, "target");
  const std::string strLink = ModulePath("BlackBoxFile_78.velm");
#if defined(_WIN32)
  test::WriteFileBytes(NativePath("BlackBoxFile_78.velm"), "link");
  test::WriteFileBytes(NativePath("file.txt"), "link");
  platform.MarkLink(strLink);
  platform.MarkLink(ModulePath("file.txt"));
#else
  ASSERT_EQ(symlink(strTarget.c_str(), NativePath("BlackBoxFile_78.velm").c_str()), 0);
  ASSERT_EQ(symlink(strTarget.c_str(), NativePath("file.txt").c_str()), 0);
#endif
  EXPECT_EQ(Attempt(strLink), 1u);
  EXPECT_EQ(AttemptTraces(),
            (std::vector<std::string>{kStart, A(u8"打开文件") + strLink + A(u8"失败,681")}));
  EXPECT_EQ(server.Stats().nConnections, 0);

  // A failure to record finds the failed-file list a link: nothing is written through it.
  g_NetWorkState = 0;
  const std::string strPending = MakeFile("BlackBoxFile_79.velm", "pending");
  tap.ClearTraces();
  EXPECT_EQ(Attempt(strPending), 0u);
  EXPECT_EQ(tap.CountMessage("Not a regular file, left alone: " + ModulePath("file.txt")), 1u);
  g_NetWorkState = 1;

  EXPECT_EQ(test::ReadFileBytes(strTarget), "target");
#if defined(_WIN32)
  EXPECT_EQ(test::ReadFileBytes(NativePath("BlackBoxFile_78.velm")), "link");
  EXPECT_EQ(test::ReadFileBytes(NativePath("file.txt")), "link");
#else
  EXPECT_TRUE(std::filesystem::is_symlink(NativePath("BlackBoxFile_78.velm")));
  EXPECT_TRUE(std::filesystem::is_symlink(NativePath("file.txt")));
#endif
}

// A link swapped in for the BlackBox file after the send-file thread's checks, while it logs in,
// is not followed by the store: nothing it points to reaches the server, and the attempt fails.
// On POSIX a real symbolic link, and a name the platform reports as a link; on Windows only the
// latter (under Wine a link to a file looks like the file itself).
enum class SwappedLink { Real, AsThePlatformReportsIt };

class TransFileSwappedLinkTest : public TransFileTest,
                                 public ::testing::WithParamInterface<SwappedLink> {};

TEST_P(TransFileSwappedLinkTest, ALinkSwappedInAfterTheChecksIsNotStored) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  const std::string strSecret = "not a file of the module";
  const std::string strTarget = NativePath("target.txt");
  test::WriteFileBytes(strTarget, strSecret);
  const std::string strFile = MakeFile("BlackBoxFile_80.velm", "records");
  test::RuleCount& connected = platform.Add(
      test::Rule(test::Call::FtpConnect).After([&](const test::CallSite& site) {
        if (!site.bOk) return;
        if (GetParam() == SwappedLink::AsThePlatformReportsIt) {
          test::WriteFileBytes(NativePath("BlackBoxFile_80.velm"), strSecret);
          platform.MarkLink(strFile);
          return;
        }
#if !defined(_WIN32)
        std::filesystem::remove(NativePath("BlackBoxFile_80.velm"));
        std::filesystem::create_symlink(strTarget, NativePath("BlackBoxFile_80.velm"));
#endif
      }));
  EXPECT_EQ(Attempt(strFile), 0u);
  connected.Remove();
  EXPECT_EQ(tap.CountMessage(A(u8"FTP putfile失败....")), 1u);
  for (const std::string& strName : server.Files()) {
    EXPECT_NE(server.FileBytes(strName), strSecret) << strName;
    EXPECT_NE(strName.compare(0, 4, "data"), 0) << strName;
  }
  EXPECT_EQ(test::ReadFileBytes(strTarget), strSecret);
}

INSTANTIATE_TEST_SUITE_P(Links, TransFileSwappedLinkTest,
#if defined(_WIN32)
                         ::testing::Values(SwappedLink::AsThePlatformReportsIt),
#else
                         ::testing::Values(SwappedLink::Real, SwappedLink::AsThePlatformReportsIt),
#endif
                         [](const ::testing::TestParamInfo<SwappedLink>& info) {
                           return info.param == SwappedLink::Real ? "Real" : "Reported";
                         });

TEST_F(TransFileTest, OnlyTheLogDirectorysBlackBoxFilesAreEverTouched) {
  FtpServer server;
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  test::TempDir elsewhere;
  test::WriteFileBytes(elsewhere.Join("BlackBoxFile_1.velm"), "secret");
  const std::string names[] = {"blackboxfile_3.velm",
                               "BlackBoxFile_3.VELM",
                               "BlackBoxFile_3.velm.bak",
                               "BlackBoxFile_3..4.velm",
                               "file.txt",
                               "PluginLog.txt"};
  std::vector<std::string> refused;
  for (const std::string& strName : names) refused.push_back(MakeFile(strName, "not ours"));
  refused.push_back(install.LogDir() + "..\\BlackBoxFile_1.velm");
  refused.push_back(install.LogDir() + "BlackBoxFile_\\..\\..\\x.velm");
  refused.push_back(install.LogDir() + "BlackBoxFile_/../../x.velm");
  refused.push_back(elsewhere.Path() + "\\BlackBoxFile_1.velm");
  refused.push_back(install.LogDir() + "BlackBoxFile_1.velm\\x");
  refused.push_back(install.LogDir() + std::string(300, '1'));

  for (const std::string& strFile : refused) {
    tap.ClearTraces();
    EXPECT_EQ(Attempt(strFile), 1u) << strFile;
    const std::vector<test::TraceRecord> traces = tap.Traces();
    ASSERT_EQ(traces.size(), 2u) << strFile;
    EXPECT_FALSE(traces[1].bInfo);
    EXPECT_NE(traces[1].strMessage.find(strFile), std::string::npos);
  }
  for (const std::string& strName : names) {
    EXPECT_EQ(test::ReadFileBytes(NativePath(strName)), "not ours") << strName;
  }
  EXPECT_EQ(test::ReadFileBytes(elsewhere.Join("BlackBoxFile_1.velm")), "secret");
  EXPECT_EQ(test::ReadFileBytes(NativePath("file.txt")), "not ours");
  EXPECT_EQ(server.Stats().nConnections, 0);
}

// Whatever the scan lists, the send-file thread takes: a file it listed and the upload refused
// would start one refused thread per rescan for ever, and never be sent nor cleaned up.
TEST_F(TransFileTest, EveryFileTheScanListsIsTakenByTheSendFileThread) {
  g_NetWorkState = 0;
  std::vector<std::string> names = {"BlackBoxFile_3.velm", "BlackBoxFile_x.velm",
                                    "BlackBoxFile_.velm", "BlackBoxFile_1.2.velm",
                                    "BlackBoxFile_3..4.velm"};
#ifndef _WIN32
  // Names that Windows does not allow: a tab ends the path of a list entry.
  names.push_back("BlackBoxFile_5\t6.velm");
  names.push_back("BlackBoxFile_7\r\n8.velm");
#endif
  for (const std::string& strName : names) MakeFile(strName, "x");
  ScanBlackBoxFiles();
  std::vector<std::string> listed;
  {
    CSingleLock guard(g_BlackBoxListLock);
    listed = test::Entries(g_BlackBoxList);
    g_BlackBoxList.RemoveAll();
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{
                        ModulePath("BlackBoxFile_.velm"), ModulePath("BlackBoxFile_1.2.velm"),
                        ModulePath("BlackBoxFile_3.velm"), ModulePath("BlackBoxFile_x.velm")}));
  for (const std::string& strFile : listed) {
    EXPECT_EQ(Attempt(strFile), 0u) << strFile;
    EXPECT_EQ(AttemptTraces(),
              (std::vector<std::string>{kStart, "Log File....", "0\t0\t" + strFile + "\r\n"}))
        << strFile;
  }
  std::vector<std::string> recorded;
  for (const __LOG__STRUCT__& entry : TakeFailedList()) recorded.push_back(entry.strFile);
  EXPECT_EQ(recorded, listed);
}

// The processing-file thread may take the failed-file list over at any moment of a send-file
// thread's end. The line that thread has just written then starts an attempt of its own, which
// must not find the file still claimed: it would end without recording it, and with the list
// deleted the file would be in no list at all.
TEST_F(TransFileTest, AFailedFileTakenOverAsItsAttemptEndsIsAttemptedAgain) {
  g_NetWorkState = 0;
  const std::string strPath = MakeFile("BlackBoxFile_9.velm", "x");
  std::mutex mutex;
  std::condition_variable changed;
  bool bHeld = false;
  bool bGo = false;
  std::atomic<int> nPoints{0};
  // The first attempt is held right after it recorded its file; later ones pass.
  CTransFileThrd::s_afterFailureRecorded = [&] {
    if (nPoints++ != 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    bHeld = true;
    changed.notify_all();
    changed.wait(lock, [&] { return bGo; });
  };
  std::thread first([&] { EXPECT_EQ(Attempt(strPath), 0u); });
  bool bReached = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    bReached = changed.wait_for(lock, std::chrono::seconds(20), [&] { return bHeld; });
  }
  EXPECT_TRUE(bReached) << "the first attempt never recorded its file";

  // A pass of the processing-file thread: the list is taken over and its entry attempted.
  std::vector<__LOG__STRUCT__> taken;
  if (bReached) taken = TakeFailedList();
  EXPECT_EQ(taken.size(), 1u);
  for (const __LOG__STRUCT__& entry : taken) {
    EXPECT_EQ(entry.strFile, strPath);
    EXPECT_EQ(Attempt(entry.strFile), 0u);
  }

  {
    std::lock_guard<std::mutex> lock(mutex);
    bGo = true;
  }
  changed.notify_all();
  first.join();
  CTransFileThrd::s_afterFailureRecorded = nullptr;
  const std::vector<__LOG__STRUCT__> failed = TakeFailedList();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].strFile, strPath);
}

TEST_F(TransFileTest, ASecondAttemptAtAFileBeingSentLeavesItToTheFirst) {
  FtpServerOptions options;
  options.strFault = "stall";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  UploadSettings().SetIdleTimeout(60000);
  const std::string strPath = MakeFile("BlackBoxFile_8.velm", FileContents());

  std::thread first([&] { EXPECT_EQ(Attempt(strPath), 0u); });
  ASSERT_TRUE(test::WaitUntil([&] { return server.Stats().nStores == 1; }, 20000));
  EXPECT_EQ(g_TransFileThrdNum.load(), 1);
  EXPECT_EQ(Attempt(strPath), 0u);
  EXPECT_EQ(AttemptTraces(),
            (std::vector<std::string>{kStart, "File is being sent by another thread: " + strPath}));

  // Unloading abandons the stalled transfer long before its time-out. Where the FTP client
  // cannot abandon it, the attempt ends when the server goes away, with the same outcome.
  UploadSettings().RequestStop();
  if (!test::StalledTransfersCanBeAbandoned()) server.Stop();
  const bool bEnded = test::WaitUntil([&] { return g_TransFileThrdNum.load() == 0; }, 20000);
  first.join();
  EXPECT_TRUE(bEnded);
  const std::vector<__LOG__STRUCT__> failed = TakeFailedList();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].strFile, strPath);
  EXPECT_TRUE(test::FileExists(NativePath("BlackBoxFile_8.velm")));
}

// A stop request that arrives while the rename is in flight leaves it to finish: the server has
// renamed the file, so the attempt succeeded and the local file goes, instead of being recorded
// and uploaded a second time.
TEST_F(TransFileTest, AStopWhileTheRenameIsInFlightStillCountsTheUpload) {
  FtpServerOptions options;
  options.strFault = "slowrename";
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  // Longer than the server takes to answer the rename.
  UploadSettings().SetIdleTimeout(20000);
  const std::string strContents = FileContents();
  const std::string strPath = MakeFile("BlackBoxFile_9.velm", strContents);

  std::thread stopper([&] {
    test::WaitUntil([&] { return server.Stats().nRenames > 0; }, 20000);
    UploadSettings().RequestStop();
  });
  EXPECT_EQ(Attempt(strPath), 0u);
  stopper.join();

  EXPECT_TRUE(UploadSettings().StopRequested());
  EXPECT_FALSE(test::FileExists(NativePath("BlackBoxFile_9.velm")));
  EXPECT_FALSE(FailedListPresent());
  const std::vector<std::string> files = server.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].compare(0, 4, "data"), 0) << files[0];
  EXPECT_EQ(server.FileBytes(files[0]), strContents);
}

// Other processes of the module on this machine are copies of this test program that run
// TransFileChild.DISABLED_Run, told what to do through kChildVariable:
//   "<mode>|<log directory as the module spells it>|<the same, native>|<ftp port>|<count>"
//   claim:  claims <count> seconds at kChildClock and writes them to claims.<pid>.txt in the log
//           directory, one a line;
//   upload: attempts every BlackBox file of the log directory once, in the order of their
//           numbers;
//   kill:   as upload, but the process ends at once (as if killed) where the first file has its
//           final name on the server and is not deleted yet.
constexpr const char* kChildVariable = "VELM_UPLOAD_CHILD";
constexpr LocalTime kChildClock{2026, 9, 3, 14, 5, 7};
constexpr int kKilledExitCode = 9;

std::vector<std::string> Split(const std::string& strText, char cSeparator) {
  std::vector<std::string> fields;
  size_t nPos = 0;
  for (size_t nEnd; (nEnd = strText.find(cSeparator, nPos)) != std::string::npos; nPos = nEnd + 1) {
    fields.push_back(strText.substr(nPos, nEnd - nPos));
  }
  fields.push_back(strText.substr(nPos));
  return fields;
}

std::string SecondText(const LocalTime& t) {
  char sz[32];
  snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d", t.nYear, t.nMonth, t.nDay, t.nHour,
           t.nMinute, t.nSecond);
  return sz;
}

// The BlackBox files of a directory, in the order of their numbers.
std::vector<std::string> BlackBoxFilesInOrder(const std::string& strNativeDir) {
  std::vector<std::string> names = test::BlackBoxFileNames(strNativeDir);
  auto number = [](const std::string& strName) {
    return std::stoul(strName.substr(strlen("BlackBoxFile_")));
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
  return names;
}

TEST(TransFileChild, DISABLED_Run) {
  const char* pszTask = getenv(kChildVariable);
  if (!pszTask) GTEST_SKIP() << "run by the tests that start processes of their own";
  const std::vector<std::string> task = Split(pszTask, '|');
  ASSERT_EQ(task.size(), 5u) << pszTask;
  const std::string& strMode = task[0];
  const std::string& strLogDir = task[1];
  const std::string& strNativeLogDir = task[2];
  test::SetModulePath(g_LogDir, strLogDir);
  test::SetModulePath(g_FailedListFile, strLogDir + "file.txt");
  test::SetModulePath(g_ServerIP, "127.0.0.1");
  g_TerminalID = 12;
  g_NetWorkState = 1;
  UploadSettings().SetFtpPort(static_cast<uint16_t>(std::stoul(task[3])));
  UploadSettings().SetAccount(test::kFtpUser, test::kFtpPassword);
  UploadSettings().SetConnectTimeout(3000);
  UploadSettings().SetIdleTimeout(3000);
  test::FaultPlatform platform;
  test::UploadTap tap(platform);
  platform.SetClock(kChildClock);
  test::ScopedPlatform installed(platform);

  if (strMode == "claim") {
    std::string strClaims;
    for (int i = 0, n = std::stoi(task[4]); i < n; ++i) {
      LocalTime claimed{};
      WinError dwErr = kErrSuccess;
      ASSERT_TRUE(ClaimRemoteSecond(kChildClock, &claimed, &dwErr)) << dwErr;
      strClaims += SecondText(claimed) + "\n";
    }
    test::WriteFileBytes(
        test::NativeJoin(strNativeLogDir,
                         "claims." + std::to_string(NativePlatform().ProcessId()) + ".txt"),
        strClaims);
    return;
  }
  ASSERT_TRUE(strMode == "upload" || strMode == "kill") << strMode;
  if (strMode == "kill") {
    // Killed once the file has its final name on the server, before the local file is deleted.
    platform.Add(test::Rule(test::Call::FtpRename).After([](const test::CallSite& site) {
      if (site.bOk) std::_Exit(kKilledExitCode);
    }));
  }
  for (const std::string& strName : BlackBoxFilesInOrder(strNativeLogDir)) {
    CTransFileThrd thrd;
    thrd.m_LogStruct.strFile = strLogDir + strName;
    EXPECT_EQ(thrd.Run(), 0u) << strName;
  }
}

class TransFileProcessTest : public TransFileTest {
 protected:
  // Another process of the module on this machine, working in this test's log directory.
  std::unique_ptr<test::HostProcess> StartChild(const std::string& strMode, uint16_t nPort,
                                                int nCount = 0) {
    const std::string strTask = strMode + "|" + install.LogDir() + "|" + install.NativeLogDir() +
                                "|" + std::to_string(nPort) + "|" + std::to_string(nCount);
#if defined(_WIN32)
    const std::string strSet = std::string(kChildVariable) + "=" + strTask;
    _putenv(strSet.c_str());  // the system's copy too, which the child inherits
#else
    setenv(kChildVariable, strTask.c_str(), 1);
#endif
    auto pChild = std::make_unique<test::HostProcess>(
        NativePlatform().ExecutablePath(), m_programs.Path(),
        "child" + std::to_string(m_nChildren++) + ".exe",
        std::vector<std::string>{"--gtest_filter=TransFileChild.DISABLED_Run",
                                 "--gtest_also_run_disabled_tests", "--gtest_brief=1"});
#if defined(_WIN32)
    _putenv((std::string(kChildVariable) + "=").c_str());
#else
    unsetenv(kChildVariable);
#endif
    EXPECT_TRUE(pChild->Started());
    return pChild;
  }
  test::HostResult RunChild(const std::string& strMode, uint16_t nPort) {
    return StartChild(strMode, nPort)->Wait(120000);
  }
  // A BlackBox file of nRecords records, uids from nFirstUid on.
  std::string MakeRecordFile(int nNumber, int nFirstUid, int nRecords) const {
    std::string strBytes = test::kByteOrderMark;
    for (int i = 0; i < nRecords; ++i) {
      strBytes += test::Utf16Le(std::to_string(nFirstUid + i) + "|audit|on its way\r\n");
    }
    return MakeFile("BlackBoxFile_" + std::to_string(nNumber) + ".velm", strBytes);
  }
  // How often each uid is on the server under a final name.
  static std::map<int, int> RecordsOnTheServer(const FtpServer& server) {
    std::map<int, int> seen;
    for (const std::string& strName : server.Files()) {
      if (strName.compare(0, 4, "data") != 0) continue;
      for (const std::string& strRecord : test::DecodeLogBytes(server.FileBytes(strName)).records) {
        ++seen[std::stoi(strRecord)];
      }
    }
    return seen;
  }

 private:
  test::TempDir m_programs;
  int m_nChildren = 0;
};

// Two processes of the module on one machine, claiming at once in the same second of the clock,
// never claim the same second: the claim is taken among processes, not only among threads.
TEST_F(TransFileProcessTest, TwoProcessesClaimDisjointSeconds) {
  constexpr int kClaims = 150;
  std::unique_ptr<test::HostProcess> first = StartChild("claim", 1, kClaims);
  std::unique_ptr<test::HostProcess> second = StartChild("claim", 1, kClaims);
  for (test::HostProcess* pChild : {first.get(), second.get()}) {
    const test::HostResult result = pChild->Wait(120000);
    EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  }
  std::map<std::string, int> claimed;
  int nOutputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(install.NativeLogDir())) {
    const std::string strName = entry.path().filename().string();
    if (strName.compare(0, 7, "claims.") != 0) continue;
    ++nOutputs;
    std::vector<std::string> lines = Split(test::ReadFileBytes(entry.path().string()), '\n');
    lines.pop_back();  // after the last line end
    EXPECT_EQ(lines.size(), static_cast<size_t>(kClaims)) << strName;
    for (const std::string& strLine : lines) ++claimed[strLine];
  }
  EXPECT_EQ(nOutputs, 2);
  size_t nTwice = 0;
  for (const auto& [strSecond, nTimes] : claimed) nTwice += nTimes > 1;
  EXPECT_EQ(nTwice, 0u) << "seconds claimed by both processes";
  // Together they took the seconds from the clock on, one after the other.
  ASSERT_EQ(claimed.size(), static_cast<size_t>(2 * kClaims));
  EXPECT_EQ(claimed.begin()->first, "2026-09-03 14:05:07");
  EXPECT_EQ(claimed.rbegin()->first, "2026-09-03 14:10:06");
}

struct ServerModeCase {
  const char* pszName;
  std::string strFault;
};

void PrintTo(const ServerModeCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class TransFileServerModeTest : public TransFileProcessTest,
                                public ::testing::WithParamInterface<ServerModeCase> {};

// A service uploads a backlog and ends; more files are written, and the next start uploads them
// in the same second of the clock. Whether or not the server can tell which names it holds, no
// upload replaces another: every record is on the server once.
TEST_P(TransFileServerModeTest, ARestartAfterABacklogLosesAndDoublesNoRecord) {
  FtpServerOptions options;
  options.strFault = GetParam().strFault;
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  constexpr int kFilesPerRun = 5;
  constexpr int kRecordsPerFile = 100;
  int nNumber = 1;
  for (int nRun = 0; nRun < 2; ++nRun) {
    for (int i = 0; i < kFilesPerRun; ++i, ++nNumber) {
      MakeRecordFile(nNumber, (nNumber - 1) * kRecordsPerFile + 1, kRecordsPerFile);
    }
    const test::HostResult result = RunChild("upload", server.Port());
    EXPECT_EQ(result.nExitCode, 0) << result.strOutput;
  }

  const std::map<int, int> seen = RecordsOnTheServer(server);
  const int nWritten = 2 * kFilesPerRun * kRecordsPerFile;
  int nLost = 0, nTwice = 0;
  for (int nUid = 1; nUid <= nWritten; ++nUid) {
    const auto it = seen.find(nUid);
    nLost += it == seen.end();
    nTwice += it != seen.end() && it->second > 1;
  }
  EXPECT_EQ(nLost, 0) << "records lost";
  EXPECT_EQ(nTwice, 0) << "records on the server twice";
  EXPECT_EQ(Temporary(server.Files()), std::vector<std::string>{});
  EXPECT_TRUE(test::BlackBoxFileNames(install.NativeLogDir()).empty());
  EXPECT_FALSE(FailedListPresent());
}

// A service is killed after the server renamed its upload and before it deleted the local file.
// The next start finds the file noted under its final name: a server that tells that name's size
// has it, so the file is deleted and not sent again; one that cannot tell gets it a second time
// (at least once, never less).
TEST_P(TransFileServerModeTest, AKillBetweenTheRenameAndTheLocalDeleteSendsNoSecondCopyWhereTheServerCanTell) {
  const bool bServerTells = GetParam().strFault == "none";
  FtpServerOptions options;
  options.strFault = GetParam().strFault;
  FtpServer server(options);
  ASSERT_TRUE(server.Running());
  UploadSettings().SetFtpPort(server.Port());
  platform.SetClock(kChildClock);
  const std::string strPath = MakeRecordFile(4, 1, 300);
  const std::string strContents = test::ReadFileBytes(NativePath("BlackBoxFile_4.velm"));

  const test::HostResult killed = RunChild("kill", server.Port());
  EXPECT_EQ(killed.nExitCode, kKilledExitCode) << killed.strOutput;
  ASSERT_EQ(server.Stats().nRenames, 1);
  ASSERT_TRUE(test::FileExists(NativePath("BlackBoxFile_4.velm")));

  EXPECT_EQ(Attempt(strPath), 0u);

  EXPECT_FALSE(test::FileExists(NativePath("BlackBoxFile_4.velm")));
  EXPECT_FALSE(FailedListPresent());
  const std::vector<std::string> files = server.Files();
  EXPECT_EQ(server.Stats().nStores, bServerTells ? 1 : 2);
  ASSERT_EQ(files.size(), bServerTells ? 1u : 2u);
  for (const std::string& strName : files) EXPECT_EQ(server.FileBytes(strName), strContents);
  // The note went with the local file: only the highest claim is left.
  const std::string strClaims = test::ReadFileBytes(NativePath(REMOTE_NAMES_FILE));
  EXPECT_EQ(strClaims, bServerTells ? "2026-09-03 14:05:07\r\n" : "2026-09-03 14:05:08\r\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, TransFileServerModeTest,
                         ::testing::Values(ServerModeCase{"SizeAnswered", "none"},
                                           ServerModeCase{"SizeNotImplemented", "nosize"},
                                           ServerModeCase{"SizeRefused", "uploadonly"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace velm
