// libcurl's entry points as the FTP client uses them, looked up in the library when it is opened
// (posix_curl.cpp).
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/status.h"

namespace velm::posix {

struct CurlEntryPoints {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// Opens libcurl under its name on the first Load(), looks up every entry point and initialises
// the library; later calls give that first call's result (Platform::LoadInternetClient). The
// library is never closed: the module's handles may outlive any one caller.
class CurlLoader {
 public:
  constexpr explicit CurlLoader(const char* pszSoname) : m_pszSoname(pszSoname) {}
  CurlLoader(const CurlLoader&) = delete;
  CurlLoader& operator=(const CurlLoader&) = delete;

  // Fails when the library cannot be opened (ERROR_MOD_NOT_FOUND, 126), lacks one of the
  // functions (ERROR_PROC_NOT_FOUND, 127) or does not initialise (ERROR_DLL_INIT_FAILED, 1114),
  // as the Win32 loader reports a system DLL; every call gives that error, and the call that
  // tried gets the loader's reason in *pstrCause, later calls an empty text.
  Status Load(std::string* pstrCause);
  // Complete once Load() has succeeded.
  const CurlEntryPoints& EntryPoints() const { return m_curl; }

 private:
  Status Open(std::string* pstrCause);

  const char* m_pszSoname;
  std::once_flag m_once;
  Status m_loaded;
  CurlEntryPoints m_curl;
};

}  // namespace velm::posix
