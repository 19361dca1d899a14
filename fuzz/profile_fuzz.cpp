// The private-profile reader over an arbitrary ini file: the section list, each section's key
// list and every value, into buffers from one byte up, always terminated inside the buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "platform/platform.h"

namespace {

std::string g_strIni;

// Calls the reader with a buffer of exactly nBuf bytes and checks the documented bounds.
std::string Read(const char* pszSection, const char* pszKey, uint32_t nBuf) {
  std::vector<char> buf(nBuf, '\x55');
  const uint32_t n = velm::Sys().GetPrivateProfileString(pszSection, pszKey, "default ", buf.data(),
                                                         nBuf, g_strIni.c_str());
  if (nBuf == 0) {
    velm::fuzz::Check(n == 0, "nothing is copied into no buffer");
    return std::string();
  }
  velm::fuzz::Check(n < nBuf, "the length copied leaves room for the terminator");
  velm::fuzz::Check(buf[n] == '\0', "the copy is terminated");
  // Lists end with a second terminator; a value is one string.
  return std::string(buf.data(), n);
}

// The names in a double-terminated list.
std::vector<std::string> Names(const std::string& strList) {
  std::vector<std::string> names;
  size_t nStart = 0;
  while (nStart < strList.size()) {
    const size_t nEnd = strList.find('\0', nStart);
    const size_t nStop = nEnd == std::string::npos ? strList.size() : nEnd;
    names.push_back(strList.substr(nStart, nStop - nStart));
    nStart = nStop + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_strIni = velm::fuzz::ScratchDir() + "/velmclient.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 16) return 0;
  velm::fuzz::WriteFile(g_strIni, pData, nSize);
  for (uint32_t nBuf : {0u, 1u, 2u, 3u, 17u}) {
    Read(nullptr, nullptr, nBuf);
    Read("CLIENT", "ServerIP", nBuf);
  }
  const std::vector<std::string> sections = Names(Read(nullptr, nullptr, 4096));
  size_t nValues = 0;
  for (const std::string& strSection : sections) {
    if (strSection.find('\0') != std::string::npos) continue;
    for (const std::string& strKey : Names(Read(strSection.c_str(), nullptr, 4096))) {
      if (++nValues > 64) return 0;
      Read(strSection.c_str(), strKey.c_str(), 4096);
      Read(strSection.c_str(), strKey.c_str(), 5);
    }
  }
  return 0;
}
