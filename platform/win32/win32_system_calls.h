// The system functions of the Win32 backend whose arguments a test checks (the flags of every
// open of the module's files and of the secret's protection), called through one table. Each
// entry holds the system's function; a test of the backend puts a function of its own in place
// of one for its scope (ScopedSystemCall), which sees the arguments and may forward them to the
// entry it replaced. A call through the table costs one indirect call.
#pragma once

#include "platform/win32/win32_api.h"

namespace velm::win32 {

struct SystemCallTable {
  decltype(&::CreateFileA) pfnCreateFileA;
  decltype(&::CryptProtectData) pfnCryptProtectData;
  // nullptr: CRYPT32's own function, which a call returning outside the module needs.
  decltype(&::CryptUnprotectData) pfnCryptUnprotectData;
};
extern SystemCallTable g_systemCalls;

// Replaces one entry of g_systemCalls until it goes away, then puts back the entry it found.
// Only while no other thread calls the backend.
template <typename Fn>
class ScopedSystemCall {
 public:
  ScopedSystemCall(Fn& entry, Fn pfn) : m_entry(entry), m_pfnReplaced(entry) { m_entry = pfn; }
  ~ScopedSystemCall() { m_entry = m_pfnReplaced; }
  ScopedSystemCall(const ScopedSystemCall&) = delete;
  ScopedSystemCall& operator=(const ScopedSystemCall&) = delete;

 private:
  Fn& m_entry;
  const Fn m_pfnReplaced;
};

}  // namespace velm::win32
