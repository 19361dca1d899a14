// The audit record writer: format, URL-decode, convert and append one record to the audit log
// file, with the size check of every 100th record before the write.
#include "store/record_writer.h"

#include <cstring>
#include <memory>

#include "base/locks.h"
#include "base/module_state.h"
#include "base/trace.h"
#include "platform/platform.h"
#include "store/bounded_retry.h"
#include "store/record_format.h"
#include "store/rotation.h"

namespace velm {

char g_LogBuffer[LOG_BUFFER_SIZE];
char16_t g_LogBufferW[LOG_BUFFER_SIZE];

namespace {

constexpr size_t CATEGORY_FIELD_SIZE = 32;
constexpr size_t CATEGORY_MAX = 30;
// Lines shorter than this many bytes are converted before the record takes g_LogWriteLock.
constexpr size_t SHORT_LINE_UNITS = 512;

// The record's line in g_LogBuffer and in g_LogBufferW. Both buffers stay zero beyond the current
// line without all 30 KB cleared on every record: only what the previous record used is cleared
// again. Used under g_LogWriteLock.
class CRecordBuffers {
 public:
  // Zeroes what the previous line used of g_LogBuffer.
  void ClearLine() { memset(g_LogBuffer, 0, m_nLineUsed); }
  // Puts the line (nLen bytes) into g_LogBuffer after ClearLine, whose zeroes end it.
  void SetLine(const char* pszLine, size_t nLen) {
    memcpy(g_LogBuffer, pszLine, nLen);
    m_nLineUsed = nLen + 1;
  }
  // Zeroes what the previous line used of g_LogBufferW and converts the line of g_LogBuffer
  // (nLen bytes) into it; returns its code units, 0 when the conversion refused.
  size_t ConvertLine(size_t nLen) {
    memset(g_LogBufferW, 0, m_nLineWUsed * sizeof(char16_t));
    m_nLineWUsed = LOG_BUFFER_SIZE;
    if (!AnsiToUtf16(g_LogBuffer, g_LogBufferW, static_cast<uint32_t>(nLen))) return 0;
    size_t nUnits = 0;
    while (nUnits < LOG_BUFFER_SIZE && g_LogBufferW[nUnits] != 0) ++nUnits;
    m_nLineWUsed = nUnits + 1 < LOG_BUFFER_SIZE ? nUnits + 1 : LOG_BUFFER_SIZE;
    return nUnits;
  }
  // Zeroes what the previous line used of g_LogBufferW and puts into it the nUnits code units
  // at pUnits (fewer than LOG_BUFFER_SIZE), as ConvertLine would have left them; returns nUnits.
  size_t SetLineW(const char16_t* pUnits, size_t nUnits) {
    memset(g_LogBufferW, 0, m_nLineWUsed * sizeof(char16_t));
    memcpy(g_LogBufferW, pUnits, nUnits * sizeof(char16_t));
    m_nLineWUsed = nUnits + 1;
    return nUnits;
  }

 private:
  size_t m_nLineUsed = LOG_BUFFER_SIZE;
  size_t m_nLineWUsed = LOG_BUFFER_SIZE;
};
constinit CRecordBuffers s_recordBuffers;

// The audit log file as the last record left it, where the platform lets other opens in while it
// stays open (POSIX): the next record takes it again instead of opening the name, which saves
// the open and the close. It is only used for the same name through the same platform. Guarded
// by g_LogWriteLock.
struct KeptAuditLog {
  std::unique_ptr<File> pFile;
  char szPath[PATH_BUFFER_SIZE];
  const Platform* pPlatform;
};
KeptAuditLog g_KeptAuditLog{};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char DecodePair(unsigned char h, unsigned char l) {
  return static_cast<char>(static_cast<unsigned>(16 * HexValue(h) + HexValue(l)) & 0xFFu);
}

// How many bytes follow byte c to complete one character in the ANSI code page. A cut must not
// separate them: the conversion would take the CR that follows as the missing byte.
int TrailBytes(uint32_t dwCodePage, unsigned char c) {
  switch (dwCodePage) {
    case 936:  // GBK
    case 949:  // Korean
    case 950:  // Big5
      return c >= 0x81 && c <= 0xFE ? 1 : 0;
    case 932:  // Shift-JIS
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 1 : 0;
    case 65001:
      if (c >= 0xC2 && c <= 0xDF) return 1;
      if (c >= 0xE0 && c <= 0xEF) return 2;
      if (c >= 0xF0 && c <= 0xF4) return 3;
      return 0;
    default:
      return 0;
  }
}

// Whether the "%" at pszEscape starts an escape: it takes two more bytes of the same text. A "%"
// closer to the end of the text than that stays as it is.
bool IsEscape(const char* pszEscape) {
  return pszEscape[0] == '%' && pszEscape[1] != '\0' && pszEscape[2] != '\0';
}

// The longest start of pszText, at most nCapacity bytes, that ends between two whole characters
// of the decoded text and does not end inside a "%hh" escape, so that the cut decodes as the
// same start of the whole text and the conversion does not take the CR LF after it.
size_t CutLength(const char* pszText, size_t nCapacity) {
  const uint32_t dwCodePage = Sys().AnsiCodePage();
  size_t i = 0;
  size_t nCut = 0;
  int nPendingTrail = 0;
  while (pszText[i] != '\0') {
    const unsigned char c = static_cast<unsigned char>(pszText[i]);
    const bool bEscape = IsEscape(pszText + i);
    const size_t nUnit = bEscape ? 3 : 1;
    if (i + nUnit > nCapacity) break;
    unsigned char decoded = c == '+' ? ' ' : c;
    if (bEscape) {
      decoded = static_cast<unsigned char>(DecodePair(static_cast<unsigned char>(pszText[i + 1]),
                                                      static_cast<unsigned char>(pszText[i + 2])));
    }
    i += nUnit;
    if (nPendingTrail > 0) {
      --nPendingTrail;
    } else {
      nPendingTrail = TrailBytes(dwCodePage, decoded);
    }
    if (nPendingTrail == 0) nCut = i;
  }
  return nCut;
}

// The length of the longest start of the n bytes at p that ends between two whole characters of
// the ANSI code page.
size_t WholeCharactersLength(const char* p, size_t n) {
  const uint32_t dwCodePage = Sys().AnsiCodePage();
  size_t nWhole = 0;
  int nPendingTrail = 0;
  for (size_t i = 0; i < n; ++i) {
    if (nPendingTrail > 0) {
      --nPendingTrail;
    } else {
      nPendingTrail = TrailBytes(dwCodePage, static_cast<unsigned char>(p[i]));
    }
    if (nPendingTrail == 0) nWhole = i + 1;
  }
  return nWhole;
}

// Decodes "+" and "%hh" in place in the zero-terminated text p; returns the decoded length, which
// counts the zero bytes that "%00" decodes to.
size_t UrlDecodeSpan(char* p) {
  for (char* q = strchr(p, '+'); q; q = strchr(q + 1, '+')) *q = ' ';
  // Up to the first "%" every byte stays where it is.
  char* pPercent = strchr(p, '%');
  if (!pPercent) return strlen(p);
  size_t i = static_cast<size_t>(pPercent - p);
  size_t j = i;
  while (p[i] != '\0') {
    p[j] = p[i];
    if (IsEscape(p + i)) {
      p[j] = DecodePair(static_cast<unsigned char>(p[i + 1]), static_cast<unsigned char>(p[i + 2]));
      i += 2;
    }
    ++i;
    ++j;
  }
  p[j] = '\0';
  return j;
}

// nUid in decimal, as "%d" writes it; returns its length (at most 11).
size_t FormatDecimal(char* pszOut, int32_t nValue) {
  char szDigits[12];
  size_t nDigits = 0;
  // Negated as unsigned, so that INT32_MIN needs no special case.
  uint32_t dwMagnitude =
      nValue < 0 ? 0u - static_cast<uint32_t>(nValue) : static_cast<uint32_t>(nValue);
  do {
    szDigits[nDigits++] = static_cast<char>('0' + dwMagnitude % 10);
    dwMagnitude /= 10;
  } while (dwMagnitude != 0);
  size_t nLen = 0;
  if (nValue < 0) pszOut[nLen++] = '-';
  while (nDigits > 0) pszOut[nLen++] = szDigits[--nDigits];
  return nLen;
}

// The byte that stands in the stored text for a decoded CR, LF or zero byte: the line of a
// record holds exactly one record and always ends with its own CR LF.
constexpr char LINE_BREAK_REPLACEMENT = ' ';

// Builds the record line "%d|%s|%s\r\n" from nUid, the category and the text, with the text
// URL-decoded, into the line buffer; returns its length. A text that holds more than the buffer
// is cut before it runs out, so that the line still ends with CR LF, and the cut is traced.
size_t FormatRecordLine(char* pszLine, int32_t nUid, const char* pszCategory, const char* pszText) {
  size_t nHeadLen = FormatDecimal(pszLine, nUid);
  pszLine[nHeadLen++] = RECORD_FIELD_SEPARATOR;
  const size_t nCategoryLen = strlen(pszCategory);
  memcpy(pszLine + nHeadLen, pszCategory, nCategoryLen);
  nHeadLen += nCategoryLen;
  pszLine[nHeadLen++] = RECORD_FIELD_SEPARATOR;

  const size_t nTextLen = strlen(pszText);
  const size_t nMaxLine = LOG_BUFFER_SIZE - 1;
  size_t nKeep = nTextLen;
  if (nHeadLen + nTextLen + 2 > nMaxLine) {
    nKeep = CutLength(pszText, nMaxLine - 2 - nHeadLen);
    WriteDebug(1, "Record too long: %lu bytes cut to %lu\n",
               static_cast<unsigned long>(nHeadLen + nTextLen + 2),
               static_cast<unsigned long>(nHeadLen + nKeep + 2));
  }
  char* pText = pszLine + nHeadLen;
  memcpy(pText, pszText, nKeep);
  pText[nKeep] = '\0';
  // Only the text is decoded: what it decodes to cannot reach the line end, and a CR, LF or zero
  // byte in it would end the record early or start a second one on the same call.
  size_t nDecoded = UrlDecodeSpan(pText);
  for (size_t i = 0; i < nDecoded; ++i) {
    if (pText[i] == '\r' || pText[i] == '\n' || pText[i] == '\0') pText[i] = LINE_BREAK_REPLACEMENT;
  }
  // A text that ends inside a character would have the conversion take the CR after it as the
  // character's missing byte. The unfinished character is stored as "?", as the conversion
  // stores a byte it cannot map. Only a byte above 0x7F can leave a character unfinished.
  if (nDecoded > 0 && static_cast<unsigned char>(pText[nDecoded - 1]) > 0x7F) {
    const size_t nWhole = WholeCharactersLength(pText, nDecoded);
    if (nWhole < nDecoded) {
      pText[nWhole] = '?';
      nDecoded = nWhole + 1;
    }
  }
  memcpy(pText + nDecoded, LINE_END, sizeof LINE_END);
  return nHeadLen + nDecoded + 2;
}

// The kept audit log file, taken again without sharing; null when there is none for this name
// and platform, or the name no longer names it (the caller opens the name). *pbBusy: another
// open holds it, try again.
std::unique_ptr<File> RetakeAuditLog(bool* pbBusy) {
  *pbBusy = false;
  KeptAuditLog& kept = g_KeptAuditLog;
  if (!kept.pFile) return nullptr;
  if (kept.pPlatform != &Sys() || strcmp(kept.szPath, g_AuditLogFile) != 0) {
    kept.pFile.reset();
    return nullptr;
  }
  const Status retaken = kept.pFile->RetakeShare(g_AuditLogFile);
  if (retaken.Ok()) return std::move(kept.pFile);
  *pbBusy = IsSharingError(retaken.Error());
  if (!*pbBusy) kept.pFile.reset();
  return nullptr;
}

// Ends a record's use of the audit log file: kept for the next record where the platform lets
// others in meanwhile, closed otherwise.
void PutAuditLog(std::unique_ptr<File> pFile) {
  KeptAuditLog& kept = g_KeptAuditLog;
  if (pFile->ReleaseShare()) {
    memcpy(kept.szPath, g_AuditLogFile, sizeof kept.szPath);
    kept.pPlatform = &Sys();
    kept.pFile = std::move(pFile);
    return;
  }
  // The record is written; a close that fails loses nothing the file does not hold already.
  static_cast<void>(pFile->Close());
}

// Opens the audit log file without sharing: an existing file first, else creating it. Another
// process of the agent that has it open for its own record is waited for, within a bound.
std::unique_ptr<File> OpenAuditLog(bool* pbCreated) {
  CBoundedRetry wait;
  for (;;) {
    bool bBusy = false;
    if (std::unique_ptr<File> pKept = RetakeAuditLog(&bBusy)) {
      *pbCreated = false;
      return pKept;
    }
    if (bBusy) {
      if (!wait.Next()) return nullptr;
      continue;
    }
    Result<std::unique_ptr<File>> opened = Sys().OpenFile(
        g_AuditLogFile, FileAccess::Write, FileShare::None, FileDisposition::OpenExisting);
    if (opened.Ok()) {
      *pbCreated = false;
      return opened.Take();
    }
    WinError err = opened.Error();
    // A link where the audit log file should be: records never go through it, and it is left
    // where it is for whoever put it there to remove.
    if (err == kErrStoppedOnSymlink) {
      WriteDebug(1, "Not a regular file, left alone: %s", g_AuditLogFile);
      return nullptr;
    }
    if (!IsSharingError(err)) {
      opened = Sys().OpenFile(g_AuditLogFile, FileAccess::Write, FileShare::None,
                              FileDisposition::OpenAlways);
      if (opened.Ok()) {
        *pbCreated = true;
        return opened.Take();
      }
      err = opened.Error();
    }
    if (!IsSharingError(err) || !wait.Next()) return nullptr;
  }
}

}  // namespace

void CloseKeptAuditLog() { g_KeptAuditLog.pFile.reset(); }

char* UrlDecodeInPlace(char* s) {
  if (!s) return nullptr;
  UrlDecodeSpan(s);
  return s;
}

int AnsiToUtf16(const char* src, char16_t* dst, uint32_t srcLen) {
  if (!src || !dst) return 0;
  // No code page gives more UTF-16 units than it has bytes, so when srcLen covers the whole
  // string the test of the needed size cannot refuse, and the record writer is spared the
  // conversion that only counts.
  const size_t nLen = strlen(src);
  const uint32_t dwCapacity = srcLen + 1u;
  if (nLen > srcLen || dwCapacity == 0) {
    const Result<int> needed = Sys().AnsiToWide(src, -1, nullptr, 0);
    if (needed.Failed() || needed.Value() <= 0) return 0;
    if (dwCapacity < static_cast<uint32_t>(needed.Value())) return 0;
  }
  const int nCapacity = dwCapacity > INT32_MAX ? INT32_MAX : static_cast<int>(dwCapacity);
  return Sys().AnsiToWide(src, -1, dst, nCapacity).Ok() ? 1 : 0;
}

void WriteLogRecord(const char* pszCategory, int32_t nUid, int32_t nType, const char* pszText) {
  char szCategory[CATEGORY_FIELD_SIZE] = {};
  if (pszCategory) memcpy(szCategory, pszCategory, strnlen(pszCategory, CATEGORY_MAX));
  if (!pszText) pszText = "";
  try {
    // The line is made before the lock, in buffers of this call: other threads' records wait
    // only for the copy into the shared buffers and for the file. A short line is converted here
    // too, a long one into g_LogBufferW under the lock, so that a host thread's stack holds
    // no second buffer of the line's full size.
    char szLine[LOG_BUFFER_SIZE];
    const size_t nLen = FormatRecordLine(szLine, nUid, szCategory, pszText);
    char16_t szShortW[SHORT_LINE_UNITS];
    const bool bShort = nLen < SHORT_LINE_UNITS;
    size_t nShortUnits = 0;
    if (bShort && AnsiToUtf16(szLine, szShortW, static_cast<uint32_t>(nLen))) {
      while (szShortW[nShortUnits] != 0) ++nShortUnits;
    }

    CSingleLock guard(g_LogWriteLock);
    s_recordBuffers.ClearLine();
    s_recordBuffers.SetLine(szLine, nLen);

    SizeCheck(nUid, nType);

    bool bCreated = false;
    std::unique_ptr<File> pFile = OpenAuditLog(&bCreated);
    if (!pFile) return;
    if (pFile->SeekToEnd().Failed()) return;
    // The mark goes into every empty file, not only into one this open created: a file another
    // process created a moment ago, or one whose creator could not write the mark, has none yet.
    // The file is held without sharing, so after the mark the position is still its end.
    const Result<uint64_t> size = pFile->Size();
    bool bSizeKnown = size.Ok();
    uint64_t nSize = size.Value();
    if (!bSizeKnown) {
      bSizeKnown = bCreated;
      nSize = bCreated ? 0 : 1;
    }
    // A write that fails part-way (a full disk) is rolled back: the file is left as it
    // was before this record, which is lost, and the next record starts a line of its own.
    const auto Append = [&](const void* pData, size_t n) {
      if (pFile->Write(pData, n).Ok()) return true;
      if (!bSizeKnown) return false;
      const Status truncated = pFile->Truncate(nSize);
      if (truncated.Failed()) {
        WriteDebug(1, "Failed record write not rolled back: %s %lu", g_AuditLogFile,
                   static_cast<unsigned long>(truncated.Error()));
      }
      return false;
    };
    if (nSize == 0 && !Append(BYTE_ORDER_MARK, sizeof BYTE_ORDER_MARK)) return;
    const size_t nUnits = bShort ? s_recordBuffers.SetLineW(szShortW, nShortUnits)
                                 : s_recordBuffers.ConvertLine(nLen);
    if (nUnits > 0 && !Append(g_LogBufferW, nUnits * sizeof(char16_t))) return;
    PutAuditLog(std::move(pFile));
  } catch (...) {
    // The record is lost; the guards have released every lock and the file is closed.
  }
}

}  // namespace velm
