// The emulated registry: HKEY_LOCAL_MACHINE as a directory tree under the registry root, shared
// by every process of the machine.
//
//   <root>/HKEY_LOCAL_MACHINE/<key>/<subkey>/...   a key is a directory
//   <key>/.name                                    the key's name as first spelled
//   <key>/@<value>                                 one value: header, name, raw data
//
// File names are the names folded to lower case (Windows compares registry names without
// regard to case) with '%', '/', control bytes and a leading '.' or '@' escaped as %XX, so two
// spellings of one name always meet at one file and no lookup has to scan a directory. Every
// write goes to a temporary file that is renamed over the value, so a reader in any process
// sees the old or the new value, never a mixture. A temporary file ("<key>/.tmp-<pid>-<tid>-<n>")
// is never a value; one whose writer was killed before its rename is removed by the next writer
// of the key.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/ascii_case.h"
#include "platform/posix/posix_codepage.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace velm::posix {

namespace {

constexpr char kMagic[4] = {'V', 'R', 'E', 'G'};
constexpr unsigned char kVersion = 1;
constexpr unsigned char kFlagSecret = 1;
constexpr size_t kHeaderSize = 16;  // magic, version, flags, 2 reserved, type, name length
constexpr size_t kMaxFileName = 200;
constexpr uint32_t kMaxValueName = 16383;  // characters of a value's name on Windows
constexpr WinError kErrInvalidData = 13;
constexpr WinError kErrKeyDeleted = 1018;

struct KeyObject {
  std::string strDir;
};

struct HandleTable {
  std::mutex mutex;
  std::unordered_set<uintptr_t> handles;
};

HandleTable& Handles() {
  static NoDestructor<HandleTable> s_table;
  return s_table.get();
}

std::atomic<uint32_t> g_nTempCounter{0};

// Folds ASCII letters; under a double-byte code page the trail byte of a pair is left alone,
// since it may fall in the range of the ASCII letters.
std::string FoldName(const char* pName, size_t n, bool bDbcs) {
  std::string str(pName, n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(str[i]);
    if (bDbcs && c >= 0x81 && c <= 0xFE && i + 1 < n) {
      ++i;
      continue;
    }
    str[i] = AsciiLower(str[i]);
  }
  return str;
}

std::string EncodeName(const char* pName, size_t n, bool bDbcs) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strFolded = FoldName(pName, n, bDbcs);
  std::string strOut;
  strOut.reserve(strFolded.size());
  for (size_t i = 0; i < strFolded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(strFolded[i]);
    bool bEscape =
        c < 0x20 || c == 0x7F || c == '%' || c == '/' || (i == 0 && (c == '.' || c == '@'));
    if (bEscape) {
      strOut += '%';
      strOut += kHex[c >> 4];
      strOut += kHex[c & 15];
    } else {
      strOut += static_cast<char>(c);
    }
  }
  if (strOut.size() > kMaxFileName) {
    // Long names keep a readable start and a hash of the whole folded name.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : strFolded) h = (h ^ c) * 1099511628211ull;
    char szHash[24];
    snprintf(szHash, sizeof(szHash), "~%016llx", static_cast<unsigned long long>(h));
    strOut.resize(kMaxFileName - 17);
    strOut += szHash;
  }
  return strOut;
}

bool DbcsNames() { return CurrentAnsiCodePage() == 936; }

std::string HklmDir() { return RegistryRoot() + "/HKEY_LOCAL_MACHINE"; }

// Resolves a handle to its directory; false for an unknown handle.
bool KeyDir(RegKey key, std::string* pDir) {
  if (key == kHKeyLocalMachine) {
    *pDir = HklmDir();
    return true;
  }
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.mutex);
  if (table.handles.count(key) == 0) return false;
  *pDir = reinterpret_cast<KeyObject*>(key)->strDir;
  return true;
}

// Splits a subkey path at backslashes (empty parts are skipped) into directory names.
std::vector<std::pair<std::string, std::string>> SplitKeyPath(const char* pszSubKey, bool bDbcs) {
  std::vector<std::pair<std::string, std::string>> parts;
  if (!pszSubKey) return parts;
  const char* p = pszSubKey;
  while (*p) {
    const char* pEnd = p;
    // Backslash is a separator only outside a double-byte pair.
    while (*pEnd && *pEnd != '\\') {
      unsigned char c = static_cast<unsigned char>(*pEnd);
      if (bDbcs && c >= 0x81 && c <= 0xFE && pEnd[1]) ++pEnd;
      ++pEnd;
    }
    if (pEnd > p) {
      size_t n = static_cast<size_t>(pEnd - p);
      parts.emplace_back(EncodeName(p, n, bDbcs), std::string(p, n));
    }
    p = *pEnd ? pEnd + 1 : pEnd;
  }
  return parts;
}

bool IsDirectory(const std::string& strPath) {
  struct stat st {};
  return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

RegKey NewHandle(std::string strDir) {
  auto* pObject = new KeyObject{std::move(strDir)};
  RegKey key = reinterpret_cast<RegKey>(pObject);
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.handles.insert(key);
  return key;
}

std::string TempName(const std::string& strDir) {
  char szName[96];
  snprintf(szName, sizeof(szName), "/.tmp-%ld-%ld-%u", static_cast<long>(getpid()),
           static_cast<long>(syscall(SYS_gettid)),
           g_nTempCounter.fetch_add(1, std::memory_order_relaxed));
  return strDir + szName;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t nDone = write(fd, p, n);
    if (nDone < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

// Whether a write waits until its data are on the disk before the rename puts them in place.
// Without the wait a crash of the machine may set the value back to an earlier one, or, on a file
// system that can commit the rename before the data, leave it unreadable (as a missing value).
enum class Flush { Wait, Lazily };

// Writes a whole file under a temporary name and renames it into place. The writer holds a lock
// on its temporary file until it is gone, so that nobody takes it for a killed writer's.
WinError AtomicWrite(const std::string& strDir, const std::string& strFile, const char* pData,
                     size_t n, mode_t mode, Flush flush = Flush::Wait) {
  std::string strTemp = TempName(strDir);
  int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int nErr = errno;
    if (nErr == ENOENT) return IsDirectory(strDir) ? kErrFileNotFound : kErrKeyDeleted;
    return WinErrorFromErrno(nErr);
  }
  flock(fd, LOCK_EX);
  bool bOk = fchmod(fd, mode) == 0 && WriteAll(fd, pData, n) &&
              (flush == Flush::Lazily || fsync(fd) == 0);
  int nErr = errno;
  if (close(fd) != 0 && bOk) {
    bOk = false;
    nErr = errno;
  }
  if (bOk && rename(strTemp.c_str(), (strDir + "/" + strFile).c_str()) != 0) {
    bOk = false;
    nErr = errno;
  }
  if (!bOk) {
    unlink(strTemp.c_str());
    return nErr == ENOENT ? kErrKeyDeleted : WinErrorFromErrno(nErr);
  }
  return kErrSuccess;
}

struct StoredValue {
  uint32_t dwType = 0;
  bool bSecret = false;
  std::string strName;
  std::string data;
};

// A secret's bytes do not stay behind in memory that is given back.
void Wipe(std::string* pBytes) {
  volatile char* p = pBytes->data();
  for (size_t i = 0; i < pBytes->size(); ++i) p[i] = 0;
}

void PutU32(std::string* pOut, uint32_t dw) {
  unsigned char bytes[kDwordSize] = {};
  DwordToBytes(dw, bytes);
  pOut->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

WinError ReadValueFile(const std::string& strPath, StoredValue* pValue) {
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno == ENOTDIR ? ENOENT : errno);
  std::string content;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int nErr = errno;
      close(fd);
      return WinErrorFromErrno(nErr);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  if (content.size() < kHeaderSize || memcmp(p, kMagic, 4) != 0 || p[4] != kVersion)
    return kErrInvalidData;
  uint32_t nNameLen = DwordFromBytes(p + 12);
  if (nNameLen > content.size() - kHeaderSize) return kErrInvalidData;
  pValue->bSecret = (p[5] & kFlagSecret) != 0;
  pValue->dwType = DwordFromBytes(p + 8);
  pValue->strName.assign(content, kHeaderSize, nNameLen);
  pValue->data.assign(content, kHeaderSize + nNameLen, std::string::npos);
  if (pValue->bSecret) Wipe(&content);
  return kErrSuccess;
}

void RemoveOrphanedTemps(const std::string& strDir);

// The name a value's file holds, as the value was first spelled; false when there is no value.
bool StoredName(const std::string& strPath, std::string* pName) {
  const int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[kHeaderSize] = {};
  bool bOk = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
             memcmp(header, kMagic, 4) == 0 && header[4] == kVersion;
  const uint32_t nNameLen = bOk ? DwordFromBytes(header + 12) : 0;
  bOk = bOk && nNameLen <= kMaxValueName;
  if (bOk) {
    pName->resize(nNameLen);
    bOk = nNameLen == 0 ||
          pread(fd, pName->data(), nNameLen, kHeaderSize) == static_cast<ssize_t>(nNameLen);
  }
  close(fd);
  return bOk;
}

WinError WriteValueFile(const std::string& strDir, const char* pszName, uint32_t dwType,
                        const void* pData, uint32_t nSize, bool bSecret,
                        Flush flush = Flush::Wait) {
  size_t nName = strlen(pszName);
  std::string strFile = EncodeName(pszName, nName, DbcsNames());
  strFile.insert(strFile.begin(), '@');
  // As on Windows, a value written under another spelling of its name keeps the first one.
  std::string strFirstSpelling;
  if (StoredName(strDir + "/" + strFile, &strFirstSpelling) && strFirstSpelling.size() == nName) {
    pszName = strFirstSpelling.c_str();
  }
  std::string content(kMagic, 4);
  content.push_back(static_cast<char>(kVersion));
  content.push_back(static_cast<char>(bSecret ? kFlagSecret : 0));
  content.append(2, '\0');
  PutU32(&content, dwType);
  PutU32(&content, static_cast<uint32_t>(nName));
  content.append(pszName, nName);
  if (nSize > 0) content.append(static_cast<const char*>(pData), nSize);
  RemoveOrphanedTemps(strDir);
  WinError dwErr =
      AtomicWrite(strDir, strFile, content.data(), content.size(), bSecret ? 0600 : 0644, flush);
  if (bSecret) Wipe(&content);
  return dwErr;
}

std::string ValuePath(const std::string& strDir, const char* pszName, bool bDbcs) {
  return strDir + "/@" + EncodeName(pszName, strlen(pszName), bDbcs);
}

// Writes the data of a value that is there already with the same type, name and data size over
// its old data, in one write into its file: for a value written often (a counter), whose
// replacement by a rename would wait for the disk on a file system that flushes a file renamed
// over another (ext4). A few bytes inside one block of the file: a crash leaves the old or the
// new ones. A reader of another process at that very moment could meet a mixture of the two, as
// no lock is shared with readers; the module reads its counter under the rotation lock, which
// the writer holds. false when the value is not there as such (missing, of another type or
// size, a secret) or the write fails: then the caller writes it whole.
bool OverwriteInPlace(const std::string& strDir, const char* pszName, uint32_t dwType,
                      const void* pData, uint32_t nSize) {
  const size_t nName = strlen(pszName);
  const size_t nHeader = kHeaderSize + nName;
  const std::string strPath = ValuePath(strDir, pszName, DbcsNames());
  const int fd = open(strPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than a value of this size holds: a longer file reads that byte.
  std::string stored(nHeader + nSize + 1, '\0');
  const ssize_t nRead = pread(fd, stored.data(), stored.size(), 0);
  const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
  bool bOk = nRead == static_cast<ssize_t>(nHeader + nSize) && memcmp(p, kMagic, 4) == 0 &&
             p[4] == kVersion && p[5] == 0 && DwordFromBytes(p + 8) == dwType &&
             DwordFromBytes(p + 12) == nName;
  bOk = bOk && (nSize == 0 || pwrite(fd, pData, nSize, static_cast<off_t>(nHeader)) ==
                                  static_cast<ssize_t>(nSize));
  close(fd);
  return bOk;
}

WinError SetValue(RegKey key, const char* pszName, uint32_t dwType, const void* pData,
                  uint32_t nSize, Flush flush) {
  if (!pData && nSize > 0) return kErrInvalidParameter;
  std::string strDir;
  if (!KeyDir(key, &strDir)) return kErrInvalidHandle;
  try {
    if (!pszName) pszName = "";
    if (flush == Flush::Lazily && OverwriteInPlace(strDir, pszName, dwType, pData, nSize)) {
      return kErrSuccess;
    }
    return WriteValueFile(strDir, pszName, dwType, pData, nSize, false, flush);
  } catch (...) {
    return kErrNotEnoughMemory;
  }
}

WinError MissingKeyOr(const std::string& strDir, WinError dwErr) {
  if (dwErr == kErrFileNotFound && !IsDirectory(strDir)) return kErrKeyDeleted;
  return dwErr;
}

bool MakeDir(const std::string& strPath, bool* pCreated) {
  if (mkdir(strPath.c_str(), 0755) == 0) {
    // Readable by every process of the machine, whatever the creator's umask.
    chmod(strPath.c_str(), 0755);
    if (pCreated) *pCreated = true;
    return true;
  }
  if (pCreated) *pCreated = false;
  return errno == EEXIST && IsDirectory(strPath);
}

// Removes a directory tree that nobody else can reach any more.
void RemoveTree(const std::string& strDir) {
  if (DIR* pDir = opendir(strDir.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* pEnt = readdir(pDir)) {
      if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
        names.emplace_back(pEnt->d_name);
    }
    closedir(pDir);
    for (const std::string& strName : names) {
      std::string strPath = strDir + "/" + strName;
      struct stat st {};
      if (lstat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(strPath);
      } else {
        unlink(strPath.c_str());
      }
    }
  }
  rmdir(strDir.c_str());
}

// The module opens keys for full access, as KEY_ALL_ACCESS does on Windows, which refuses a
// process that may not write the key: here, one that may not add and replace the files of the
// key's directory (its own rights, not those of its real user).
WinError FullAccessTo(const std::string& strDir) {
  if (faccessat(AT_FDCWD, strDir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return kErrSuccess;
  return errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : kErrAccessDenied;
}

// The writer's process id in a temporary name ".tmp-<pid>-<tid>-<n>"; false for any other name.
bool TempWriter(const char* pszName, pid_t* pPid) {
  if (strncmp(pszName, ".tmp-", 5) != 0) return false;
  char* pEnd = nullptr;
  const long nPid = strtol(pszName + 5, &pEnd, 10);
  if (pEnd == pszName + 5 || *pEnd != '-' || nPid <= 0) return false;
  *pPid = static_cast<pid_t>(nPid);
  return true;
}

// Removes the temporary files (and the trees of deleted keys) that writers killed before their
// rename left in the key's directory. One is left alone while its process runs, and while a
// writer holds its lock (a writer whose process this one cannot see, in another pid namespace).
void RemoveOrphanedTemps(const std::string& strDir) {
  DIR* pDir = opendir(strDir.c_str());
  if (!pDir) return;
  std::vector<std::string> orphans;
  while (struct dirent* pEnt = readdir(pDir)) {
    pid_t pid = 0;
    if (!TempWriter(pEnt->d_name, &pid) || pid == getpid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    orphans.emplace_back(pEnt->d_name);
  }
  closedir(pDir);
  for (const std::string& strName : orphans) {
    const std::string strPath = strDir + "/" + strName;
    int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (S_ISDIR(st.st_mode)) {
        RemoveTree(strPath);
      } else {
        unlink(strPath.c_str());
      }
    }
    close(fd);
  }
}

WinError OpenSubKeyDir(const char* pszSubKey, std::string* pDir) {
  *pDir = HklmDir();
  for (const auto& part : SplitKeyPath(pszSubKey, DbcsNames())) *pDir += "/" + part.first;
  return IsDirectory(*pDir) ? kErrSuccess : kErrFileNotFound;
}

// The names in a key's directory that keep accepts, in the order the directory gives them.
template <typename Keep>
WinError ListKeyDir(const std::string& strDir, Keep keep, std::vector<std::string>* pNames) {
  DIR* pDir = opendir(strDir.c_str());
  if (!pDir) return errno == ENOENT ? kErrKeyDeleted : WinErrorFromErrno(errno);
  while (struct dirent* pEnt = readdir(pDir)) {
    if (keep(pEnt->d_name)) pNames->emplace_back(pEnt->d_name);
  }
  closedir(pDir);
  return kErrSuccess;
}

}  // namespace

std::string RegistryRoot() {
  const char* pszRoot = getenv(kRegistryRootVariable);
  std::string strRoot = pszRoot && *pszRoot ? pszRoot : kDefaultRegistryRoot;
  while (strRoot.size() > 1 && strRoot.back() == '/') strRoot.pop_back();
  return strRoot;
}

uint32_t ReadCodePageSetting() {
  // Names of this key are plain ASCII: folding them needs no code page, which is still unknown.
  std::string strDir = HklmDir();
  for (const auto& part : SplitKeyPath(kCodePageKey, false)) strDir += "/" + part.first;
  StoredValue value;
  if (ReadValueFile(ValuePath(strDir, kCodePageValue, false), &value) != kErrSuccess) return 0;
  uint32_t dwCodePage = 0;
  for (char c : value.data) {
    if (c == '\0') break;
    if (c < '0' || c > '9' || dwCodePage > 100000) return 0;
    dwCodePage = dwCodePage * 10 + static_cast<uint32_t>(c - '0');
  }
  return dwCodePage;
}

Status PosixPlatform::RegOpenKey(RegKey root, const char* pszSubKey, RegKey* pKey) {
  *pKey = 0;
  std::string strDir;
  if (!KeyDir(root, &strDir)) return Status(kErrInvalidHandle);
  try {
    for (const auto& part : SplitKeyPath(pszSubKey, DbcsNames())) strDir += "/" + part.first;
    if (!IsDirectory(strDir)) return Status(kErrFileNotFound);
    const WinError dwErr = FullAccessTo(strDir);
    if (dwErr != kErrSuccess) return Status(dwErr);
    *pKey = NewHandle(std::move(strDir));
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  return Status();
}

Status PosixPlatform::RegCreateKey(RegKey root, const char* pszSubKey, RegKey* pKey) {
  *pKey = 0;
  std::string strDir;
  if (!KeyDir(root, &strDir)) return Status(kErrInvalidHandle);
  try {
    if (root == kHKeyLocalMachine) {
      // The root and HKEY_LOCAL_MACHINE come into being with the first key.
      std::string strRoot = RegistryRoot();
      for (size_t nPos = 1; nPos <= strRoot.size(); ++nPos) {
        if (nPos == strRoot.size() || strRoot[nPos] == '/') {
          if (!MakeDir(strRoot.substr(0, nPos), nullptr)) return StatusFromErrno(errno);
        }
      }
      if (!MakeDir(strDir, nullptr)) return StatusFromErrno(errno);
    } else if (!IsDirectory(strDir)) {
      return Status(kErrKeyDeleted);
    }
    for (const auto& part : SplitKeyPath(pszSubKey, DbcsNames())) {
      strDir += "/" + part.first;
      bool bCreated = false;
      if (!MakeDir(strDir, &bCreated)) {
        return Status(errno == ENOENT ? kErrKeyDeleted : WinErrorFromErrno(errno));
      }
      // Only the process that made the key records its spelling.
      if (bCreated) AtomicWrite(strDir, ".name", part.second.data(), part.second.size(), 0644);
    }
    // A key that existed already is opened for full access like any other.
    const WinError dwErr = FullAccessTo(strDir);
    if (dwErr != kErrSuccess) return Status(dwErr);
    *pKey = NewHandle(std::move(strDir));
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  return Status();
}

void PosixPlatform::RegCloseKey(RegKey key) {
  if (key == kHKeyLocalMachine || key == 0) return;
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.mutex);
  if (table.handles.erase(key) != 0) delete reinterpret_cast<KeyObject*>(key);
  // The table is never destroyed (a static destructor may still close a key), so the set gives
  // its bucket array back once no key is open; otherwise each load and unload of the library
  // would leave one behind.
  if (table.handles.empty()) std::unordered_set<uintptr_t>().swap(table.handles);
}

Status PosixPlatform::RegQueryValue(RegKey key, const char* pszName, uint32_t* pType, void* pData,
                                    uint32_t* pSize) {
  if (pData && !pSize) return Status(kErrInvalidParameter);
  std::string strDir;
  if (!KeyDir(key, &strDir)) return Status(kErrInvalidHandle);
  StoredValue value;
  try {
    WinError dwErr = ReadValueFile(ValuePath(strDir, pszName ? pszName : "", DbcsNames()), &value);
    if (dwErr != kErrSuccess) return Status(MissingKeyOr(strDir, dwErr));
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  if (pType) *pType = value.dwType;
  uint32_t nStored = static_cast<uint32_t>(value.data.size());
  if (!pSize) return Status();
  if (pData && *pSize < nStored) {
    *pSize = nStored;
    return Status(kErrMoreData);
  }
  if (pData && nStored > 0) memcpy(pData, value.data.data(), nStored);
  *pSize = nStored;
  return Status();
}

Status PosixPlatform::RegSetValue(RegKey key, const char* pszName, uint32_t dwType,
                                  const void* pData, uint32_t nSize) {
  return Status(SetValue(key, pszName, dwType, pData, nSize, Flush::Wait));
}

Status PosixPlatform::RegSetValueLazily(RegKey key, const char* pszName, uint32_t dwType,
                                        const void* pData, uint32_t nSize) {
  return Status(SetValue(key, pszName, dwType, pData, nSize, Flush::Lazily));
}

Status PosixPlatform::RegDeleteValue(RegKey key, const char* pszName) {
  std::string strDir;
  if (!KeyDir(key, &strDir)) return Status(kErrInvalidHandle);
  try {
    if (unlink(ValuePath(strDir, pszName ? pszName : "", DbcsNames()).c_str()) != 0)
      return Status(MissingKeyOr(strDir, WinErrorFromErrno(errno == ENOTDIR ? ENOENT : errno)));
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  return Status();
}

Status PosixPlatform::RegDeleteTree(RegKey root, const char* pszSubKey) {
  std::string strDir;
  if (!KeyDir(root, &strDir)) return Status(kErrInvalidHandle);
  try {
    std::string strParent = strDir;
    for (const auto& part : SplitKeyPath(pszSubKey, DbcsNames())) {
      strParent = strDir;
      strDir += "/" + part.first;
    }
    if (!IsDirectory(strDir)) return Status(kErrFileNotFound);
    if (strDir == strParent) {
      // No subkey: empty the key itself, as RegDeleteTree(hKey, NULL) does.
      DIR* pDir = opendir(strDir.c_str());
      if (!pDir) return StatusFromErrno(errno);
      std::vector<std::string> names;
      while (struct dirent* pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] != '.') names.emplace_back(pEnt->d_name);
      }
      closedir(pDir);
      for (const std::string& strName : names) {
        std::string strPath = strDir + "/" + strName;
        if (strName[0] == '@') {
          unlink(strPath.c_str());
        } else {
          std::string strGone = TempName(strDir);
          if (rename(strPath.c_str(), strGone.c_str()) == 0) RemoveTree(strGone);
        }
      }
      return Status();
    }
    // Take the key away in one step, then clear it where nobody can reach it.
    std::string strGone = TempName(strParent);
    if (rename(strDir.c_str(), strGone.c_str()) != 0)
      return StatusFromErrno(errno == ENOTDIR ? ENOENT : errno);
    RemoveTree(strGone);
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  return Status();
}

Status PosixPlatform::RegEnumValues(RegKey key, std::vector<RegValue>* pValues) {
  pValues->clear();
  std::string strDir;
  if (!KeyDir(key, &strDir)) return Status(kErrInvalidHandle);
  try {
    std::vector<std::string> files;
    const WinError dwListed =
        ListKeyDir(strDir, [](const char* pszName) { return pszName[0] == '@'; }, &files);
    if (dwListed != kErrSuccess) return Status(dwListed);
    for (const std::string& strFile : files) {
      StoredValue value;
      WinError dwErr = ReadValueFile(strDir + "/" + strFile, &value);
      if (dwErr == kErrFileNotFound) continue;  // deleted while we looked
      if (dwErr == kErrAccessDenied) {
        // Another user's secret: listed by its file name, without any of its bytes.
        pValues->push_back(RegValue{strFile.substr(1), kRegBinary, std::string()});
        continue;
      }
      if (dwErr != kErrSuccess) continue;
      pValues->push_back(RegValue{value.strName, value.dwType, std::move(value.data)});
    }
    std::sort(pValues->begin(), pValues->end(), [](const RegValue& a, const RegValue& b) {
      return FoldName(a.strName.data(), a.strName.size(), false) <
             FoldName(b.strName.data(), b.strName.size(), false);
    });
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  return Status();
}

Status PosixPlatform::RegEnumSubKeys(RegKey key, std::vector<std::string>* pNames) {
  pNames->clear();
  std::string strDir;
  if (!KeyDir(key, &strDir)) return Status(kErrInvalidHandle);
  try {
    std::vector<std::string> dirs;
    // Values begin with '@', the key's own files and temporary files with '.'.
    const WinError dwListed = ListKeyDir(
        strDir, [](const char* pszName) { return pszName[0] != '.' && pszName[0] != '@'; }, &dirs);
    if (dwListed != kErrSuccess) return Status(dwListed);
    std::vector<std::pair<std::string, std::string>> keys;  // folded name, spelling
    for (const std::string& strSub : dirs) {
      const std::string strPath = strDir + "/" + strSub;
      if (!IsDirectory(strPath)) continue;
      std::string strName = strSub;
      if (FILE* f = fopen((strPath + "/.name").c_str(), "rb")) {
        char szName[512];
        const size_t n = fread(szName, 1, sizeof(szName), f);
        fclose(f);
        if (n > 0) strName.assign(szName, n);
      }
      keys.emplace_back(strSub, strName);
    }
    std::sort(keys.begin(), keys.end());
    for (auto& entry : keys) pNames->push_back(std::move(entry.second));
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  return Status();
}

Status PosixPlatform::LoadSecret(const char* pszSubKey, const char* pszName, std::string* pSecret) {
  pSecret->clear();
  try {
    std::string strDir;
    if (OpenSubKeyDir(pszSubKey, &strDir) != kErrSuccess) return Status(kErrFileNotFound);
    StoredValue value;
    WinError dwErr = ReadValueFile(ValuePath(strDir, pszName ? pszName : "", DbcsNames()), &value);
    if (dwErr != kErrSuccess) return Status(dwErr);
    // Only a value stored as a secret is one: anything else was never protected.
    if (!value.bSecret || value.dwType != kRegBinary) return Status(kErrInvalidData);
    *pSecret = std::move(value.data);
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
  return Status();
}

Status PosixPlatform::StoreSecret(const char* pszSubKey, const char* pszName,
                                  const std::string& strSecret) {
  try {
    std::string strDir;
    if (OpenSubKeyDir(pszSubKey, &strDir) != kErrSuccess) return Status(kErrFileNotFound);
    return Status(WriteValueFile(strDir, pszName ? pszName : "", kRegBinary, strSecret.data(),
                                 static_cast<uint32_t>(strSecret.size()), true));
  } catch (...) {
    return Status(kErrNotEnoughMemory);
  }
}

}  // namespace velm::posix
