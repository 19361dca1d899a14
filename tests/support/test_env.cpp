// Test helpers (see test_env.h) and the process-wide test environment.
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/tool_platform.h"
#include "platform/unicode.h"

#if defined(_WIN32)
#include <windows.h>
// The platform's operations carry the names of the Win32 calls they stand for.
#undef RegCreateKey
#undef RegOpenKey
#undef RegSetValue
#undef RegQueryValue
#undef RegDeleteValue
#undef RegDeleteTree
#undef DeleteFile
#undef MoveFile
#undef GetPrivateProfileString
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#endif

namespace fs = std::filesystem;

namespace velm::test {

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Shared by temporary directory names and host output file names, so two of them made in one
// process never carry the same number; the process id in the directory names separates test
// programs that run at once.
std::atomic<unsigned> g_nCounter{0};

unsigned CurrentProcessId() {
#if defined(_WIN32)
  return static_cast<unsigned>(GetCurrentProcessId());
#else
  return static_cast<unsigned>(getpid());
#endif
}


// Builds names such as "velm-test-4711-0-52345" from the prefix, process id, counter and a random
// number below 100000. After 100 failed tries it records a test failure and returns an empty
// string, which TempDir and the environment's TearDown take as "nothing to remove".
std::string MakeUniqueDir(const std::string& strPrefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = fs::path(".");
  std::random_device rd;
  for (int nTry = 0; nTry < 100; ++nTry) {
    const std::string strName = strPrefix + std::to_string(CurrentProcessId()) + "-" +
                                std::to_string(g_nCounter++) + "-" + std::to_string(rd() % 100000);
    const fs::path dir = base / strName;
    // create_directory returns false without an error when the directory already exists, so a
    // leftover of an earlier run is never taken over; the next try gets a new name.
    if (fs::create_directory(dir, ec) && !ec) {
      std::string strPath = dir.string();
#if defined(_WIN32)
      for (char& c : strPath) {
        if (c == '/') c = '\\';
      }
#endif
      return strPath;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory under " << base.string();
  return std::string();
}

// Each test program gets a registry of its own on POSIX, set to the code page of the target
// systems. Under Wine the real registry and code page are used; only one test program may use
// them at a time (the Windows test run serialises the suites).
class VelmTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#if !defined(_WIN32)
    m_strRegistryRoot = MakeUniqueDir("velm-registry-");
    // Exported before the registry write below, so that the write goes to this run's own registry.
    // Programs started by HostProcess inherit the variable through execv.
    setenv(posix::kRegistryRootVariable, m_strRegistryRoot.c_str(), 1);
    RegSetString(posix::kCodePageKey, posix::kCodePageValue, "936");
    posix::SetAnsiCodePageForTest(936);
#endif
    // Only a warning, because AnsiBytes converts through the platform and so yields bytes of
    // whichever code page is active.
    if (ActiveCodePage() != 936) {
      fprintf(stderr, "warning: the ANSI code page is %u, not 936; expectations follow it\n",
              static_cast<unsigned>(ActiveCodePage()));
    }
  }
  void TearDown() override {
#if !defined(_WIN32)
    if (!m_strRegistryRoot.empty()) RemovePath(m_strRegistryRoot);
#endif
  }

 private:
  std::string m_strRegistryRoot;
};

// The initialiser registers the environment during static initialisation, before RUN_ALL_TESTS can
// start. GoogleTest owns the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const g_pEnvironment =
    ::testing::AddGlobalTestEnvironment(new VelmTestEnvironment);

// Closes the key at the end of the scope. Zero means no key, which is what CreateKey and OpenKey
// return on failure, so their results can be passed in unchecked and tested with Get().
class RegKeyGuard {
 public:
  explicit RegKeyGuard(RegKey hKey) : m_hKey(hKey) {}
  ~RegKeyGuard() {
    if (m_hKey) Sys().RegCloseKey(m_hKey);
  }
  RegKey Get() const { return m_hKey; }

 private:
  RegKey m_hKey;
};

RegKey CreateKey(const std::string& strKey) {
  RegKey hKey = 0;
  const WinError err = NativeTools().RegCreateKey(kHKeyLocalMachine, strKey.c_str(), &hKey).Error();
  if (err != kErrSuccess) {
    ADD_FAILURE() << "cannot create HKLM\\" << strKey << ": " << err;
    return 0;
  }
  return hKey;
}

RegKey OpenKey(const std::string& strKey) {
  RegKey hKey = 0;
  return Sys().RegOpenKey(kHKeyLocalMachine, strKey.c_str(), &hKey).Ok() ? hKey : 0;
}

#if defined(_WIN32)
// CommandLineToArgv rules: quotes around each argument, backslashes doubled before a quote.
std::string QuoteArgument(const std::string& strArg) {
  std::string strOut = "\"";
  size_t nBackslashes = 0;
  for (char c : strArg) {
    if (c == '\\') {
      ++nBackslashes;
      continue;
    }
    if (c == '"') {
      strOut.append(nBackslashes * 2 + 1, '\\');
    } else {
      strOut.append(nBackslashes, '\\');
    }
    nBackslashes = 0;
    strOut.push_back(c);
  }
  strOut.append(nBackslashes * 2, '\\');
  strOut.push_back('"');
  return strOut;
}
#endif

}  // namespace

std::string NativePath(const std::string& strModulePath) { return SystemPath(strModulePath); }

// Under Wine drive Z: normally stands for the root of the host's file system, so "/home/x" becomes
// "Z:\home\x". Paths that do not start with a slash, and all paths on POSIX, come back unchanged.
std::string HostPath(const std::string& strPath) {
#if defined(_WIN32)
  if (!strPath.empty() && strPath[0] == '/') {
    std::string strOut = "Z:" + strPath;
    for (char& c : strOut) {
      if (c == '/') c = '\\';
    }
    return strOut;
  }
#endif
  return strPath;
}

TempDir::TempDir() : m_strPath(MakeUniqueDir("velm-test-")) {}

TempDir::~TempDir() {
  if (!m_strPath.empty()) RemovePath(m_strPath);
}

std::string TempDir::Join(const std::string& strName) const {
  return m_strPath + kSeparator + strName;
}

// A file that is missing and one that is empty both give an empty string; FileExists tells them
// apart. Binary mode keeps CR LF pairs as they are on disk, which ParseTrace depends on.
std::string ReadFileBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& strPath, const std::string& strBytes) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(strBytes.data(), static_cast<std::streamsize>(strBytes.size()));
  // One check covers both steps: a stream that failed to open stays failed through the write.
  if (!out) ADD_FAILURE() << "cannot write " << strPath;
}

// True for directories as well as files. A query that fails counts as "does not exist" instead of
// throwing.
bool FileExists(const std::string& strPath) {
  std::error_code ec;
  return fs::exists(fs::path(strPath), ec);
}

// Missing parents are created too, and a directory that already exists is no error.
void MakeDirectory(const std::string& strPath) {
  std::error_code ec;
  fs::create_directories(fs::path(strPath), ec);
  if (ec) ADD_FAILURE() << "cannot create " << strPath << ": " << ec.message();
}

// Removes a file or a whole tree. Errors are dropped, so clean-up in destructors neither throws
// nor fails a test.
void RemovePath(const std::string& strPath) {
  std::error_code ec;
  fs::remove_all(fs::path(strPath), ec);
}

std::string AnsiBytes(const char8_t* pszUtf8) {
  const std::u16string strWide = Utf8ToUtf16(reinterpret_cast<const char*>(pszUtf8));
  if (strWide.empty()) return std::string();
  const int nWide = static_cast<int>(strWide.size());
  const Result<int> needed = Sys().WideToAnsi(strWide.data(), nWide, nullptr, 0);
  if (needed.Failed() || needed.Value() <= 0) return std::string();
  std::string strOut(static_cast<size_t>(needed.Value()), '\0');
  if (Sys().WideToAnsi(strWide.data(), nWide, strOut.data(), needed.Value()).Failed()) {
    return std::string();
  }
  return strOut;
}

uint32_t ActiveCodePage() { return Sys().AnsiCodePage(); }

void RegSetString(const std::string& strKey, const char* pszName, const std::string& strValue) {
  // The size plus one takes in the terminating null that c_str() guarantees, as string values are
  // stored with it: "936" is written as four bytes.
  RegSetRaw(strKey, pszName, kRegSz, std::string(strValue.c_str(), strValue.size() + 1));
}

void RegSetDword(const std::string& strKey, const char* pszName, uint32_t dwValue) {
  // The bytes are laid out low byte first whatever the host's byte order, and RegGetDword puts
  // them together the same way: 936 is stored as A8 03 00 00.
  const char data[4] = {static_cast<char>(dwValue), static_cast<char>(dwValue >> 8),
                        static_cast<char>(dwValue >> 16), static_cast<char>(dwValue >> 24)};
  RegSetRaw(strKey, pszName, kRegDword, std::string(data, 4));
}

void RegSetRaw(const std::string& strKey, const char* pszName, uint32_t dwType,
               const std::string& strBytes) {
  RegKeyGuard key(CreateKey(strKey));
  if (!key.Get()) return;
  const WinError err = Sys()
                           .RegSetValue(key.Get(), pszName, dwType, strBytes.data(),
                                        static_cast<uint32_t>(strBytes.size()))
                           .Error();
  if (err != kErrSuccess) ADD_FAILURE() << "cannot set " << strKey << " " << pszName << ": " << err;
}

bool RegGetDword(const std::string& strKey, const char* pszName, uint32_t* pdwValue) {
  RegKeyGuard key(OpenKey(strKey));
  if (!key.Get()) return false;
  unsigned char data[4] = {};
  uint32_t dwType = 0;
  uint32_t dwSize = sizeof data;
  if (Sys().RegQueryValue(key.Get(), pszName, &dwType, data, &dwSize).Failed()) return false;
  if (dwSize != 4) return false;
  *pdwValue = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
              static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return true;
}

bool RegValueExists(const std::string& strKey, const char* pszName) {
  RegKeyGuard key(OpenKey(strKey));
  if (!key.Get()) return false;
  char data[1024];
  uint32_t dwType = 0;
  uint32_t dwSize = sizeof data;
  const WinError err = Sys().RegQueryValue(key.Get(), pszName, &dwType, data, &dwSize).Error();
  return err == kErrSuccess || err == kErrMoreData;
}

void RegDeleteValue(const std::string& strKey, const char* pszName) {
  RegKeyGuard key(OpenKey(strKey));
  if (key.Get()) static_cast<void>(NativeTools().RegDeleteValue(key.Get(), pszName));
}

void RegDeleteKeyTree(const std::string& strKey) {
  static_cast<void>(NativeTools().RegDeleteTree(kHKeyLocalMachine, strKey.c_str()));
}

InstallDir::InstallDir() : InstallDir(Options()) {}

InstallDir::InstallDir(const Options& options)
    : m_strRoot(options.strSubDir.empty() ? m_dir.Path() : m_dir.Join(options.strSubDir)),
      m_layout(m_strRoot) {
  RegDeleteKeyTree(INSTALL_KEY);
  if (!options.strSubDir.empty()) MakeDirectory(SystemPath(m_strRoot));
  if (options.bRunDir) MakeDirectory(NativeRunDir());
  if (options.bLogDir) MakeDirectory(NativeLogDir());
  if (options.bInstallPath) RegSetString(INSTALL_KEY, "InstallPath", Root());
}

InstallDir::~InstallDir() { RegDeleteKeyTree(INSTALL_KEY); }

std::string InstallDir::NativeLogDir() const { return SystemPath(LogDir()); }
std::string InstallDir::NativeTracePath() const { return SystemPath(TracePath()); }
std::string InstallDir::NativeIniPath() const { return SystemPath(IniPath()); }
std::string InstallDir::NativeRunDir() const { return SystemPath(m_layout.RunDir()); }

void InstallDir::WriteClientConfig(const std::string& strServer, const std::string& strId) const {
  WriteIni("[LocalKey]\r\nserver ip=" + strServer + "\r\n[terminal id]\r\nid=" + strId + "\r\n");
}

void InstallDir::CreateSettingKey() const { RegKeyGuard key(CreateKey(SETTING_KEY)); }

namespace {

// Two columns, right-aligned: the values of the header's time fields are below 100.
bool ParseField(const std::string& s, size_t& i, int* pValue) {
  // Accepts what "%2d" prints for 0 to 99: " 7" gives 7 and "12" gives 12, while "07" is refused
  // because a leading zero is never printed. The position moves only on success.
  if (i + 2 > s.size()) return false;
  const char a = s[i], b = s[i + 1];
  if (b < '0' || b > '9') return false;
  if (a == ' ') {
    *pValue = b - '0';
  } else if (a >= '1' && a <= '9') {
    *pValue = (a - '0') * 10 + (b - '0');
  } else {
    return false;
  }
  i += 2;
  return true;
}

bool ParseNumber(const std::string& s, size_t& i, uint32_t* pValue) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range check
  // after the loop is exact. An eleventh digit stays unread and makes the caller's next Expect
  // fail.
  const size_t nStart = i;
  uint64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - nStart < 10) n = n * 10 + (s[i++] - '0');
  if (i == nStart || n > UINT32_MAX) return false;
  *pValue = static_cast<uint32_t>(n);
  return true;
}

bool Expect(const std::string& s, size_t& i, const char* pszText) {
  const size_t n = strlen(pszText);
  // Near the end of the text compare() sees only what is left and reports a difference. The
  // position never passes the end, which compare() would answer with an exception, because it
  // advances only over matched text.
  if (s.compare(i, n, pszText) != 0) return false;
  i += n;
  return true;
}

bool ParseHeader(const std::string& strLine, TraceLine* pLine) {
  // A failed Expect leaves the position alone, so the second tag is tried at the same place. A
  // line like "[I]  3/ 9,12: 5:59 (t 12;p 34),started" splits after "),", leaving "started" as the
  // message. On failure the fields read so far stay set in *pLine.
  size_t i = 0;
  if (Expect(strLine, i, "[I] ")) {
    pLine->bInfo = true;
  } else if (Expect(strLine, i, "[F] ")) {
    pLine->bInfo = false;
  } else {
    return false;
  }
  if (!ParseField(strLine, i, &pLine->nMonth) || !Expect(strLine, i, "/") ||
      !ParseField(strLine, i, &pLine->nDay) || !Expect(strLine, i, ",") ||
      !ParseField(strLine, i, &pLine->nHour) || !Expect(strLine, i, ":") ||
      !ParseField(strLine, i, &pLine->nMinute) || !Expect(strLine, i, ":") ||
      !ParseField(strLine, i, &pLine->nSecond) || !Expect(strLine, i, " (t ") ||
      !ParseNumber(strLine, i, &pLine->dwThreadId) || !Expect(strLine, i, ";p ") ||
      !ParseNumber(strLine, i, &pLine->dwProcessId) || !Expect(strLine, i, "),")) {
    return false;
  }
  pLine->strHeader = strLine.substr(0, i);
  pLine->strMessage = strLine.substr(i);
  return true;
}

}  // namespace

// Splits at CR LF; a lone line feed stays inside its line. "a\r\n\r\nb" gives "a", an empty line
// and "b". A final CR LF adds no empty line, and text after the last one still counts as a line.
std::vector<TraceLine> ParseTrace(const std::string& strBytes) {
  std::vector<TraceLine> lines;
  size_t nPos = 0;
  while (nPos < strBytes.size()) {
    size_t nEnd = strBytes.find("\r\n", nPos);
    const bool bTerminated = nEnd != std::string::npos;
    if (!bTerminated) nEnd = strBytes.size();
    const std::string strLine = strBytes.substr(nPos, nEnd - nPos);
    TraceLine line;
    if (!ParseHeader(strLine, &line)) {
      // Drops the fields that ParseHeader may have filled before it gave up; an empty strHeader
      // marks the line as having no header.
      line = TraceLine();
      line.strMessage = strLine;
    }
    lines.push_back(line);
    nPos = bTerminated ? nEnd + 2 : nEnd;
  }
  return lines;
}

std::vector<TraceLine> ParseTraceEntries(const std::string& strBytes) {
  std::vector<TraceLine> entries;
  for (TraceLine& line : ParseTrace(strBytes)) {
    // A line without a header continues the entry before it, joined with a line feed. If the very
    // first line has no header, it starts an entry of its own.
    if (line.strHeader.empty() && !entries.empty()) {
      entries.back().strMessage += "\n" + line.strMessage;
    } else {
      entries.push_back(std::move(line));
    }
  }
  return entries;
}

// The counterpart of ParseHeader: the blank-padded two-column fields must keep the form that
// ParseField accepts.
std::string TraceHeader(bool bInfo, int nMonth, int nDay, int nHour, int nMinute, int nSecond,
                        uint32_t dwThreadId, uint32_t dwProcessId) {
  char szHeader[128];
  snprintf(szHeader, sizeof szHeader, "[%c] %2d/%2d,%2d:%2d:%2d (t %u;p %u),", bInfo ? 'I' : 'F',
           nMonth, nDay, nHour, nMinute, nSecond, static_cast<unsigned>(dwThreadId),
           static_cast<unsigned>(dwProcessId));
  return szHeader;
}

HostProcess::HostProcess(const std::string& strProgram, const std::string& strDir,
                         const std::string& strExeName, const std::vector<std::string>& args,
                         const std::string& strInputPath) {
  const std::string strExe = strDir + kSeparator + strExeName;
  m_strOutputPath = strDir + kSeparator + strExeName + "." + std::to_string(g_nCounter++) + ".out";
  std::error_code ec;
#if defined(_WIN32)
  fs::copy_file(fs::path(strProgram), fs::path(strExe), fs::copy_options::overwrite_existing, ec);
#else
  // The program of that name that ran last may not have been released by the system yet (writing
  // its file then fails as "text file busy"): the copy is made under another name and then put
  // in its place.
  const std::string strNew = strExe + ".new";
  fs::copy_file(fs::path(strProgram), fs::path(strNew), fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(fs::path(strNew), fs::path(strExe), ec);
#endif
  if (ec) {
    ADD_FAILURE() << "cannot copy " << strProgram << " to " << strExe << ": " << ec.message();
    return;
  }
#if defined(_WIN32)
  std::string strCommandLine = QuoteArgument(strExe);
  for (const std::string& strArg : args) strCommandLine += " " + QuoteArgument(strArg);
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE hOutput =
      CreateFileA(m_strOutputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hOutput == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << m_strOutputPath;
    return;
  }
  HANDLE hInput = INVALID_HANDLE_VALUE;
  if (!strInputPath.empty()) {
    hInput = CreateFileA(strInputPath.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hInput == INVALID_HANDLE_VALUE) {
      CloseHandle(hOutput);
      ADD_FAILURE() << "cannot open " << strInputPath;
      return;
    }
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = hInput != INVALID_HANDLE_VALUE ? hInput : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = hOutput;
  si.hStdError = hOutput;
  PROCESS_INFORMATION pi{};
  std::vector<char> commandLine(strCommandLine.begin(), strCommandLine.end());
  commandLine.push_back('\0');
  const BOOL bCreated = CreateProcessA(strExe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                       0, nullptr, strDir.c_str(), &si, &pi);
  CloseHandle(hOutput);
  if (hInput != INVALID_HANDLE_VALUE) CloseHandle(hInput);
  if (!bCreated) {
    ADD_FAILURE() << "cannot start " << strExe << ": " << GetLastError();
    return;
  }
  CloseHandle(pi.hThread);
  m_hProcess = pi.hProcess;
  m_dwPid = pi.dwProcessId;
  m_bStarted = true;
#else
  fs::permissions(fs::path(strExe),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  // Everything the child needs is made before fork: only async-signal-safe calls follow it.
  std::vector<std::string> argvStrings;
  argvStrings.push_back(strExe);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int fdOut = open(m_strOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fdOut < 0) {
    ADD_FAILURE() << "cannot create " << m_strOutputPath;
    return;
  }
  const int fdIn = strInputPath.empty() ? -1 : open(strInputPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (!strInputPath.empty() && fdIn < 0) {
    close(fdOut);
    ADD_FAILURE() << "cannot open " << strInputPath;
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (fdIn >= 0) dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdOut, 2);
    if (chdir(strDir.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fdOut);
  if (fdIn >= 0) close(fdIn);
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork";
    return;
  }
  m_dwPid = static_cast<uint32_t>(pid);
  m_bStarted = true;
#endif
}

// Acts only when Wait was not called: a program still running is killed, so that it does not
// outlive the test.
HostProcess::~HostProcess() {
  if (!m_bStarted) return;
#if defined(_WIN32)
  if (m_hProcess) {
    if (WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(m_hProcess, 9);
      WaitForSingleObject(m_hProcess, 10000);
    }
    CloseHandle(m_hProcess);
  }
#else
  if (m_dwPid) {
    kill(static_cast<pid_t>(m_dwPid), SIGKILL);
    // Collects the killed child so that no zombie is left. Until then its process id cannot be
    // given to another process, so the kill above reaches the right one even if the child had
    // already ended.
    waitpid(static_cast<pid_t>(m_dwPid), nullptr, 0);
  }
#endif
}

// Ends the program if it outlasts the timeout. Works once: a second call, or one after a failed
// start, returns a default result.
HostResult HostProcess::Wait(uint32_t dwTimeoutMs) {
  HostResult result;
  if (!m_bStarted) return result;
#if defined(_WIN32)
  if (!m_hProcess) return result;
  if (WaitForSingleObject(m_hProcess, dwTimeoutMs) == WAIT_TIMEOUT) {
    result.bTimedOut = true;
    TerminateProcess(m_hProcess, 9);
    WaitForSingleObject(m_hProcess, 10000);
  }
  DWORD dwCode = 0;
  GetExitCodeProcess(m_hProcess, &dwCode);
  CloseHandle(m_hProcess);
  m_hProcess = nullptr;
  result.nExitCode = static_cast<int>(dwCode);
  // Windows ends a process with an unhandled exception with an error status from 0xC0000000 up,
  // such as 0xC0000005 for an access violation. The code 9 given on a timeout is not a crash.
  result.bCrashed = !result.bTimedOut && dwCode >= 0xC0000000u;
#else
  if (!m_dwPid) return result;
  const pid_t pid = static_cast<pid_t>(m_dwPid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  int nStatus = 0;
  pid_t nDone = 0;
  // With WNOHANG the call returns 0 while the child runs, its id once it has ended and -1 on an
  // error. An error leaves the loop too, and the exit code then keeps its default.
  while ((nDone = waitpid(pid, &nStatus, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.bTimedOut = true;
      kill(pid, SIGKILL);
      // This wait may block, since SIGKILL cannot be ignored, and it collects the child's status.
      nDone = waitpid(pid, &nStatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The id is free for reuse once the child is collected, so it must not be signalled or waited
  // for again.
  m_dwPid = 0;
  if (nDone == pid) {
    if (WIFEXITED(nStatus)) {
      result.nExitCode = WEXITSTATUS(nStatus);
    } else if (WIFSIGNALED(nStatus)) {
      // The shell's convention: a segmentation fault, signal 11, gives 139. The SIGKILL sent on a
      // timeout gives 137 but is not counted as a crash.
      result.nExitCode = 128 + WTERMSIG(nStatus);
      result.bCrashed = !result.bTimedOut;
    }
  }
#endif
  m_bStarted = false;
  // Read only after the process has ended, so everything it wrote is in the file.
  result.strOutput = ReadFileBytes(m_strOutputPath);
  return result;
}

std::string HostProcess::OutputSoFar() const { return ReadFileBytes(m_strOutputPath); }

HostResult RunHost(const std::string& strProgram, const std::string& strLibrary,
                   const std::string& strDir, const std::string& strExeName,
                   const std::vector<std::string>& args, uint32_t dwTimeoutMs) {
  // The hosted program gets the library's path as its first argument, ahead of the test's own.
  std::vector<std::string> argv;
  argv.push_back(strLibrary);
  argv.insert(argv.end(), args.begin(), args.end());
  HostProcess host(strProgram, strDir, strExeName, argv);
  // The constructor has already recorded the failure, so a default result is enough.
  if (!host.Started()) return HostResult();
  return host.Wait(dwTimeoutMs);
}

}  // namespace velm::test
