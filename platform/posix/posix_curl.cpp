// libcurl, opened on first use rather than linked: a host that never uploads never maps it, nor
// the TLS, Kerberos, LDAP, SSH and compression libraries it needs. The service opens it at
// start-up, on the thread that loads the module (Platform::PreloadInternetClient).
//
// The FTP client calls libcurl by its own function names. They are defined here, hidden inside
// the module, and forward to the library's functions, which are looked up once, when it is
// opened. The module is linked with --no-undefined, so a libcurl function used without a
// forwarder here fails the build rather than the first upload.
#include "platform/posix/posix_curl.h"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "platform/posix/posix_platform.h"

namespace velm::posix {

namespace {

// The versioned name: the ABI the headers describe, whatever development link is installed.
constinit CurlLoader g_curlLoader("libcurl.so.4");

// The Win32 loader's numbers for the same failures.
constexpr WinError kErrModNotFound = 126;
constexpr WinError kErrProcNotFound = 127;
constexpr WinError kErrDllInitFailed = 1114;

template <typename Fn>
bool Resolve(void* hLibrary, const char* pszName, Fn* pFn, std::string* pstrCause) {
  void* p = dlsym(hLibrary, pszName);
  if (!p) {
    const char* pszError = dlerror();
    *pstrCause = pszError ? pszError : pszName;
    return false;
  }
  *pFn = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

Status CurlLoader::Load(std::string* pstrCause) {
  if (pstrCause) pstrCause->clear();
  std::call_once(m_once, [this, pstrCause] {
    std::string strCause;
    m_loaded = Open(&strCause);
    if (pstrCause) *pstrCause = strCause;
  });
  return m_loaded;
}

Status CurlLoader::Open(std::string* pstrCause) {
  void* hLibrary = dlopen(m_pszSoname, RTLD_NOW | RTLD_LOCAL);
  if (!hLibrary) {
    const char* pszError = dlerror();
    *pstrCause = pszError ? pszError : m_pszSoname;
    return Status(kErrModNotFound);
  }
  CurlEntryPoints& curl = m_curl;
  const bool bResolved = Resolve(hLibrary, "curl_global_init", &curl.global_init, pstrCause) &&
                         Resolve(hLibrary, "curl_easy_init", &curl.easy_init, pstrCause) &&
                         Resolve(hLibrary, "curl_easy_setopt", &curl.easy_setopt, pstrCause) &&
                         Resolve(hLibrary, "curl_easy_perform", &curl.easy_perform, pstrCause) &&
                         Resolve(hLibrary, "curl_easy_getinfo", &curl.easy_getinfo, pstrCause) &&
                         Resolve(hLibrary, "curl_easy_cleanup", &curl.easy_cleanup, pstrCause) &&
                         Resolve(hLibrary, "curl_easy_escape", &curl.easy_escape, pstrCause) &&
                         Resolve(hLibrary, "curl_free", &curl.free, pstrCause) &&
                         Resolve(hLibrary, "curl_slist_append", &curl.slist_append, pstrCause) &&
                         Resolve(hLibrary, "curl_slist_free_all", &curl.slist_free_all, pstrCause);
  if (!bResolved) {
    curl = CurlEntryPoints();
    dlclose(hLibrary);
    return Status(kErrProcNotFound);
  }
  if (curl.global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    *pstrCause = std::string(m_pszSoname) + ": curl_global_init failed";
    return Status(kErrDllInitFailed);
  }
  return Status();
}

Status PosixPlatform::PreloadInternetClient(std::string* pstrCause) {
  return g_curlLoader.Load(pstrCause);
}

Status PosixPlatform::LoadInternetClient(std::string* pstrCause) {
  return g_curlLoader.Load(pstrCause);
}

}  // namespace velm::posix

// The forwarders. Only reached once LoadInternetClient has succeeded: the FTP client opens no
// session before.
namespace {
const velm::posix::CurlEntryPoints& Curl() { return velm::posix::g_curlLoader.EntryPoints(); }
}  // namespace

extern "C" {

CURL* curl_easy_init() { return Curl().easy_init(); }

// The option's number says the type of its one argument.
CURLcode curl_easy_setopt(CURL* pCurl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = Curl().easy_setopt(pCurl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = Curl().easy_setopt(pCurl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = Curl().easy_setopt(pCurl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = Curl().easy_setopt(pCurl, option, va_arg(args, curl_off_t));
  } else {
    code = Curl().easy_setopt(pCurl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* pCurl) { return Curl().easy_perform(pCurl); }

// Every query's one argument is a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* pCurl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* pAnswer = va_arg(args, void*);
  va_end(args);
  return Curl().easy_getinfo(pCurl, info, pAnswer);
}

void curl_easy_cleanup(CURL* pCurl) { Curl().easy_cleanup(pCurl); }

char* curl_easy_escape(CURL* pCurl, const char* pszText, int nLength) {
  return Curl().easy_escape(pCurl, pszText, nLength);
}

void curl_free(void* p) { Curl().free(p); }

curl_slist* curl_slist_append(curl_slist* pList, const char* pszText) {
  return Curl().slist_append(pList, pszText);
}

void curl_slist_free_all(curl_slist* pList) { Curl().slist_free_all(pList); }

}  // extern "C"
