// The DLL entry: the module's load and unload hooks, and the backend's view of the unload.
#include "platform/module_entry.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
  switch (dwReason) {
    case DLL_PROCESS_ATTACH:
      velm::win32::SetModuleInstance(hInstance);
      // Fails quietly when the runtime's static TLS needs the thread notifications; we ignore
      // them either way.
      ::DisableThreadLibraryCalls(hInstance);
      try {
        velm::OnModuleLoad();
      } catch (...) {
        // The load never fails because of the start-up sequence.
      }
      return TRUE;

    case DLL_PROCESS_DETACH: {
      // lpReserved is set when the process ends: every other thread is gone already.
      const bool bProcessExit = lpReserved != nullptr;
      velm::win32::BeginLoaderDetach(bProcessExit);
      try {
        velm::OnModuleUnload(bProcessExit);
      } catch (...) {
      }
      // No thread may outlive the mapping of the module's code.
      velm::win32::FinishThreadsAtUnload();
      velm::win32::EndLoaderDetach();
      return TRUE;
    }

    default:
      return TRUE;
  }
}
