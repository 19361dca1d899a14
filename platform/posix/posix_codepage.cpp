// Code pages 936 (GBK, as Windows maps it) and 65001 (UTF-8), converted by table lookup with
// MultiByteToWideChar / WideCharToMultiByte semantics for flags 0. No call allocates or sets
// anything up: the reverse table of 936 is built once, into static storage.
#include "platform/posix/posix_codepage.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace velm::posix {

namespace {

// Converts text between a byte code page and UTF-16, and decides which code page counts as the
// ANSI one. The PosixPlatform methods at the end fetch the current page and pass it to the two
// converters, which handle one character at a time and share the same argument checks and error
// reporting. Decoding 936 indexes the cell table directly, while encoding needs a reverse table
// filled on first use. The chosen page is cached in an atomic, and a test value takes precedence
// over it.
constexpr WinError kErrInsufficientBuffer = 122;

// Double-byte cells of 936 in code order: lead 0x81-0xFE, trail 0x40-0xFE without 0x7F.
constexpr uint16_t kCp936Cells[126 * 190] = {
#include "platform/posix/cp936_table.inc"
};

constexpr char16_t kCp936Default = u'?';  // the code page's own default character
constexpr char16_t kReplacement = 0xFFFD;

// Unicode to 936: 0 for characters the code page does not have.
uint16_t g_wideTo936[65536];
std::once_flag g_wideTo936Once;

// Runs under call_once, because it writes plain static memory that WideToMultiByte afterwards
// reads without a lock.
void BuildWideTo936() {
  for (unsigned nLead = 0x81; nLead <= 0xFE; ++nLead) {
    for (unsigned nTrail = 0x40; nTrail <= 0xFE; ++nTrail) {
      if (nTrail == 0x7F) continue;
      // Each lead has 190 cells, and trails above 0x7F move down by one to close the gap. With
      // lead 0x81, trail 0x7E gives index 62 and trail 0x80 gives 63.
      unsigned nIndex = (nLead - 0x81) * 190 + (nTrail - 0x40 - (nTrail > 0x7F ? 1 : 0));
      uint16_t& rSlot = g_wideTo936[kCp936Cells[nIndex]];
      // When several codes decode to the same character, the first one in code order is kept, so
      // the encoding of duplicates depends on the loop order.
      if (rSlot == 0) rSlot = static_cast<uint16_t>(nLead << 8 | nTrail);
    }
  }
  // The two single-byte codes are set after the loop so that they win over any double-byte code
  // for the same character. Values below 0x100 tell the encoder to write one byte.
  g_wideTo936[0x20AC] = 0x80;
  g_wideTo936[0xF8F5] = 0xFF;
}

bool IsTrail936(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// Decodes one character of 936 at p (n bytes left); returns the bytes used.
size_t Decode936(const unsigned char* p, size_t n, char16_t* pOut) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *pOut = c;
    return 1;
  }
  if (c == 0x80) {
    *pOut = 0x20AC;
    return 1;
  }
  if (c == 0xFF) {
    *pOut = 0xF8F5;
    return 1;
  }
  // Here c is 0x81 to 0xFE, as the other values have returned above, so the largest index is 125 *
  // 190 + 189 = 23939, the last cell.
  if (n >= 2 && IsTrail936(p[1])) {
    unsigned t = p[1];
    *pOut = kCp936Cells[(c - 0x81) * 190 + (t - 0x40 - (t > 0x7F ? 1 : 0))];
    return 2;
  }
  // A lead byte without a trail: only the lead is lost, so a CR LF after it survives.
  *pOut = kCp936Default;
  return 1;
}

// Decodes one UTF-8 sequence; an ill-formed one yields U+FFFD for its longest valid start.
size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t* pOut) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *pOut = c;
    return 1;
  }
  size_t nLen;
  char32_t cp;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte only,
  // which rejects overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    nLen = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    nLen = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    nLen = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *pOut = kReplacement;
    return 1;
  }
  for (size_t i = 1; i < nLen; ++i) {
    // Returning i leaves the offending byte for the next call: E2 82 41 gives one U+FFFD for two
    // bytes, and then the letter A.
    if (i >= n || p[i] < lo || p[i] > hi) {
      *pOut = kReplacement;
      return i;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = cp << 6 | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *pOut = cp;
  return nLen;
}

std::atomic<uint32_t> g_dwCodePage{0};
std::atomic<uint32_t> g_dwTestCodePage{0};
std::mutex g_codePageMutex;

// Validates the common arguments; -1 when they are wrong (last error set).
bool CheckArgs(const void* pSrc, int cchSrc, const void* pDst, int cchDst) {
  // A null destination is accepted only with cchDst 0, the size query. A source length of 0 is an
  // error, and -1 is the only negative length allowed.
  if (!pSrc || cchSrc == 0 || cchSrc < -1 || cchDst < 0 || (cchDst > 0 && !pDst)) {
    SetLastWinError(kErrInvalidParameter);
    return false;
  }
  return true;
}

}  // namespace

bool CodePageSupported(uint32_t dwCodePage) { return dwCodePage == 936 || dwCodePage == 65001; }

void SetAnsiCodePageForTest(uint32_t dwCodePage) {
  g_dwTestCodePage.store(dwCodePage, std::memory_order_release);
  // Passing 0 also drops the cached page, so the next lookup reads the setting again.
  if (dwCodePage == 0) g_dwCodePage.store(0, std::memory_order_release);
}

uint32_t CurrentAnsiCodePage() {
  uint32_t dwTest = g_dwTestCodePage.load(std::memory_order_acquire);
  if (dwTest != 0) return dwTest;
  uint32_t dwCodePage = g_dwCodePage.load(std::memory_order_acquire);
  if (dwCodePage != 0) return dwCodePage;
  std::lock_guard<std::mutex> guard(g_codePageMutex);
  // Checked again under the mutex, since another thread may have stored the page while this one
  // waited. Thus the setting is read once per empty cache.
  dwCodePage = g_dwCodePage.load(std::memory_order_acquire);
  if (dwCodePage == 0) {
    dwCodePage = ReadCodePageSetting();
    if (!CodePageSupported(dwCodePage)) dwCodePage = kDefaultCodePage;
    g_dwCodePage.store(dwCodePage, std::memory_order_release);
  }
  return dwCodePage;
}

int MultiByteToWide(uint32_t dwCodePage, const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) {
  if (!CheckArgs(pSrc, cchSrc, pDst, cchDst)) return 0;
  if (!CodePageSupported(dwCodePage)) {
    SetLastWinError(kErrInvalidParameter);
    return 0;
  }
  // With -1 the terminator is converted and counted in the result; with an explicit length nothing
  // is added.
  size_t n = cchSrc < 0 ? strlen(pSrc) + 1 : static_cast<size_t>(cchSrc);
  const auto* p = reinterpret_cast<const unsigned char*>(pSrc);
  size_t nOut = 0;
  size_t nCap = static_cast<size_t>(cchDst);
  for (size_t i = 0; i < n;) {
    char16_t units[2];
    size_t nUnits = 1;
    if (dwCodePage == 936) {
      i += Decode936(p + i, n - i, &units[0]);
    } else {
      char32_t cp;
      i += DecodeUtf8(p + i, n - i, &cp);
      if (cp >= 0x10000) {
        // A character above U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
        // gives D83D and DE00.
        units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        units[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        nUnits = 2;
      } else {
        units[0] = static_cast<char16_t>(cp);
      }
    }
    if (nCap > 0) {
      // A surrogate pair is written whole or not at all. On failure, the units stored earlier stay
      // in the buffer although the result is 0.
      if (nOut + nUnits > nCap) {
        SetLastWinError(kErrInsufficientBuffer);
        return 0;
      }
      for (size_t k = 0; k < nUnits; ++k) pDst[nOut + k] = units[k];
    }
    nOut += nUnits;
  }
  // The source has at least one element here and each step yields output, so a return of 0 always
  // means failure.
  SetLastWinError(kErrSuccess);
  return static_cast<int>(nOut);
}

int WideToMultiByte(uint32_t dwCodePage, const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) {
  if (!CheckArgs(pSrc, cchSrc, pDst, cchDst)) return 0;
  if (!CodePageSupported(dwCodePage)) {
    SetLastWinError(kErrInvalidParameter);
    return 0;
  }
  size_t n = static_cast<size_t>(cchSrc);
  if (cchSrc < 0) {
    n = 0;
    while (pSrc[n]) ++n;
    ++n;
  }
  if (dwCodePage == 936) std::call_once(g_wideTo936Once, BuildWideTo936);
  size_t nOut = 0;
  size_t nCap = static_cast<size_t>(cchDst);
  for (size_t i = 0; i < n;) {
    unsigned char bytes[4];
    size_t nBytes = 0;
    char16_t u = pSrc[i++];
    if (dwCodePage == 936) {
      // ASCII skips the table, where 0 means unmapped; otherwise the terminator would come out as
      // a question mark.
      if (u < 0x80) {
        bytes[nBytes++] = static_cast<unsigned char>(u);
      } else if (uint16_t mb = g_wideTo936[u]; mb == 0) {
        bytes[nBytes++] = '?';
      } else if (mb < 0x100) {
        bytes[nBytes++] = static_cast<unsigned char>(mb);
      } else {
        bytes[nBytes++] = static_cast<unsigned char>(mb >> 8);
        bytes[nBytes++] = static_cast<unsigned char>(mb & 0xFF);
      }
    } else {
      char32_t cp = u;
      // The test of i against n comes before the read of the second unit, so a high surrogate at
      // the end of the source counts as lone.
      if (u >= 0xD800 && u <= 0xDBFF && i < n && pSrc[i] >= 0xDC00 && pSrc[i] <= 0xDFFF) {
        // Advances i past the low surrogate as well: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600.
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (pSrc[i++] - 0xDC00);
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        cp = kReplacement;  // a lone surrogate
      }
      if (cp < 0x80) {
        bytes[nBytes++] = static_cast<unsigned char>(cp);
      } else if (cp < 0x800) {
        bytes[nBytes++] = static_cast<unsigned char>(0xC0 | cp >> 6);
        bytes[nBytes++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        bytes[nBytes++] = static_cast<unsigned char>(0xE0 | cp >> 12);
        bytes[nBytes++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[nBytes++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      } else {
        bytes[nBytes++] = static_cast<unsigned char>(0xF0 | cp >> 18);
        bytes[nBytes++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[nBytes++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[nBytes++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      }
    }
    if (nCap > 0) {
      // The whole character must fit, so a multi-byte sequence is never cut at the end of the
      // buffer.
      if (nOut + nBytes > nCap) {
        SetLastWinError(kErrInsufficientBuffer);
        return 0;
      }
      memcpy(pDst + nOut, bytes, nBytes);
    }
    nOut += nBytes;
  }
  SetLastWinError(kErrSuccess);
  return static_cast<int>(nOut);
}

int PosixPlatform::AnsiToWide(const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) {
  // The page is looked up on each call, so a size query and the conversion after it agree only if
  // the page does not change in between.
  return MultiByteToWide(CurrentAnsiCodePage(), pSrc, cchSrc, pDst, cchDst);
}

int PosixPlatform::WideToAnsi(const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) {
  return WideToMultiByte(CurrentAnsiCodePage(), pSrc, cchSrc, pDst, cchDst);
}

uint32_t PosixPlatform::AnsiCodePage() { return CurrentAnsiCodePage(); }

}  // namespace velm::posix
