// The shared object's load and unload hooks. The module's statics are all constant-initialised,
// so the constructor may run start-up at once; the destructor runs before the static
// destructors when the host unloads the library (dlclose) or the process exits.
#include "platform/module_entry.h"

namespace {

__attribute__((constructor)) void VelmOnLoad() { velm::OnModuleLoad(); }

__attribute__((destructor)) void VelmOnUnload() { velm::OnModuleUnload(false); }

}  // namespace
