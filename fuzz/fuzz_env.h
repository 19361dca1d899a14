// What the fuzz targets share: a scratch directory of their own, removed when the run ends, and
// the module's paths pointed into it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace velm::fuzz {

// A fresh directory under $TMPDIR (or /tmp), made on first use and removed at exit. The path is
// never destroyed, so that the exit handler can still read it.
inline const std::string& ScratchDir() {
  static const std::string* s_pDir = [] {
    const char* pszTmp = getenv("TMPDIR");
    auto* pDir =
        new std::string(std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/velm-fuzz-XXXXXX");
    if (!mkdtemp(pDir->data())) {
      perror("mkdtemp");
      abort();
    }
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return pDir;
  }();
  return *s_pDir;
}

// Copies a path into one of the module's fixed path buffers; aborts when it does not fit.
template <size_t N>
void SetPath(char (&dest)[N], const std::string& strPath) {
  if (strPath.size() >= N) abort();
  memset(dest, 0, N);
  memcpy(dest, strPath.data(), strPath.size());
}

inline void WriteFile(const std::string& strPath, const void* pData, size_t n) {
  FILE* pFile = fopen(strPath.c_str(), "wb");
  if (!pFile) abort();
  if (n > 0 && fwrite(pData, 1, n, pFile) != n) abort();
  if (fclose(pFile) != 0) abort();
}

inline std::string ReadFile(const std::string& strPath) {
  std::string strData;
  FILE* pFile = fopen(strPath.c_str(), "rb");
  if (!pFile) return strData;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pFile)) > 0) strData.append(buf, n);
  fclose(pFile);
  return strData;
}

// Stops the run with a message when a property does not hold (libFuzzer reports the input).
inline void Check(bool bHolds, const char* pszWhat) {
  if (bHolds) return;
  fprintf(stderr, "property violated: %s\n", pszWhat);
  abort();
}

}  // namespace velm::fuzz
