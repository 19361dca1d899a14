// The shared object's load and unload hooks. The module's statics are all constant-initialised,
// so the constructor may run start-up at once. When the host unloads the library (dlclose) the
// destructor runs before the static destructors; when the process exits (exit, or a return from
// main) with the library still loaded, the static destructors have run first, and the
// destructor must not touch the module's objects any more.
#include "platform/module_entry.h"
#include "platform/posix/posix_platform.h"

namespace {

// Constant-initialised and trivially destructible, so it stays readable after every static
// destructor of the library has run.
bool s_bStaticsDestroyed = false;

// Its destructor runs with the other static destructors: only at process exit does that happen
// before the unload hook.
struct CStaticsSentinel {
  ~CStaticsSentinel() { s_bStaticsDestroyed = true; }
};
CStaticsSentinel s_sentinel;

__attribute__((constructor)) void VelmOnLoad() { velm::OnModuleLoad(); }

__attribute__((destructor)) void VelmOnUnload() {
  // At process exit the host must not wait for the module's threads; they end with the process.
  const bool bProcessExit = s_bStaticsDestroyed;
  velm::OnModuleUnload(bProcessExit);
  if (!bProcessExit) velm::posix::FinishThreadsAtUnload();
}

}  // namespace
