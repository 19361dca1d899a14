// The failed-file list file.txt, reader and writer together (CFailedFileList): the append of the
// send-file threads, the take-over of the processing-file thread, and the walk of the file
// through a window of fixed size.
#include "upload/failed_list.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/ansi_text.h"
#include "base/decimal.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/trace.h"
#include "platform/platform.h"
#include "store/record_format.h"
#include "store/record_writer.h"

namespace velm {

CFailedFileList g_FailedList;

namespace {

static_assert(std::endian::native == std::endian::little,
              "the failed-file list is written as the code units lie in memory");

constexpr char16_t TAB = FAILED_LINE_FIELD_SEPARATOR;
constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';
constexpr size_t LINE_BUFFER_UNITS = 260;
constexpr size_t FIRST_LINE_COPY_MAX = 254;
constexpr size_t LINE_COPY_MAX = 256;
constexpr size_t NUMBER_BUFFER_UNITS = 32;
constexpr size_t NUMBER_COPY_MAX = 30;
constexpr size_t PATH_COPY_MAX = 256;

size_t FindUnit(const char16_t* p, char16_t c) {
  size_t i = 0;
  while (p[i] != 0 && p[i] != c) ++i;
  return p[i] == c ? i : SIZE_MAX;
}

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The decimal number at the start of the text, as the C library reads it: leading white space
// and a sign allowed, 0 without digits; values beyond 32 bits are held at the limit.
int32_t ReadNumber(const char16_t* p) {
  while (IsSpace(*p)) ++p;
  return LeadingDecimal(p);
}

// Copies at most nMax units of p[0, nLen) into a zeroed buffer; returns the number copied.
size_t CopyUnits(char16_t* pDst, size_t nDstUnits, const char16_t* pSrc, size_t nLen, size_t nMax) {
  memset(pDst, 0, nDstUnits * sizeof(char16_t));
  const size_t n = nLen < nMax ? nLen : nMax;
  memcpy(pDst, pSrc, n * sizeof(char16_t));
  return n;
}

// The UTF-16LE code units of an open file, seen through a window of a fixed number of units,
// so that walking a file takes the same memory whatever its size. Positions count units from
// the start of the file; a byte left over at an odd size is no unit. The window moves forward
// as the walk does, and back only to the start of a line longer than itself. Before each read
// it looks at the stop event: a stop, like a failed read, fails the call that needed the read.
class UnitWindow {
 public:
  enum class Scan { Found, NotFound, Failed };

  UnitWindow(File& file, size_t nUnits, size_t nWindowUnits, const CEvent& stopEvent)
      : m_file(file),
        m_nUnits(nUnits),
        m_units(std::min(nWindowUnits, nUnits)),
        m_stopEvent(stopEvent) {}

  // The first LF at or after nFrom, when no NUL comes before it and the file does not end
  // first. nFrom never goes back from one call to the next, so the pieces of one long line,
  // which ask for the same LF again, get the one already found.
  Scan FindLf(size_t nFrom, size_t* pLf) {
    if (m_bLfKnown && nFrom <= m_nLf) {
      *pLf = m_nLf;
      return Scan::Found;
    }
    if (nFrom < m_nBegin || nFrom > m_nEnd) m_nBegin = m_nEnd = nFrom;
    for (size_t i = nFrom;;) {
      for (; i < m_nEnd; ++i) {
        const char16_t c = m_units[i - m_nBegin];
        if (c == LF) {
          m_bLfKnown = true;
          m_nLf = *pLf = i;
          return Scan::Found;
        }
        if (c == 0) return Scan::NotFound;
      }
      if (m_nEnd >= m_nUnits) return Scan::NotFound;
      // The line is kept from its start while it fits, for the copies of it that follow; the
      // rest of a longer one is only looked through, and its start read again when copied.
      const bool bFits = nFrom >= m_nBegin && m_nEnd - nFrom < m_units.size();
      if (!Refill(bFits ? nFrom : m_nEnd)) return Scan::Failed;
    }
  }

  // The units [nFrom, nFrom + n), all in the file, n at most the window's size; null when
  // they could not be read.
  const char16_t* At(size_t nFrom, size_t n) {
    if (n == 0) return m_units.data();
    if (nFrom < m_nBegin || nFrom + n > m_nEnd) {
      if (nFrom < m_nBegin || nFrom > m_nEnd) m_nBegin = m_nEnd = nFrom;
      if (!Refill(nFrom)) return nullptr;
    }
    return &m_units[nFrom - m_nBegin];
  }

 private:
  // Drops the units before nKeep (within the window) and fills the rest of the window with
  // the units that follow.
  bool Refill(size_t nKeep) {
    if (m_stopEvent.IsSet()) return false;
    const size_t nKept = m_nEnd - nKeep;
    memmove(m_units.data(), m_units.data() + (nKeep - m_nBegin), nKept * sizeof(char16_t));
    m_nBegin = nKeep;
    const size_t nWant = std::min(m_units.size() - nKept, m_nUnits - m_nEnd);
    if (m_nFilePos != m_nEnd) {
      if (m_file.Seek(2 * static_cast<uint64_t>(m_nEnd)).Failed()) return false;
      m_nFilePos = m_nEnd;
    }
    unsigned char* pBytes = reinterpret_cast<unsigned char*>(m_units.data() + nKept);
    for (size_t nDone = 0; nDone < 2 * nWant;) {
      const Result<size_t> read = m_file.Read(pBytes + nDone, 2 * nWant - nDone);
      if (read.Failed() || read.Value() == 0) return false;
      nDone += read.Value();
    }
    m_nFilePos = m_nEnd + nWant;
    for (size_t i = 0; i < nWant; ++i) {
      const unsigned char* p = pBytes + 2 * i;
      m_units[nKept + i] = static_cast<char16_t>(p[0] | p[1] << 8);
    }
    m_nEnd += nWant;
    return true;
  }

  File& m_file;
  const size_t m_nUnits;
  std::vector<char16_t> m_units;  // the units [m_nBegin, m_nEnd) of the file
  size_t m_nBegin = 0;
  size_t m_nEnd = 0;
  size_t m_nFilePos = 0;  // where the file's next read starts, in units
  bool m_bLfKnown = false;
  size_t m_nLf = 0;
  const CEvent& m_stopEvent;
};

// The path of a line "<nUid>\t<nType>\t<path>\r..." of the list: the text after its second tab up
// to the CR; empty when the line has no such part.
std::u16string_view LinePath(std::u16string_view line) {
  const size_t nTab1 = line.find(TAB);
  const size_t nTab2 = nTab1 == line.npos ? line.npos : line.find(TAB, nTab1 + 1);
  const size_t nCr = nTab2 == line.npos ? line.npos : line.find(CR, nTab2 + 1);
  if (nCr == line.npos) return {};
  return line.substr(nTab2 + 1, nCr - nTab2 - 1);
}

// A line longer than this names no path the module writes; only its start is kept.
constexpr size_t LISTED_LINE_MAX = 4096;
constexpr size_t LISTED_READ_BYTES = 64 * 1024;

}  // namespace

CFailedFileList::CHold::CHold(CFailedFileList& list) : m_list(list), m_lock(g_FailedListLock) {}

bool CFailedFileList::CHold::AddFailedFile(const char* pszPath) {
  return m_list.WriteFailedLine(pszPath);
}

bool CFailedFileList::AddFailedFile(const char* pszPath) {
  if (!pszPath) return false;
  CHold hold(*this);
  return hold.AddFailedFile(pszPath);
}

void CFailedFileList::ForgetListedPaths() {
  CSingleLock lock(g_FailedListLock);
  ForgetListedPathsHeld();
}

void CFailedFileList::ForgetListedPathsHeld() {
  m_listed.bKnown = false;
  m_listed.paths.clear();
}

std::unique_ptr<File> CFailedFileList::OpenToRead() {
  return Sys()
      .OpenFile(g_FailedListFile, FileAccess::Read, FileShare::None, FileDisposition::OpenExisting)
      .Take();
}

// Reads the paths the file names into m_listed; false when it cannot be read whole.
bool CFailedFileList::ReadListedPaths() {
  m_listed.bKnown = false;
  m_listed.paths.clear();
  std::unique_ptr<File> pFile = OpenToRead();
  if (!pFile) return false;
  const Result<uint64_t> size = pFile->Size();
  if (size.Failed()) return false;
  const uint64_t nSize = size.Value();
  std::vector<unsigned char> bytes(LISTED_READ_BYTES);
  std::u16string line;
  uint64_t nUnit = 0;
  int nOddByte = -1;
  for (uint64_t nDone = 0; nDone < nSize;) {
    const Result<size_t> read = pFile->Read(bytes.data(), bytes.size());
    if (read.Failed() || read.Value() == 0) return false;
    const size_t nRead = read.Value();
    nDone += nRead;
    for (size_t i = 0; i < nRead; ++i) {
      if (nOddByte < 0) {
        nOddByte = bytes[i];
        continue;
      }
      const char16_t c = static_cast<char16_t>(nOddByte | bytes[i] << 8);
      nOddByte = -1;
      // The first unit of the file is its byte-order mark.
      if (nUnit++ == 0) continue;
      if (c == LF) {
        const std::u16string_view path = LinePath(line);
        if (!path.empty()) m_listed.paths.emplace(path);
        line.clear();
      } else if (line.size() < LISTED_LINE_MAX) {
        line.push_back(c);
      }
    }
  }
  m_listed.nSize = nSize;
  m_listed.bKnown = true;
  return true;
}

// Whether the failed-file list names the path already. A path is left out only where the file
// itself, read now, names it: what this process knew may be out of date (another process may
// have rewritten the file to the same size), and a line too many costs less than a file that no
// list names.
bool CFailedFileList::Listed(std::u16string_view path) {
  uint64_t nSize = 0;
  bool bDirectory = false;
  if (Sys().GetFileStatus(g_FailedListFile, &nSize, &bDirectory).Failed()) {
    // No list: it names nothing, and the next line starts a new one.
    m_listed.paths.clear();
    m_listed.nSize = 0;
    m_listed.bKnown = true;
    return false;
  }
  bool bRead = false;
  if (!m_listed.bKnown || m_listed.nSize != nSize) {
    if (!ReadListedPaths()) return false;
    bRead = true;
  }
  const std::u16string strPath(path);
  if (m_listed.paths.count(strPath) == 0) return false;
  return bRead || (ReadListedPaths() && m_listed.paths.count(strPath) != 0);
}

bool CFailedFileList::WriteFailedLine(const char* pszPath) {
  try {
    memset(m_FailedLine, 0, sizeof m_FailedLine);
    memset(m_FailedLineW, 0, sizeof m_FailedLineW);
    snprintf(m_FailedLine, sizeof m_FailedLine, "%d\t%d\t%s\r\n", 0, 0, pszPath);
    const uint32_t nLen = static_cast<uint32_t>(strlen(m_FailedLine));
    if (!AnsiToUtf16(m_FailedLine, m_FailedLineW, nLen)) return false;
    size_t nUnits = 0;
    while (nUnits < FAILED_LINE_SIZE && m_FailedLineW[nUnits] != 0) ++nUnits;
    const std::u16string_view path = LinePath(std::u16string_view(m_FailedLineW, nUnits));
    // A file is named once: it is offered once a pass however often its attempts failed.
    if (Listed(path)) {
      WriteDebug(1, "Already in the failed-file list: %s", pszPath);
      return true;
    }

    std::unique_ptr<File> pFile = Sys()
                                      .OpenFile(g_FailedListFile, FileAccess::Write,
                                                FileShare::None, FileDisposition::OpenExisting)
                                      .Take();
    if (!pFile) {
      Result<std::unique_ptr<File>> created = Sys().OpenFile(
          g_FailedListFile, FileAccess::Write, FileShare::None, FileDisposition::OpenAlways);
      if (created.Failed()) {
        if (created.Error() == kErrStoppedOnSymlink)
          WriteDebug(1, "Not a regular file, left alone: %s", g_FailedListFile);
        return false;
      }
      pFile = created.Take();
      if (pFile->SeekToEnd().Failed() ||
          pFile->Write(BYTE_ORDER_MARK, sizeof BYTE_ORDER_MARK).Failed()) {
        m_listed.bKnown = false;
        return false;
      }
    }
    if (pFile->SeekToEnd().Failed()) return false;

    WriteDebug(1, "Log File....");
    WriteDebug(1, "%s", m_FailedLine);
    const bool bWritten = pFile->Write(m_FailedLineW, nUnits * sizeof(char16_t)).Ok();
    const Result<uint64_t> size = pFile->Size();
    const bool bSize = size.Ok();
    const uint64_t nSize = size.Value();
    const bool bClosed = pFile->Close().Ok();
    // What this process knows of the file holds only where it wrote the whole line to a file of
    // the size it knew.
    if (bWritten && bSize && m_listed.bKnown &&
        nSize == m_listed.nSize + (m_listed.nSize == 0 ? sizeof BYTE_ORDER_MARK : 0) +
                     nUnits * sizeof(char16_t)) {
      m_listed.paths.emplace(path);
      m_listed.nSize = nSize;
    } else {
      m_listed.bKnown = false;
    }
    return bWritten && bClosed;
  } catch (...) {
    m_listed.bKnown = false;
    return false;
  }
}

bool CFailedFileList::FailedListExists() {
  // Taken so that the test's open never meets an AddFailedFile of this process, whose unshared
  // open would fail and lose its line.
  CSingleLock lock(g_FailedListLock);
  return Sys()
      .OpenFile(g_FailedListFile, FileAccess::Read, FileShare::Read, FileDisposition::OpenExisting)
      .Ok();
}

bool CFailedFileList::GetFailedFileList(CLogList& list, const CEvent& stopEvent,
                                        size_t nWindowBytes) {
  CSingleLock lock(g_FailedListLock);
  bool bResult = false;
  try {
    std::unique_ptr<File> pFile = OpenToRead();
    if (!pFile) return false;

    // Without its size the file is left as it is for the next pass, and so is one whose
    // positions the walk cannot count.
    const Result<uint64_t> size = pFile->Size();
    const uint64_t nSize64 = size.Value();
    if (size.Failed() || nSize64 > SIZE_MAX / 2) return false;
    const size_t nSize = static_cast<size_t>(nSize64);
    // Read a window at a time, so that the walk takes the same memory however long the file
    // is, and a stop is seen before every read and every line. A walk that stops, or whose
    // read fails, leaves the file as it is: no line of it is lost.
    const size_t nUnits = nSize / 2;
    UnitWindow window(*pFile, nUnits, std::max(nWindowBytes / 2, LINE_COPY_MAX), stopEvent);

    CLogList found;
    size_t nCursor = 0;
    size_t nConsumed = 0;
    bool bFirst = true;
    while (nConsumed < nSize) {
      if (stopEvent.IsSet()) return false;
      size_t nLf = 0;
      const UnitWindow::Scan scan = window.FindLf(nCursor, &nLf);
      if (scan == UnitWindow::Scan::Failed) return false;
      if (scan == UnitWindow::Scan::NotFound) {
        WriteDebug(0, AnsiText(u8"GetFailedFileList失败 %s %d"), __FILE__, __LINE__);
        break;
      }
      const size_t n = nLf - nCursor + 1;
      char16_t line[LINE_BUFFER_UNITS];
      size_t nAdvance = 0;
      if (bFirst) {
        // The first unit of the file is its byte-order mark.
        const size_t nTake = std::min(n - 1, FIRST_LINE_COPY_MAX);
        const char16_t* pUnits = window.At(nCursor + 1, nTake);
        if (!pUnits) return false;
        nAdvance = CopyUnits(line, LINE_BUFFER_UNITS, pUnits, nTake, FIRST_LINE_COPY_MAX) + 1;
        bFirst = false;
      } else {
        const size_t nTake = std::min(n, LINE_COPY_MAX);
        const char16_t* pUnits = window.At(nCursor, nTake);
        if (!pUnits) return false;
        nAdvance = CopyUnits(line, LINE_BUFFER_UNITS, pUnits, nTake, LINE_COPY_MAX);
      }
      nCursor += nAdvance;
      nConsumed += 2 * nAdvance;
      __LOG__STRUCT__ entry;
      if (SetLogStruct(line, entry)) found.AddTail(entry);
    }
    pFile.reset();

    if (stopEvent.IsSet()) return false;
    // A read-only list is deleted too; the deletion says whether the entries are taken over.
    static_cast<void>(Sys().SetFileAttributesNormal(g_FailedListFile));
    if (Sys().DeleteFile(g_FailedListFile).Ok()) {
      ForgetListedPathsHeld();
      // Moved, not copied: the entries are held once, and none can be lost to a failed copy
      // once the file is gone.
      list.AppendMoved(found);
      bResult = true;
    }
  } catch (...) {
  }
  return bResult;
}

bool CFailedFileList::SetLogStruct(const char16_t* pszLine, __LOG__STRUCT__& entry) {
  // The failure trace names the line of the test that failed.
  const auto refuse = [](int nLine) {
    WriteDebug(0, AnsiText(u8"SetLogStruct失败 %s %d"), __FILE__, nLine);
    return false;
  };
  try {
    const size_t nTab1 = FindUnit(pszLine, TAB);
    if (nTab1 == SIZE_MAX) return refuse(__LINE__);
    char16_t szUid[NUMBER_BUFFER_UNITS];
    const size_t nUidLen = CopyUnits(szUid, NUMBER_BUFFER_UNITS, pszLine, nTab1, NUMBER_COPY_MAX);

    // Each field begins one unit after the text copied of the one before, which is right after
    // its tab unless the field was cut.
    const char16_t* pType = pszLine + nUidLen + 1;
    const size_t nTab2 = FindUnit(pType, TAB);
    if (nTab2 == SIZE_MAX) return refuse(__LINE__);
    char16_t szType[NUMBER_BUFFER_UNITS];
    const size_t nTypeLen = CopyUnits(szType, NUMBER_BUFFER_UNITS, pType, nTab2, NUMBER_COPY_MAX);

    const char16_t* pPath = pType + nTypeLen + 1;
    const size_t nCr = FindUnit(pPath, CR);
    if (nCr == SIZE_MAX) return refuse(__LINE__);
    char16_t szPath[LINE_BUFFER_UNITS];
    CopyUnits(szPath, LINE_BUFFER_UNITS, pPath, nCr, PATH_COPY_MAX);

    // Up to 3 bytes per unit in the widest code page (UTF-8).
    char szAnsi[LINE_BUFFER_UNITS * 3 + 1] = {};
    if (szPath[0] != 0 &&
        Sys().WideToAnsi(szPath, -1, szAnsi, static_cast<int>(sizeof szAnsi)).Failed()) {
      return false;
    }
    entry.nUid = ReadNumber(szUid);
    entry.nType = ReadNumber(szType);
    entry.strFile = szAnsi;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velm
