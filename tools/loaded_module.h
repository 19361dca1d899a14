// The module loaded the way the agent's other modules load it: LoadLibraryA / dlopen, and the four
// exports looked up by name. Shared by the demo host and the test host.
#pragma once

#include <string>

#include "velmlog.h"

#if defined(_WIN32)
#include "platform/win32/win32_windows.h"
#else
#include <dlfcn.h>
#endif

namespace velm::tools {

class LoadedModule {
 public:
  enum class LoadResult { Ok, NotLoaded, ExportMissing };

  // A host that ends without unloading leaves the module to the process exit.
  ~LoadedModule() = default;

  // On failure *pstrError says why; an export that is missing leaves the module loaded.
  LoadResult Load(const std::string& strPath, std::string* pstrError) {
#if defined(_WIN32)
    m_h = LoadLibraryA(strPath.c_str());
    if (!m_h) {
      *pstrError = "LoadLibraryA(" + strPath + ") failed: " + std::to_string(GetLastError());
      return LoadResult::NotLoaded;
    }
#else
    m_h = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_h) {
      const char* pszError = dlerror();
      *pstrError = "dlopen(" + strPath + ") failed: " + (pszError ? pszError : "");
      return LoadResult::NotLoaded;
    }
#endif
    pfnWriteDebug = reinterpret_cast<PFN_WriteDebug>(Find("WriteDebug"));
    pfnWriteNormalLog = reinterpret_cast<PFN_WriteNormalLog>(Find("WriteNormalLog"));
    pfnWriteAlarmLog = reinterpret_cast<PFN_WriteAlarmLog>(Find("WriteAlarmLog"));
    pfnGetNetWorkState = reinterpret_cast<PFN_GetNetWorkState>(Find("GetNetWorkState"));
    if (!pfnWriteDebug || !pfnWriteNormalLog || !pfnWriteAlarmLog || !pfnGetNetWorkState) {
      *pstrError = "an export is missing";
      return LoadResult::ExportMissing;
    }
    return LoadResult::Ok;
  }

  // In the service host this stops the module's threads (the controller is deleted at unload).
  void Unload() {
    if (!m_h) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(m_h));
#else
    dlclose(m_h);
#endif
    m_h = nullptr;
    pfnWriteDebug = nullptr;
    pfnWriteNormalLog = nullptr;
    pfnWriteAlarmLog = nullptr;
    pfnGetNetWorkState = nullptr;
  }

  bool Loaded() const { return m_h != nullptr; }

  PFN_WriteDebug pfnWriteDebug = nullptr;
  PFN_WriteNormalLog pfnWriteNormalLog = nullptr;
  PFN_WriteAlarmLog pfnWriteAlarmLog = nullptr;
  PFN_GetNetWorkState pfnGetNetWorkState = nullptr;

 private:
  void* Find(const char* pszName) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_h), pszName));
#else
    return dlsym(m_h, pszName);
#endif
  }

  void* m_h = nullptr;
};

}  // namespace velm::tools
