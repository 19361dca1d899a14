// The FTP server fixture (see ftp_fixture.h).
#include "tests/support/ftp_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 first
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace velm::test {

namespace {

// Starts the Python FTP server as a child process, learns its two ports from a file it writes, and
// then steers it with one-line commands over a control socket. The constructor sets m_nPort as its
// last step, so a start that breaks off at an earlier one leaves Running() false. The server's
// root is a directory inside the fixture's own temporary directory, so files on the server are
// listed, read and planted directly on the disk, without an FTP session. Stop closes the control
// socket first, because the server ends with it, and then reaps the child on POSIX.
constexpr const char* kPython = "/usr/bin/python3";
constexpr uint32_t kStartTimeoutMs = 20000;

#if defined(_WIN32)
constexpr char kSeparator = '\\';

// Under Wine the interpreter is a Unix program and wants Unix paths; Wine converts them.
std::string UnixPath(const std::string& strPath) {
  using PFN = char*(CDECL*)(LPCWSTR);
  // Looked up at run time because only Wine's kernel32 exports this function. On real Windows the
  // pointer is null and the path goes back unchanged.
  static const auto pfn = reinterpret_cast<PFN>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!pfn) return strPath;
  const int n = MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, nullptr, 0);
  std::wstring strWide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, strPath.c_str(), -1, strWide.data(), n);
  char* psz = pfn(strWide.c_str());
  if (!psz) return strPath;
  std::string strOut = psz;
  // Wine allocates the result on the process heap and leaves it to the caller to free, hence the
  // copy into strOut first.
  HeapFree(GetProcessHeap(), 0, psz);
  return strOut;
}

void CloseSocket(intptr_t s) { closesocket(static_cast<SOCKET>(s)); }

struct WinsockInit {
  WinsockInit() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
constexpr char kSeparator = '/';
std::string UnixPath(const std::string& strPath) { return strPath; }
void CloseSocket(intptr_t s) { close(static_cast<int>(s)); }
#endif

// The script's path as CMake gave it (a Unix path on both builds).
std::string ScriptPath() { return VELM_FTP_SERVER_SCRIPT; }

// Returns a connected socket that the caller must close with CloseSocket, or -1 when either step
// fails.
intptr_t ConnectLoopback(uint16_t nPort) {
#if defined(_WIN32)
  static WinsockInit init;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
#else
  // SOCK_CLOEXEC keeps this socket out of programs the tests start later. A copy inherited by one
  // of them would hold the connection open after Stop closed this end.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseSocket(static_cast<intptr_t>(s));
    return -1;
  }
  return static_cast<intptr_t>(s);
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a time-out of 0.
// With 50 ms it runs at about 0, 20, 40 and 60 ms and then gives up. A cond that blocks lengthens
// the wait, since the deadline is looked at only between calls.
bool WaitUntil(const std::function<bool()>& cond, uint32_t dwTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool StalledTransfersCanBeAbandoned() {
#if defined(_WIN32)
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
#else
  return true;
#endif
}

FtpServer::FtpServer() : FtpServer(FtpServerOptions()) {}

bool VsftpdInstalled() {
#if defined(_WIN32)
  const DWORD dwAttributes = GetFileAttributesA("Z:\\usr\\sbin\\vsftpd");
  return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
#else
  return access("/usr/sbin/vsftpd", X_OK) == 0;
#endif
}

FtpServer::FtpServer(const FtpServerOptions& options) : m_bVsftpd(options.strServer == "vsftpd") {
  m_strRoot = m_dir.Join("root");
  MakeDirectory(m_strRoot);
  const std::string strPortFile = m_dir.Join("port");
  const std::string strLog = m_dir.Join("server.log");

  std::vector<std::string> args = {ScriptPath(),
                                   "--root",
                                   UnixPath(m_strRoot),
                                   "--port-file",
                                   UnixPath(m_dir.Path()) + "/port",
                                   "--user",
                                   kFtpUser,
                                   "--password",
                                   kFtpPassword,
                                   "--fault",
                                   options.strFault,
                                   "--refuse-seconds",
                                   std::to_string(options.dwRefuseSeconds),
                                   "--drop-after",
                                   std::to_string(options.dwDropAfter),
                                   "--slow-rate",
                                   std::to_string(options.dwSlowRate),
                                   "--log",
                                   UnixPath(m_dir.Path()) + "/server.log",
                                   "--server",
                                   options.strServer};
#if defined(_WIN32)
  // Wine starts a Unix program given its path on drive Z:. It gives no process handle, so the
  // server ends through its control connection only.
  std::string strCommandLine = "Z:\\usr\\bin\\python3";
  for (const std::string& strArg : args) strCommandLine += " \"" + strArg + "\"";
  std::vector<char> commandLine(strCommandLine.begin(), strCommandLine.end());
  commandLine.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    ADD_FAILURE() << "cannot start " << kPython << ": " << GetLastError();
    return;
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
#else
  std::vector<std::string> argvStrings = {kPython};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int fdOut = open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    if (fdOut >= 0) dup2(fdOut, 1);
    execv(kPython, argv.data());
    _exit(127);
  }
  if (fdOut >= 0) close(fdOut);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork for " << kPython;
    return;
  }
  m_nPid = pid;
#endif

  unsigned nFtpPort = 0, nControlPort = 0;
  const bool bStarted = WaitUntil(
      [&] {
        const std::string strText = ReadFileBytes(strPortFile);
        return sscanf(strText.c_str(), "%u %u", &nFtpPort, &nControlPort) == 2;
      },
      kStartTimeoutMs);
  if (!bStarted) {
    ADD_FAILURE() << "the FTP server did not start: " << ReadFileBytes(strLog);
    return;
  }
  m_control = ConnectLoopback(static_cast<uint16_t>(nControlPort));
  if (m_control < 0) {
    ADD_FAILURE() << "cannot connect to the FTP server's control port " << nControlPort;
    return;
  }
  m_nPort = static_cast<uint16_t>(nFtpPort);
}

FtpServer::~FtpServer() { Stop(); }

// May be called again, as the destructor does after a test's own call, because both members are
// reset once they are dealt with.
void FtpServer::Stop() {
  if (m_control >= 0) CloseSocket(m_control);
  m_control = -1;
#if !defined(_WIN32)
  if (m_nPid > 0) {
    // waitpid with WNOHANG returns 0 while the child runs and its id once it has ended, which also
    // reaps it. Only a child still running after 5 s is killed.
    const bool bEnded =
        WaitUntil([&] { return waitpid(m_nPid, nullptr, WNOHANG) == m_nPid; }, 5000);
    if (!bEnded) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
    }
    m_nPid = 0;
  }
#endif
}

std::vector<std::string> FtpServer::Files() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(m_strRoot), ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string FtpServer::FileBytes(const std::string& strName) const {
  return ReadFileBytes(m_strRoot + kSeparator + strName);
}

void FtpServer::PlantFile(const std::string& strName, const std::string& strBytes) const {
  WriteFileBytes(m_strRoot + kSeparator + strName, strBytes);
}

// Sends one line and reads one line, so replies match their commands only while one thread at a
// time uses the connection. The result is empty without a connection or when the line was not sent
// whole. The read has no time-out of its own: it ends at the newline or when the connection does.
std::string FtpServer::Command(const std::string& strLine) {
  if (m_control < 0) return std::string();
  const std::string strOut = strLine + "\n";
#if defined(_WIN32)
  const SOCKET s = static_cast<SOCKET>(m_control);
#else
  const int s = static_cast<int>(m_control);
#endif
  if (send(s, strOut.data(), static_cast<int>(strOut.size()), 0) !=
      static_cast<int>(strOut.size())) {
    return std::string();
  }
  std::string strReply;
  char c = 0;
  while (recv(s, &c, 1, 0) == 1 && c != '\n') strReply.push_back(c);
  return strReply;
}

bool FtpServer::SetFault(const std::string& strFault) {
  return Command("FAULT " + strFault) == "OK";
}

FtpStats FtpServer::Stats() {
  FtpStats stats;
  const std::string strReply = Command("STATS");
  stats.bValid =
      sscanf(strReply.c_str(),
             "connections=%d refused=%d logins=%d stores=%d stored=%d renames=%d failed=%d "
             "deletes=%d",
             &stats.nConnections, &stats.nRefused, &stats.nLogins, &stats.nStores, &stats.nStored,
             &stats.nRenames, &stats.nFailed, &stats.nDeletes) == 8;
  return stats;
}

bool FtpServer::WaitForFiles(const std::function<bool(const std::vector<std::string>&)>& pred,
                             uint32_t dwTimeoutMs) const {
  return WaitUntil([&] { return pred(Files()); }, dwTimeoutMs);
}

FtpSettings LoopbackLogin(uint16_t nPort, uint32_t dwTimeoutMs) {
  FtpSettings settings;
  settings.strServer = "127.0.0.1";
  settings.nPort = nPort;
  settings.strUser = kFtpUser;
  settings.strPassword = kFtpPassword;
  settings.dwConnectTimeoutMs = dwTimeoutMs;
  settings.dwIdleTimeoutMs = dwTimeoutMs;
  return settings;
}

std::string PatternBytes(size_t n) {
  std::string strBytes(n, '\0');
  // The term i / 7 shifts the sequence, which would otherwise repeat every 256 bytes; both terms
  // come round together after 1792. Offsets 0, 1, 2 and 7 give 0, 131, 6 and 150.
  for (size_t i = 0; i < n; ++i) strBytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return strBytes;
}

}  // namespace velm::test
