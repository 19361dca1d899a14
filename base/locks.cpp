// The module's locks (base/locks.h says what each guards). They are ready before the
// load hook runs start-up.
#include "base/locks.h"

namespace velm {

CCriticalSection g_LogWriteLock;
CCriticalSection g_BlackBoxListLock;
CCriticalSection g_FailedListLock;
CCriticalSection g_ConfigLock;

}  // namespace velm
