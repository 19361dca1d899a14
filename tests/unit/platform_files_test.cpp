// The platform's file calls as the module relies on them, the same on both backends: share modes
// between opens, renames and deletions refused while a file is held, dispositions, reads at a
// position, the trace file's text mode, status, attributes, moves with and without replace, the
// Win32 error numbers of missing files, deletion at restart, free space and enumeration. Each test
// works in a directory of its own, with the backend this build has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/records.h"
#include "tests/support/scoped_registry.h"
#include "tests/support/test_env.h"

#if defined(_WIN32)
#include "platform/win32/win32_api.h"
#else
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"
#endif

namespace velm {
namespace {

using test::ReadFileBytes;

// Makes a file read-only with the system's own call, as another program would.
void MakeReadOnly(const std::string& strPath) {
#if defined(_WIN32)
  ASSERT_TRUE(::SetFileAttributesA(strPath.c_str(), FILE_ATTRIBUTE_READONLY));
#else
  ASSERT_EQ(chmod(strPath.c_str(), 0444), 0);
#endif
}

// The size of the file system that holds a directory and what it has free, by the system's own
// calls. false when it cannot be asked.
bool DiskFigures(const std::string& strDir, uint64_t* pSize, uint64_t* pFree) {
#if defined(_WIN32)
  ULARGE_INTEGER size{};
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExA((strDir + "\\").c_str(), &available, &size, nullptr)) return false;
  *pSize = size.QuadPart;
  *pFree = available.QuadPart;
#else
  struct statvfs st {};
  if (statvfs(strDir.c_str(), &st) != 0) return false;
  *pSize = uint64_t{st.f_blocks} * st.f_frsize;
  *pFree = uint64_t{st.f_bavail} * st.f_frsize;
#endif
  return true;
}

// A directory of its own in /dev/shm, a tmpfs where there is one (under Wine drive Z: is the Unix
// root), removed afterwards.
class ShmDir {
 public:
  ShmDir() {
#if defined(_WIN32)
    const std::string strPath =
        "Z:\\dev\\shm\\velm_free_" + std::to_string(::GetCurrentProcessId());
    if (::CreateDirectoryA(strPath.c_str(), nullptr)) m_strPath = strPath;
#else
    char szPath[] = "/dev/shm/velm-free-XXXXXX";
    if (mkdtemp(szPath)) m_strPath = szPath;
#endif
  }
  ~ShmDir() {
    if (!m_strPath.empty()) test::RemovePath(m_strPath);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  // "" when none could be made.
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

#if defined(_WIN32)
// Starts a program of the Unix side with its arguments (Wine starts a Unix program given by its
// path on drive Z:, but gives no handle to wait for it); false where there is no Unix side.
bool StartUnixProgram(const std::string& strCommandLine) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string strLine = strCommandLine;
  if (!::CreateProcessA(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  return true;
}

// Waits, within 10 s, until strPath exists (bExists) or is gone.
bool AwaitPath(const std::string& strPath, bool bExists) {
  for (int i = 0; i < 1000; ++i) {
    if ((::GetFileAttributesA(strPath.c_str()) != INVALID_FILE_ATTRIBUTES) == bExists) return true;
    ::Sleep(10);
  }
  return false;
}

// The Unix path of a Windows path under Wine; "" elsewhere.
std::string UnixPath(const std::string& strPath) {
  using PFN = char*(CDECL*)(const WCHAR*);
  HMODULE hKernel = ::GetModuleHandleA("kernel32.dll");
  FARPROC p = hKernel ? ::GetProcAddress(hKernel, "wine_get_unix_file_name") : nullptr;
  if (!p) return "";
  std::wstring strWide(strPath.begin(), strPath.end());
  char* pszUnix = reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(p))(strWide.c_str());
  if (!pszUnix) return "";
  std::string strUnix(pszUnix);
  ::HeapFree(::GetProcessHeap(), 0, pszUnix);
  return strUnix;
}
#endif

// A symbolic link to a directory, made as another program would. Under Wine it is made from the
// Unix side (Wine's own CreateSymbolicLinkA makes nothing), and Wine shows it as a reparse point;
// a link to a file it shows as the file itself, so that case is the POSIX backend's alone. false
// where no link can be made.
bool MakeDirectoryLink(const std::string& strTarget, const std::string& strLink) {
#if defined(_WIN32)
  const std::string strUnixTarget = UnixPath(strTarget);
  const std::string strUnixLink = UnixPath(strLink);
  if (strUnixTarget.empty() || strUnixLink.empty()) return false;
  return StartUnixProgram("Z:\\bin\\ln -s \"" + strUnixTarget + "\" \"" + strUnixLink + "\"") &&
         AwaitPath(strLink, true);
#else
  return symlink(strTarget.c_str(), strLink.c_str()) == 0;
#endif
}

// Removes the link itself, never what it points to.
bool RemoveDirectoryLink(const std::string& strLink) {
#if defined(_WIN32)
  return StartUnixProgram("Z:\\bin\\rm \"" + UnixPath(strLink) + "\"") && AwaitPath(strLink, false);
#else
  return unlink(strLink.c_str()) == 0;
#endif
}

class PlatformFilesTest : public ::testing::Test {
 protected:
  std::string MakeFile(const std::string& strName, const std::string& strBytes) {
    const std::string strPath = dir.Join(strName);
    test::WriteFileBytes(strPath, strBytes);
    return strPath;
  }
  std::unique_ptr<File> Open(const std::string& strPath, FileAccess access, FileShare share,
                             WinError* pErr = nullptr,
                             FileDisposition disposition = FileDisposition::OpenExisting) {
    Result<std::unique_ptr<File>> opened =
        sys.OpenFile(strPath.c_str(), access, share, disposition);
    if (pErr) *pErr = opened.Error();
    return opened.Take();
  }
  // A read into *pRead, the number of bytes read; whether the read succeeded.
  static bool ReadInto(File& file, void* pData, size_t n, size_t* pRead) {
    const Result<size_t> read = file.Read(pData, n);
    *pRead = read.Value();
    return read.Ok();
  }

  Platform& sys = NativePlatform();
  test::TempDir dir;
};

struct ShareCase {
  const char* pszName;
  FileAccess firstAccess;
  FileShare firstShare;
  FileAccess secondAccess;
  FileShare secondShare;
  bool bSecondOpens;
};

const ShareCase kShareCases[] = {
    // A writer without sharing keeps everyone out.
    {"WriterExcludesReader", FileAccess::Write, FileShare::None, FileAccess::Read, FileShare::Read,
     false},
    {"WriterExcludesWriter", FileAccess::Write, FileShare::None, FileAccess::Write, FileShare::None,
     false},
    // Two readers that both share reading get along.
    {"SharedReadersCoexist", FileAccess::Read, FileShare::Read, FileAccess::Read, FileShare::Read,
     true},
    // A reader that shares reading keeps a writer out.
    {"SharedReaderExcludesWriter", FileAccess::Read, FileShare::Read, FileAccess::Write,
     FileShare::None, false},
    // A reader without sharing keeps other readers out.
    {"UnsharedReaderExcludesReader", FileAccess::Read, FileShare::None, FileAccess::Read,
     FileShare::Read, false},
    // A writer that shares reading still keeps out a reader, who does not share writing.
    {"WriterSharingReadStillExcludesReader", FileAccess::Write, FileShare::Read, FileAccess::Read,
     FileShare::Read, false},
};

class PlatformShareModeTest : public PlatformFilesTest,
                              public ::testing::WithParamInterface<ShareCase> {};

TEST_P(PlatformShareModeTest, DecidesWhetherASecondOpenSucceeds) {
  const ShareCase& c = GetParam();
  const std::string strPath = MakeFile("shared.txt", "abc");
  WinError dwErr = 99;
  auto pFirst = Open(strPath, c.firstAccess, c.firstShare, &dwErr);
  ASSERT_TRUE(pFirst);
  EXPECT_EQ(dwErr, kErrSuccess);
  auto pSecond = Open(strPath, c.secondAccess, c.secondShare, &dwErr);
  if (c.bSecondOpens) {
    EXPECT_TRUE(pSecond);
    return;
  }
  EXPECT_FALSE(pSecond);
  EXPECT_EQ(dwErr, kErrSharingViolation);
  // Closing the first open lifts the exclusion.
  EXPECT_TRUE(pFirst->Close().Ok());
  pFirst.reset();
  EXPECT_TRUE(Open(strPath, c.secondAccess, c.secondShare));
}

INSTANTIATE_TEST_SUITE_P(Modes, PlatformShareModeTest, ::testing::ValuesIn(kShareCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(PlatformFilesTest, RenameAndDeleteAreRefusedWhileTheFileIsOpen) {
  for (FileShare share : {FileShare::None, FileShare::Read}) {
    SCOPED_TRACE(share == FileShare::None ? "held without sharing" : "held by a sharing reader");
    const std::string strPath = MakeFile("busy.txt", "data");
    const std::string strTarget = dir.Join("moved.txt");
    {
      auto pFile = Open(strPath, share == FileShare::None ? FileAccess::Write : FileAccess::Read,
                        share);
      ASSERT_TRUE(pFile);
      EXPECT_EQ(sys.MoveFile(strPath.c_str(), strTarget.c_str(), false).Error(),
                kErrSharingViolation);
      EXPECT_EQ(sys.MoveFile(strPath.c_str(), strTarget.c_str(), true).Error(),
                kErrSharingViolation);
      EXPECT_EQ(sys.DeleteFile(strPath.c_str()).Error(), kErrSharingViolation);
    }
    EXPECT_EQ(ReadFileBytes(strPath), "data");
    EXPECT_FALSE(test::FileExists(strTarget));
    // Once closed, both go through.
    EXPECT_TRUE(sys.MoveFile(strPath.c_str(), strTarget.c_str(), false).Ok());
    EXPECT_EQ(ReadFileBytes(strTarget), "data");
    EXPECT_TRUE(sys.DeleteFile(strTarget.c_str()).Ok());
    EXPECT_FALSE(test::FileExists(strTarget));
  }
}

TEST_F(PlatformFilesTest, ReplacingAnOpenTargetIsRefused) {
  const std::string strFrom = MakeFile("from.txt", "new");
  const std::string strTo = MakeFile("to.txt", "old");
  auto pHeld = Open(strTo, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pHeld);
  const Status moved = sys.MoveFile(strFrom.c_str(), strTo.c_str(), true);
  // Windows refuses to replace a file that is open as access denied, the POSIX backend as a
  // sharing violation. No caller tells the two apart: the module replaces only files that it
  // holds a lock for.
#if defined(_WIN32)
  EXPECT_EQ(moved.Error(), kErrAccessDenied);
#else
  EXPECT_EQ(moved.Error(), kErrSharingViolation);
#endif
  pHeld.reset();
  EXPECT_EQ(ReadFileBytes(strTo), "old");
  EXPECT_EQ(ReadFileBytes(strFrom), "new");
}

TEST_F(PlatformFilesTest, MoveWithoutReplaceKeepsAnExistingTarget) {
  const std::string strFrom = MakeFile("from.txt", "12345");
  const std::string strTo = MakeFile("to.txt", "xy");
  EXPECT_EQ(sys.MoveFile(strFrom.c_str(), strTo.c_str(), false).Error(), kErrAlreadyExists);
  EXPECT_EQ(ReadFileBytes(strFrom), "12345");
  EXPECT_EQ(ReadFileBytes(strTo), "xy");
  // With replace the target takes the source's bytes.
  EXPECT_TRUE(sys.MoveFile(strFrom.c_str(), strTo.c_str(), true).Ok());
  EXPECT_EQ(ReadFileBytes(strTo), "12345");
  EXPECT_FALSE(test::FileExists(strFrom));
  EXPECT_FALSE(sys.GetFileStatus(strFrom.c_str(), nullptr, nullptr).Ok());
}

TEST_F(PlatformFilesTest, MissingFilesAndDirectoriesGiveWin32Codes) {
  WinError dwErr = 0;
  EXPECT_FALSE(Open(dir.Join("none.txt"), FileAccess::Read, FileShare::Read, &dwErr));
  EXPECT_EQ(dwErr, kErrFileNotFound);
  EXPECT_FALSE(Open(dir.Join("none.txt"), FileAccess::Write, FileShare::None, &dwErr));
  EXPECT_EQ(dwErr, kErrFileNotFound);
  EXPECT_FALSE(Open(test::NativeJoin(dir.Join("nodir"), "none.txt"), FileAccess::Write,
                    FileShare::None, &dwErr, FileDisposition::OpenAlways));
  EXPECT_EQ(dwErr, kErrPathNotFound);
  EXPECT_EQ(sys.MoveFile(dir.Join("none.txt").c_str(), dir.Join("x.txt").c_str(), false).Error(),
            kErrFileNotFound);
  EXPECT_EQ(sys.DeleteFile(dir.Join("none.txt").c_str()).Error(), kErrFileNotFound);
  // A directory is not a file to open.
  test::MakeDirectory(dir.Join("sub"));
  EXPECT_FALSE(Open(dir.Join("sub"), FileAccess::Read, FileShare::Read, &dwErr));
  EXPECT_EQ(dwErr, kErrAccessDenied);
}

TEST_F(PlatformFilesTest, OpenAlwaysCreatesOrKeepsWithoutTruncating) {
  const std::string strPath = dir.Join("log.txt");
  WinError dwErr = 99;
  auto pFile =
      Open(strPath, FileAccess::Write, FileShare::None, &dwErr, FileDisposition::OpenAlways);
  ASSERT_TRUE(pFile);
  EXPECT_EQ(dwErr, kErrSuccess);
  ASSERT_TRUE(pFile->Write("\xFF\xFE", 2).Ok());
  EXPECT_TRUE(pFile->Close().Ok());
  pFile.reset();

  pFile = Open(strPath, FileAccess::Write, FileShare::None, &dwErr, FileDisposition::OpenAlways);
  ASSERT_TRUE(pFile);
  EXPECT_EQ(dwErr, kErrSuccess);
  const Result<uint64_t> size = pFile->Size();
  ASSERT_TRUE(size.Ok());
  EXPECT_EQ(size.Value(), 2u);
  ASSERT_TRUE(pFile->SeekToEnd().Ok());
  ASSERT_TRUE(pFile->Write("a\0b\0", 4).Ok());
  pFile.reset();  // closed by the destructor
  EXPECT_EQ(ReadFileBytes(strPath), std::string("\xFF\xFE"
                                                "a\0b\0",
                                                6));
}

TEST_F(PlatformFilesTest, ReadsGoOnFromWhereSeekPutThePosition) {
  const std::string strPath = MakeFile("s.txt", "0123456789");
  auto pFile = Open(strPath, FileAccess::Read, FileShare::Read);
  ASSERT_TRUE(pFile);
  char buf[16] = {};
  size_t nRead = 0;
  ASSERT_TRUE(ReadInto(*pFile, buf, sizeof(buf), &nRead));
  EXPECT_EQ(std::string(buf, nRead), "0123456789");
  // At the end a read succeeds with nothing.
  nRead = 99;
  ASSERT_TRUE(ReadInto(*pFile, buf, sizeof(buf), &nRead));
  EXPECT_EQ(nRead, 0u);
  ASSERT_TRUE(pFile->Seek(2).Ok());
  ASSERT_TRUE(ReadInto(*pFile, buf, 3, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "234");
  ASSERT_TRUE(ReadInto(*pFile, buf, 2, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "56");
  ASSERT_TRUE(pFile->Seek(8).Ok());
  ASSERT_TRUE(ReadInto(*pFile, buf, sizeof(buf), &nRead));
  EXPECT_EQ(std::string(buf, nRead), "89");
  ASSERT_TRUE(pFile->Seek(0).Ok());
  ASSERT_TRUE(ReadInto(*pFile, buf, 1, &nRead));
  EXPECT_EQ(std::string(buf, nRead), "0");
  // Writing through a file opened for reading fails and changes nothing.
  EXPECT_FALSE(pFile->Write("z", 1).Ok());
  pFile.reset();
  EXPECT_EQ(ReadFileBytes(strPath), "0123456789");
}

TEST_F(PlatformFilesTest, TruncateCutsTheFileBackAndLeavesThePositionAtItsEnd) {
  const std::string strPath = MakeFile("t.txt", "0123456789");
  auto pFile = Open(strPath, FileAccess::Write, FileShare::None);
  ASSERT_TRUE(pFile);
  ASSERT_TRUE(pFile->Truncate(4).Ok());
  const Result<uint64_t> size = pFile->Size();
  ASSERT_TRUE(size.Ok());
  EXPECT_EQ(size.Value(), 4u);
  ASSERT_TRUE(pFile->Write("x", 1).Ok());
  pFile.reset();
  EXPECT_EQ(ReadFileBytes(strPath), "0123x");
}

TEST_F(PlatformFilesTest, BackslashesAreDirectorySeparators) {
  test::MakeDirectory(dir.Join("a"));
  const std::string strWindowsStyle = dir.Path() + "\\a\\b.txt";
  auto pFile = Open(strWindowsStyle, FileAccess::Write, FileShare::None, nullptr,
                    FileDisposition::OpenAlways);
  ASSERT_TRUE(pFile);
  ASSERT_TRUE(pFile->Write("x", 1).Ok());
  pFile.reset();
  EXPECT_EQ(ReadFileBytes(test::NativeJoin(dir.Join("a"), "b.txt")), "x");
  uint64_t nSize = 0;
  bool bDirectory = true;
  EXPECT_TRUE(sys.GetFileStatus(strWindowsStyle.c_str(), &nSize, &bDirectory).Ok());
  EXPECT_EQ(nSize, 1u);
  EXPECT_FALSE(bDirectory);
  EXPECT_TRUE(sys.GetFileStatus((dir.Path() + "\\a").c_str(), &nSize, &bDirectory).Ok());
  EXPECT_TRUE(bDirectory);
  EXPECT_EQ(sys.GetFileStatus((dir.Path() + "\\a\\none").c_str(), &nSize, &bDirectory).Error(),
            kErrFileNotFound);
}

TEST_F(PlatformFilesTest, FileStatusTellsSizeAndDirectoryAndAMissingFile) {
  const std::string strFile = MakeFile("a.velm", "12345");
  uint64_t nSize = 0;
  bool bDirectory = true;
  ASSERT_TRUE(sys.GetFileStatus(strFile.c_str(), &nSize, &bDirectory).Ok());
  EXPECT_EQ(nSize, 5u);
  EXPECT_FALSE(bDirectory);
  ASSERT_TRUE(sys.GetFileStatus(dir.Path().c_str(), &nSize, &bDirectory).Ok());
  EXPECT_TRUE(bDirectory);
  EXPECT_EQ(sys.GetFileStatus(dir.Join("none").c_str(), &nSize, &bDirectory).Error(),
            kErrFileNotFound);
  EXPECT_FALSE(
      sys.GetFileStatus(test::NativeJoin(dir.Join("nodir"), "none").c_str(), nullptr, nullptr)
          .Ok());
}

TEST_F(PlatformFilesTest, AReadOnlyFileIsNotDeletedUntilMadeNormal) {
  const std::string strPath = MakeFile("ro.txt", "x");
  MakeReadOnly(strPath);
  EXPECT_EQ(sys.DeleteFile(strPath.c_str()).Error(), kErrAccessDenied);
  EXPECT_TRUE(test::FileExists(strPath));
  EXPECT_TRUE(sys.SetFileAttributesNormal(strPath.c_str()).Ok());
  EXPECT_TRUE(sys.DeleteFile(strPath.c_str()).Ok());
  EXPECT_FALSE(test::FileExists(strPath));
  EXPECT_EQ(sys.DeleteFile(strPath.c_str()).Error(), kErrFileNotFound);
  EXPECT_FALSE(sys.SetFileAttributesNormal(strPath.c_str()).Ok());
}

TEST_F(PlatformFilesTest, TraceFileStoresLineEndsAsCrLfAndAppends) {
  const std::string strPath = dir.Join("QXLog.txt");
  const char* const kWrites[] = {"[I] a\n\n", "b\r\n"};
  for (const char* pszText : kWrites) {
    Result<std::unique_ptr<TraceFile>> opened = sys.OpenTraceFile(strPath.c_str());
    EXPECT_EQ(opened.Error(), kErrSuccess);
    auto pTrace = opened.Take();
    ASSERT_TRUE(pTrace);
    ASSERT_TRUE(pTrace->Write(pszText, strlen(pszText)).Ok());
    EXPECT_TRUE(pTrace->Close().Ok());
  }
  // Text mode turns every LF into CR LF, one already behind a CR too.
  EXPECT_EQ(ReadFileBytes(strPath), "[I] a\r\n\r\nb\r\r\n");
}

TEST_F(PlatformFilesTest, TraceFileIsNotMadeInAMissingDirectory) {
  // The error is the C runtime's number, which WriteDebug returns.
  EXPECT_EQ(sys.OpenTraceFile(test::NativeJoin(dir.Join("nodir"), "QXLog.txt").c_str()).Error(),
            WinError{ENOENT});
  EXPECT_FALSE(test::FileExists(dir.Join("nodir")));
  EXPECT_NE(sys.OpenTraceFile("").Error(), kErrSuccess);
}

TEST_F(PlatformFilesTest, DeleteAtRestartIsRecordedAndChangesNothingBeforeIt) {
  [[maybe_unused]] const test::ScopedRegistry registry;
  const std::string strFile = MakeFile("held.velm", "held");
  ASSERT_TRUE(sys.DeleteFileAtRestart(strFile.c_str()).Ok());
  EXPECT_EQ(ReadFileBytes(strFile), "held");
  // The pending operations are pairs of names; a deletion has an empty second name. Windows
  // spells the first as an NT path ("\??\C:\...").
  RegKey hKey = 0;
  ASSERT_EQ(sys.RegOpenKey(kHKeyLocalMachine, "System\\CurrentControlSet\\Control\\Session Manager",
                           &hKey)
                .Error(),
            kErrSuccess);
  std::string data(1 << 16, '\0');
  uint32_t nSize = static_cast<uint32_t>(data.size());
  uint32_t dwType = 0;
  const WinError dwErr =
      sys.RegQueryValue(hKey, "PendingFileRenameOperations", &dwType, data.data(), &nSize).Error();
  sys.RegCloseKey(hKey);
  ASSERT_EQ(dwErr, kErrSuccess);
  EXPECT_EQ(dwType, 7u);  // REG_MULTI_SZ
  data.resize(nSize);
  std::vector<std::string> names;
  for (size_t nAt = 0; nAt < data.size();) {
    const size_t nEnd = std::min(data.find('\0', nAt), data.size());
    names.push_back(data.substr(nAt, nEnd - nAt));
    nAt = nEnd + 1;
  }
  bool bListed = false;
  for (size_t i = 0; i + 1 < names.size(); i += 2) {
    std::string strName = names[i];
    if (strName.rfind("\\??\\", 0) == 0) strName.erase(0, 4);
    if (strName == strFile) bListed = names[i + 1].empty();
  }
  EXPECT_TRUE(bListed) << "not listed for deletion: " << strFile;
}

TEST_F(PlatformFilesTest, FreeSpaceIsQueriedForTheDirectoryNamed) {
  test::MakeDirectory(dir.Join("logs"));
  const Result<uint64_t> free = sys.GetFreeSpace((dir.Join("logs") + "\\").c_str());
  EXPECT_TRUE(free.Ok());
  EXPECT_GT(free.Value(), 0u);
  // Not the current directory's disk: a directory that is not there cannot be queried.
  EXPECT_EQ(sys.GetFreeSpace((dir.Join("gone") + "\\").c_str()).Error(), kErrFileNotFound);
}

TEST_F(PlatformFilesTest, FreeSpaceIsThatOfTheFileSystemHoldingTheDirectory) {
  // The tmpfs's free space can be no more than its size, while the test's directory is on a disk
  // with more free.
  const ShmDir shm;
  if (shm.Path().empty()) GTEST_SKIP() << "no /dev/shm";
  uint64_t nShmSize = 0;
  uint64_t nShmFree = 0;
  uint64_t nHereSize = 0;
  uint64_t nHereFree = 0;
  const bool bApart = DiskFigures(shm.Path(), &nShmSize, &nShmFree) &&
                      DiskFigures(dir.Path(), &nHereSize, &nHereFree) &&
                      nShmSize != nHereSize && nHereFree / 2 > nShmSize;
  if (!bApart) GTEST_SKIP() << "/dev/shm is not a file system smaller than the free disk space";
  const Result<uint64_t> shmFree = sys.GetFreeSpace((shm.Path() + "\\").c_str());
  const Result<uint64_t> hereFree = sys.GetFreeSpace((dir.Path() + "\\").c_str());
  ASSERT_TRUE(shmFree.Ok());
  ASSERT_TRUE(hereFree.Ok());
  EXPECT_LE(shmFree.Value(), nShmSize);
  EXPECT_GT(hereFree.Value(), nShmSize);
}

TEST_F(PlatformFilesTest, FindFilesMatchesAsFindFirstFile) {
  for (const char* pszName : {"a.txt", "b.velm", "BlackBoxFile_1.velm", "noext", "[x].log"})
    MakeFile(pszName, "x");
  test::MakeDirectory(dir.Join("BlackBoxFile_2.velm"));
  // Windows lists the directory itself and its parent for a pattern that matches them; the POSIX
  // backend lists neither. The module takes no directory for a file, so both serve it.
#if defined(_WIN32)
  const std::vector<std::string> kDots = {"./", "../"};
#else
  const std::vector<std::string> kDots;
#endif
  const std::vector<std::string> kAll = {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm/", "[x].log",
                                         "a.txt", "b.velm", "noext"};
  struct Case {
    const char* pszPattern;
    std::vector<std::string> expected;
    bool bDots;  // the pattern matches "." and ".."
  } const cases[] = {
      {"*.*", kAll, true},
      {"*", kAll, true},
      {"[x]*", {"[x].log"}, false},
      {"*.VELM", {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm/", "b.velm"}, false},
      {"?.txt", {"a.txt"}, false},
      {"blackboxfile_*.velm", {"BlackBoxFile_1.velm", "BlackBoxFile_2.velm/"}, false},
      {"*.none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszPattern);
    std::vector<FindEntry> entries;
    ASSERT_TRUE(sys.FindFiles((dir.Path() + "\\" + c.pszPattern).c_str(), &entries).Ok());
    std::vector<std::string> names;
    for (const FindEntry& e : entries) {
      names.push_back(e.strName + (e.bDirectory ? "/" : ""));
      EXPECT_FALSE(e.bLink) << e.strName;
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = c.expected;
    if (c.bDots) expected.insert(expected.end(), kDots.begin(), kDots.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
  std::vector<FindEntry> entries;
  EXPECT_FALSE(sys.FindFiles((dir.Path() + "\\nodir\\*.*").c_str(), &entries).Ok());
}

TEST_F(PlatformFilesTest, ALinkToADirectoryIsListedAsALinkAndNeverMovedOrDeleted) {
  test::MakeDirectory(dir.Join("real"));
  test::WriteFileBytes(test::NativeJoin(dir.Join("real"), "inside.txt"), "inside");
  const std::string strLink = dir.Join("BlackBoxFile_9.velm");
  if (!MakeDirectoryLink(dir.Join("real"), strLink)) GTEST_SKIP() << "no link can be made here";
  std::vector<FindEntry> entries;
  ASSERT_TRUE(sys.FindFiles((dir.Path() + "\\*.*").c_str(), &entries).Ok());
  std::vector<std::string> kinds;
  for (const FindEntry& e : entries) {
    if (e.strName == "." || e.strName == "..") continue;
    kinds.push_back(e.strName + (e.bDirectory ? "/" : "") + (e.bLink ? "@" : ""));
  }
  std::sort(kinds.begin(), kinds.end());
  // Windows shows a link to a directory as a directory too, the POSIX backend as a link only:
  // either way it is no file of the module.
#if defined(_WIN32)
  const char* const pszLink = "BlackBoxFile_9.velm/@";
#else
  const char* const pszLink = "BlackBoxFile_9.velm@";
#endif
  EXPECT_EQ(kinds, (std::vector<std::string>{pszLink, "real/"}));

  EXPECT_EQ(sys.MoveFile(strLink.c_str(), dir.Join("moved").c_str(), false).Error(),
            kErrStoppedOnSymlink);
  EXPECT_EQ(sys.DeleteFile(strLink.c_str()).Error(), kErrStoppedOnSymlink);
  EXPECT_EQ(sys.SetFileAttributesNormal(strLink.c_str()).Error(), kErrStoppedOnSymlink);
  // The status of the link itself.
  uint64_t nSize = 99;
  ASSERT_TRUE(sys.GetFileStatus(strLink.c_str(), &nSize, nullptr).Ok());
  EXPECT_EQ(nSize, 0u);
  EXPECT_FALSE(test::FileExists(dir.Join("moved")));
  EXPECT_EQ(ReadFileBytes(test::NativeJoin(dir.Join("real"), "inside.txt")), "inside");
  // Removed as a link, so that the directory's removal does not go through it.
  EXPECT_TRUE(RemoveDirectoryLink(strLink));
}

}  // namespace
}  // namespace velm
