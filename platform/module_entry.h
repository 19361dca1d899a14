// What the backend's load and unload hooks (DllMain, the shared object's constructor and
// destructor) call in the module.
#pragma once

namespace velm {

// The host has loaded the module: run the application object's InitInstance.
void OnModuleLoad();
// The host unloads the module (bProcessExit false) or the process ends (true: every other thread
// is gone already, nothing may be waited for).
void OnModuleUnload(bool bProcessExit);

}  // namespace velm
