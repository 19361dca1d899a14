// Helpers shared by the POSIX backend's files: the errno to Win32 mapping and the conversion of
// module paths (backslashes) to POSIX paths.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace velm::posix {

// Win32 number for an errno value (ENOENT 2, ENOTDIR 3, EACCES 5, EEXIST 183, ENOSPC 112...).
WinError WinErrorFromErrno(int nErrno);
// The outcome of a call that the C library failed with nErrno.
inline Status StatusFromErrno(int nErrno) { return Status(WinErrorFromErrno(nErrno)); }

// A path in POSIX form: every backslash becomes a slash. Kept in a fixed buffer so that the
// record writer's per-record opens need no heap; longer paths fail with ENAMETOOLONG.
class NativePath {
 public:
  explicit NativePath(const char* pszPath);
  bool Ok() const { return m_bOk; }
  const char* c_str() const { return m_szPath; }

 private:
  static constexpr size_t kMax = 4096;
  char m_szPath[kMax];
  bool m_bOk;
};

// Constructs a T on first use and never destroys it, so that it stays usable from static
// destructors and unload hooks.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (m_storage) T(std::forward<Args>(args)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace velm::posix
