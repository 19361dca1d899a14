// GetPrivateProfileStringA for the POSIX backend, with the Windows rules the module relies on:
// section and key names match without regard to case, blanks around names and values are
// dropped, one pair of surrounding quotes is stripped from a value, lines starting with ';'
// are comments, the copy is bounded by the buffer with its terminator, and the default (with
// its trailing blanks dropped) is returned when the file, section or key is missing.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace velm::posix {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void Trim(const char** ppBegin, const char** ppEnd) {
  while (*ppBegin < *ppEnd && IsBlank(**ppBegin)) ++*ppBegin;
  while (*ppEnd > *ppBegin && IsBlank((*ppEnd)[-1])) --*ppEnd;
}

bool ReadWholeFile(const char* pszPath, std::string* pContent) {
  int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    pContent->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

struct Entry {
  std::string strName;
  std::string strValue;
};

struct Section {
  std::string strName;
  std::vector<Entry> entries;
};

std::vector<Section> Parse(std::string content, Platform& platform) {
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
      static_cast<unsigned char>(content[1]) == 0xFE) {
    // A UTF-16LE file is read as the ANSI text it converts to.
    std::u16string wide((content.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(static_cast<unsigned char>(content[2 + 2 * i]) |
                                      static_cast<unsigned char>(content[3 + 2 * i]) << 8);
    content.clear();
    if (!wide.empty()) {
      const int nWide = static_cast<int>(wide.size());
      const Result<int> needed = platform.WideToAnsi(wide.data(), nWide, nullptr, 0);
      if (needed.Ok() && needed.Value() > 0) {
        content.resize(static_cast<size_t>(needed.Value()));
        if (platform.WideToAnsi(wide.data(), nWide, content.data(), needed.Value()).Failed()) {
          content.clear();
        }
      }
    }
  } else if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    content.erase(0, 3);
  }
  std::vector<Section> sections;
  const char* p = content.data();
  const char* pEnd = p + content.size();
  while (p < pEnd) {
    const char* pLineEnd = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(pEnd - p)));
    if (!pLineEnd) pLineEnd = pEnd;
    const char* pBegin = p;
    const char* pStop = pLineEnd;
    p = pLineEnd < pEnd ? pLineEnd + 1 : pEnd;
    Trim(&pBegin, &pStop);
    if (pBegin == pStop || *pBegin == ';') continue;
    if (*pBegin == '[') {
      const char* pClose = pStop;
      while (pClose > pBegin && pClose[-1] != ']') --pClose;
      const char* pNameBegin = pBegin + 1;
      const char* pNameEnd = pClose > pBegin ? pClose - 1 : pStop;
      Trim(&pNameBegin, &pNameEnd);
      sections.push_back(Section{std::string(pNameBegin, pNameEnd), {}});
      continue;
    }
    if (sections.empty()) continue;  // lines before the first section belong to none
    const char* pEq =
        static_cast<const char*>(memchr(pBegin, '=', static_cast<size_t>(pStop - pBegin)));
    const char* pKeyEnd = pEq ? pEq : pStop;
    const char* pKeyBegin = pBegin;
    Trim(&pKeyBegin, &pKeyEnd);
    Entry entry{std::string(pKeyBegin, pKeyEnd), std::string()};
    if (pEq) {
      const char* pValBegin = pEq + 1;
      const char* pValEnd = pStop;
      Trim(&pValBegin, &pValEnd);
      if (pValEnd - pValBegin >= 2 && (*pValBegin == '"' || *pValBegin == '\'') &&
          pValEnd[-1] == *pValBegin) {
        ++pValBegin;
        --pValEnd;
      }
      entry.strValue.assign(pValBegin, pValEnd);
    }
    sections.back().entries.push_back(std::move(entry));
  }
  return sections;
}

// Copies a text into the caller's buffer, cut to nSize - 1 characters.
uint32_t CopyBounded(const char* pText, size_t n, char* pBuf, uint32_t nSize) {
  if (nSize == 0 || !pBuf) return 0;
  size_t nCopy = n < nSize - 1 ? n : nSize - 1;
  memcpy(pBuf, pText, nCopy);
  pBuf[nCopy] = '\0';
  return static_cast<uint32_t>(nCopy);
}

// A list of names, each ended by a zero, the whole ended by another; a list that does not fit
// is cut at nSize - 2 with both zeros, as Windows returns it.
uint32_t CopyList(const std::vector<std::string>& names, char* pBuf, uint32_t nSize) {
  if (nSize == 0 || !pBuf) return 0;
  std::string strAll;
  for (const std::string& strName : names) {
    strAll += strName;
    strAll += '\0';
  }
  if (strAll.size() + 1 <= nSize) {
    memcpy(pBuf, strAll.data(), strAll.size());
    pBuf[strAll.size()] = '\0';
    return static_cast<uint32_t>(strAll.size());
  }
  if (nSize < 2) {
    pBuf[0] = '\0';
    return 0;
  }
  memcpy(pBuf, strAll.data(), nSize - 2);
  pBuf[nSize - 2] = '\0';
  pBuf[nSize - 1] = '\0';
  return nSize - 2;
}

}  // namespace

uint32_t PosixPlatform::GetPrivateProfileString(const char* pszSection, const char* pszKey,
                                                const char* pszDefault, char* pBuf, uint32_t nSize,
                                                const char* pszFile) {
  try {
    std::string content;
    NativePath path(pszFile);
    bool bRead = path.Ok() && ReadWholeFile(path.c_str(), &content);
    std::vector<Section> sections;
    if (bRead) sections = Parse(std::move(content), *this);
    if (!pszSection) {
      std::vector<std::string> names;
      for (const Section& section : sections) names.push_back(section.strName);
      return CopyList(names, pBuf, nSize);
    }
    size_t nSection = strlen(pszSection);
    const Section* pFound = nullptr;
    for (const Section& section : sections) {
      if (EqualNoCase(section.strName, std::string_view(pszSection, nSection))) {
        pFound = &section;
        break;
      }
    }
    if (pFound && !pszKey) {
      std::vector<std::string> names;
      for (const Entry& entry : pFound->entries) names.push_back(entry.strName);
      return CopyList(names, pBuf, nSize);
    }
    if (pFound) {
      size_t nKey = strlen(pszKey);
      for (const Entry& entry : pFound->entries) {
        if (EqualNoCase(entry.strName, std::string_view(pszKey, nKey)))
          return CopyBounded(entry.strValue.data(), entry.strValue.size(), pBuf, nSize);
      }
    }
    const char* pDefault = pszDefault ? pszDefault : "";
    size_t nDefault = strlen(pDefault);
    while (nDefault > 0 && pDefault[nDefault - 1] == ' ') --nDefault;
    return CopyBounded(pDefault, nDefault, pBuf, nSize);
  } catch (...) {
    return CopyBounded("", 0, pBuf, nSize);
  }
}

}  // namespace velm::posix
