// What the registry tool and the tests' set-up take from the system beyond the module's seam: the
// module creates no key, deletes no key or value, lists no subkeys and stores no secret (it writes
// one value, BlackBoxGUID, into a key that exists). Both backends implement it; the keys it
// opens are closed with Platform::RegCloseKey.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace velm {

class ToolPlatform {
 public:
  virtual ~ToolPlatform() = default;

  // Opens the key, creating it and every missing key above it.
  virtual Status RegCreateKey(RegKey root, const char* pszSubKey, RegKey* pKey) = 0;
  virtual Status RegDeleteValue(RegKey key, const char* pszName) = 0;
  // Deletes a key with all its subkeys and values.
  virtual Status RegDeleteTree(RegKey root, const char* pszSubKey) = 0;
  // The names of a key's direct subkeys, as first spelled.
  virtual Status RegEnumSubKeys(RegKey key, std::vector<std::string>* pNames) = 0;
  // Stores a secret setting as Platform::LoadSecret reads it (Win32: DPAPI in machine scope as
  // REG_BINARY; POSIX: a value only its owner can read). The key must exist.
  virtual Status StoreSecret(const char* pszSubKey, const char* pszName,
                             const std::string& strSecret) = 0;
};

// The tool side of this build's backend.
ToolPlatform& NativeTools();

}  // namespace velm
