// A registry of the test's own for a scope. On POSIX the emulated registry is pointed at a fresh
// directory and back again afterwards; on Windows there is one registry, the system's, and a test
// works in a key of its own there.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/test_env.h"

#if !defined(_WIN32)
#include "platform/posix/posix_platform.h"
#endif

namespace velm::test {

class ScopedRegistry {
 public:
#if defined(_WIN32)
  ScopedRegistry() = default;
#else
  ScopedRegistry() {
    const char* pszOld = getenv(posix::kRegistryRootVariable);
    m_bHadRoot = pszOld != nullptr;
    if (pszOld) m_strOldRoot = pszOld;
    setenv(posix::kRegistryRootVariable, m_root.Path().c_str(), 1);
  }
  ~ScopedRegistry() {
    if (m_bHadRoot) {
      setenv(posix::kRegistryRootVariable, m_strOldRoot.c_str(), 1);
    } else {
      unsetenv(posix::kRegistryRootVariable);
    }
  }
  // The directory the emulated registry keeps its keys in.
  const std::string& Root() const { return m_root.Path(); }
#endif
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

 private:
#if !defined(_WIN32)
  TempDir m_root;
  std::string m_strOldRoot;
  bool m_bHadRoot = false;
#endif
};

}  // namespace velm::test
