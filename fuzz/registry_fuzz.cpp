// The POSIX registry store's reader over an arbitrary value file: the raw query with buffers of
// every size that matters, the listing of the key, and the module's reads on top of them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "base/registry.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "platform/tool_platform.h"

namespace {

constexpr const char* kSubKey = "SOFTWARE\\Fuzz";
std::string g_strValueFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string strRoot = velm::fuzz::ScratchDir() + "/registry";
  setenv(velm::posix::kRegistryRootVariable, strRoot.c_str(), 1);
  velm::RegKey key = 0;
  if (velm::NativeTools().RegCreateKey(velm::kHKeyLocalMachine, kSubKey, &key).Failed()) {
    abort();
  }
  velm::Sys().RegCloseKey(key);
  // Names are stored folded to lower case.
  g_strValueFile = strRoot + "/HKEY_LOCAL_MACHINE/software/fuzz/@value";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 16) return 0;
  velm::fuzz::WriteFile(g_strValueFile, pData, nSize);
  velm::Platform& sys = velm::Sys();
  velm::RegKey key = 0;
  velm::fuzz::Check(sys.RegOpenKey(velm::kHKeyLocalMachine, kSubKey, &key).Ok(), "the key opens");

  // The size alone, then buffers too small, exact and large: never a byte written beyond.
  uint32_t dwType = 0;
  uint32_t nStored = 0;
  const velm::WinError dwErr = sys.RegQueryValue(key, "Value", &dwType, nullptr, &nStored).Error();
  if (dwErr == velm::kErrSuccess) {
    velm::fuzz::Check(nStored <= nSize, "a value is no larger than its file");
    for (uint32_t nBuf : {0u, 1u, 4u, nStored, nStored + 8}) {
      std::vector<unsigned char> buf(nBuf + 1, 0xA5);
      uint32_t nIo = nBuf;
      const velm::WinError dwRead =
          sys.RegQueryValue(key, "VALUE", &dwType, buf.data(), &nIo).Error();
      velm::fuzz::Check(buf[nBuf] == 0xA5, "nothing is written past the buffer");
      if (nBuf < nStored) {
        velm::fuzz::Check(dwRead == velm::kErrMoreData && nIo == nStored,
                          "a short buffer asks for the stored size");
      } else {
        velm::fuzz::Check(dwRead == velm::kErrSuccess && nIo == nStored,
                          "a buffer large enough gets the whole value");
      }
    }
  }
  std::vector<velm::Platform::RegValue> values;
  velm::fuzz::Check(sys.RegEnumValues(key, &values).Ok(), "the key lists");
  velm::fuzz::Check(values.size() <= 1, "one value file lists at most one value");
  sys.RegCloseKey(key);

  velm::CRegistry reg;
  if (reg.OpenKey(velm::kHKeyLocalMachine, kSubKey)) {
    char szText[260] = {};  // the size ReadString writes into
    reg.ReadString("Value", szText);
    velm::fuzz::Check(strnlen(szText, sizeof szText) < sizeof szText, "a string read is cut");
    uint32_t dwValue = 0;
    reg.ReadDword("Value", &dwValue);
  }
  return 0;
}
