// Code pages 936 (GBK, as Windows maps it) and 65001 (UTF-8), converted by table lookup with
// MultiByteToWideChar / WideCharToMultiByte semantics for flags 0. No call allocates or sets
// anything up: the reverse table of 936 is built once, into static storage.
#include "platform/posix/posix_codepage.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/posix/posix_platform.h"
#include "platform/unicode.h"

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

std::atomic<uint32_t> g_dwCodePage{0};
std::atomic<uint32_t> g_dwTestCodePage{0};
std::mutex g_codePageMutex;

// Whether the common arguments are valid.
bool ArgsValid(const void* pSrc, int cchSrc, const void* pDst, int cchDst) {
  return pSrc && cchSrc != 0 && cchSrc >= -1 && cchDst >= 0 && (cchDst == 0 || pDst);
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

Result<int> MultiByteToWide(uint32_t dwCodePage, const char* pSrc, int cchSrc, char16_t* pDst,
                            int cchDst) {
  if (!ArgsValid(pSrc, cchSrc, pDst, cchDst) || !CodePageSupported(dwCodePage)) {
    return Status(kErrInvalidParameter);
  }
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
      nUnits = EncodeUtf16(cp, units);
    }
    if (nCap > 0) {
      if (nOut + nUnits > nCap) {
        return Status(kErrInsufficientBuffer);
      }
      for (size_t k = 0; k < nUnits; ++k) pDst[nOut + k] = units[k];
    }
    nOut += nUnits;
  }
  return static_cast<int>(nOut);
}

Result<int> WideToMultiByte(uint32_t dwCodePage, const char16_t* pSrc, int cchSrc, char* pDst,
                            int cchDst) {
  if (!ArgsValid(pSrc, cchSrc, pDst, cchDst) || !CodePageSupported(dwCodePage)) {
    return Status(kErrInvalidParameter);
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
    if (dwCodePage == 936) {
      const char16_t u = pSrc[i++];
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
      char32_t cp;
      i += DecodeUtf16(pSrc + i, n - i, &cp);
      nBytes = EncodeUtf8(cp, bytes);
    }
    if (nCap > 0) {
      if (nOut + nBytes > nCap) {
        return Status(kErrInsufficientBuffer);
      }
      memcpy(pDst + nOut, bytes, nBytes);
    }
    nOut += nBytes;
  }
  return static_cast<int>(nOut);
}

Result<int> PosixPlatform::AnsiToWide(const char* pSrc, int cchSrc, char16_t* pDst, int cchDst) {
  return MultiByteToWide(CurrentAnsiCodePage(), pSrc, cchSrc, pDst, cchDst);
}

Result<int> PosixPlatform::WideToAnsi(const char16_t* pSrc, int cchSrc, char* pDst, int cchDst) {
  return WideToMultiByte(CurrentAnsiCodePage(), pSrc, cchSrc, pDst, cchDst);
}

uint32_t PosixPlatform::AnsiCodePage() { return CurrentAnsiCodePage(); }

}  // namespace velm::posix
