// Calls that may block for a long time, made so that an unload need not wait for them.
//
// A send-file thread spends its life in calls of the internet client, and Wine's cannot be
// interrupted (win32_ftp.cpp): a call waiting for a server's reply returns after 30 s, and a
// data write the server stopped reading never does. So such a call is made through a stub that
// lives in memory of its own, outside the module's image, and the call returns into the stub,
// not into the module. When the module is unloaded while the call runs, the unload abandons it
// (AbandonCall): the thread will never run the module's code again. Once the call returns,
// the stub sees that, closes the thread's internet session and ends the thread, touching
// nothing but its slot, which lives in the process heap, and functions of system DLLs that stay
// loaded. The stub's memory is given back at the unload unless a call was abandoned; then it stays
// for the life of the process.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/win32/win32_api.h"
#include "platform/win32/win32_backend.h"
#include "platform/win32/win32_libraries.h"

#if !defined(__i386__)
#error "The outside-call stub is written for 32-bit x86"
#endif

namespace velm::win32 {

enum : LONG { kSlotIdle = 0, kSlotInCall = 1, kSlotInFixedCall = 2, kSlotAbandoned = 3 };

constexpr size_t kMostOutsideArgs = 8;

// The stub reads and writes this at fixed offsets (see the stub below).
struct CallSlot {
  const void* pfn;               // 0: the system function to call (stdcall)
  DWORD nArgs;                   // 4
  DWORD args[kMostOutsideArgs];  // 8: its arguments, first to last
  volatile LONG nState;          // 40: kSlot...
  LONG nRunning;                 // 44: the state while this call runs
  const void* pfnCloseHandle;    // 48: InternetCloseHandle
  HINTERNET hSession;            // 52: closed when the call was abandoned
  const void* pfnExitThread;     // 56: ExitThread
};
static_assert(offsetof(CallSlot, pfn) == 0 && offsetof(CallSlot, nArgs) == 4 &&
              offsetof(CallSlot, args) == 8 && offsetof(CallSlot, nState) == 40 &&
              offsetof(CallSlot, nRunning) == 44 && offsetof(CallSlot, pfnCloseHandle) == 48 &&
              offsetof(CallSlot, hSession) == 52 && offsetof(CallSlot, pfnExitThread) == 56);

}  // namespace velm::win32

// DWORD __cdecl OutsideCallStub(CallSlot* pSlot): pushes the arguments, calls pSlot->pfn, and
// sets the slot idle again when it still shows the call running. When the unload abandoned the
// call meanwhile, the slot shows that instead: the stub closes the session, if any, and ends the
// thread with ExitThread(0). Only relative jumps and the slot are used, so the bytes from the
// function's start to its end label run wherever they are copied. The thread's last error is
// left as the call set it.
extern "C" __attribute__((naked)) void OutsideCallStub() {
  __asm__(
      "  pushl %ebp\n"
      "  movl %esp, %ebp\n"
      "  pushl %ebx\n"
      "  movl 8(%ebp), %ebx\n"
      "  movl 4(%ebx), %ecx\n"
      "1:\n"
      "  testl %ecx, %ecx\n"
      "  jz 2f\n"
      "  pushl 4(%ebx,%ecx,4)\n"
      "  decl %ecx\n"
      "  jmp 1b\n"
      "2:\n"
      "  call *(%ebx)\n"
      "  leal -4(%ebp), %esp\n"
      "  movl %eax, %edx\n"
      "  movl 44(%ebx), %eax\n"
      "  xorl %ecx, %ecx\n"
      "  lock cmpxchgl %ecx, 40(%ebx)\n"
      "  jne 3f\n"
      "  movl %edx, %eax\n"
      "  popl %ebx\n"
      "  popl %ebp\n"
      "  ret\n"
      "3:\n"
      "  movl 52(%ebx), %eax\n"
      "  testl %eax, %eax\n"
      "  jz 4f\n"
      "  pushl %eax\n"
      "  call *48(%ebx)\n"
      "4:\n"
      "  pushl $0\n"
      "  call *56(%ebx)\n"
      "velm_outside_call_stub_end:\n");
}

extern "C" const unsigned char g_outsideCallStubEnd[] __asm__("velm_outside_call_stub_end");

namespace velm::win32 {

namespace {

using PfnStub = DWORD(__cdecl*)(CallSlot*);

const unsigned char* StubStart() {
  return reinterpret_cast<const unsigned char*>(reinterpret_cast<const void*>(&OutsideCallStub));
}

// The stub's copy, made when the module is loaded.
class StubPage {
 public:
  StubPage() {
    const size_t nSize = static_cast<size_t>(g_outsideCallStubEnd - StubStart());
    void* p = ::VirtualAlloc(nullptr, nSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) return;
    memcpy(p, StubStart(), nSize);
    DWORD dwOld = 0;
    if (!::VirtualProtect(p, nSize, PAGE_EXECUTE_READ, &dwOld)) {
      ::VirtualFree(p, 0, MEM_RELEASE);
      return;
    }
    ::FlushInstructionCache(::GetCurrentProcess(), p, nSize);
    m_pfnStub = reinterpret_cast<PfnStub>(p);
  }
  ~StubPage() {
    if (m_pfnStub && !m_bKept.load())
      ::VirtualFree(reinterpret_cast<void*>(m_pfnStub), 0, MEM_RELEASE);
  }
  StubPage(const StubPage&) = delete;
  StubPage& operator=(const StubPage&) = delete;

  PfnStub Stub() const { return m_pfnStub; }
  void KeepForGood() { m_bKept.store(true); }

 private:
  PfnStub m_pfnStub = nullptr;
  std::atomic<bool> m_bKept{false};
};
StubPage g_stubPage;

// The slot of the calling thread (one the module made for it), in a TLS index of the system's,
// which needs no library of ours.
class SlotIndex {
 public:
  SlotIndex() : m_dwIndex(::TlsAlloc()) {}
  ~SlotIndex() {
    if (m_dwIndex != TLS_OUT_OF_INDEXES) ::TlsFree(m_dwIndex);
  }
  SlotIndex(const SlotIndex&) = delete;
  SlotIndex& operator=(const SlotIndex&) = delete;
  CallSlot* Get() const {
    return m_dwIndex == TLS_OUT_OF_INDEXES ? nullptr
                                           : static_cast<CallSlot*>(::TlsGetValue(m_dwIndex));
  }
  void Set(CallSlot* pSlot) const {
    if (m_dwIndex != TLS_OUT_OF_INDEXES) ::TlsSetValue(m_dwIndex, pSlot);
  }

 private:
  DWORD m_dwIndex;
};
const SlotIndex g_slotIndex;

}  // namespace

CallSlot* NewCallSlot() {
  auto* pSlot =
      static_cast<CallSlot*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(CallSlot)));
  if (pSlot) pSlot->pfnExitThread = reinterpret_cast<const void*>(&::ExitThread);
  return pSlot;
}

void DeleteCallSlot(CallSlot* pSlot) {
  if (pSlot) ::HeapFree(::GetProcessHeap(), 0, pSlot);
}

void SetCurrentCallSlot(CallSlot* pSlot) { g_slotIndex.Set(pSlot); }

bool AbandonCall(CallSlot* pSlot) {
  if (!pSlot) return false;
  if (::InterlockedCompareExchange(&pSlot->nState, kSlotAbandoned, kSlotInCall) != kSlotInCall) {
    return pSlot->nState == kSlotAbandoned;
  }
  g_stubPage.KeepForGood();
  return true;
}

bool CallAbandoned(const CallSlot* pSlot) { return pSlot && pSlot->nState == kSlotAbandoned; }

CallSlot* CurrentCallSlot() { return g_slotIndex.Get(); }

DWORD CallOutsideRaw(const OutsideCall& call, const void* pfn, const DWORD* pArgs, size_t nArgs) {
  CallSlot local{};
  CallSlot* pSlot = g_slotIndex.Get();
  PfnStub pfnStub = g_stubPage.Stub();
  // Only a thread the module made can be abandoned. Any other one, and every one should the
  // stub's copy be missing, runs the stub in the module's image through a slot nobody else sees.
  if (!pSlot || !pfnStub) {
    pSlot = &local;
    pfnStub = reinterpret_cast<PfnStub>(reinterpret_cast<const void*>(StubStart()));
  }
  pSlot->pfn = pfn;
  pSlot->nArgs = static_cast<DWORD>(nArgs < kMostOutsideArgs ? nArgs : kMostOutsideArgs);
  for (DWORD i = 0; i < pSlot->nArgs; ++i) pSlot->args[i] = pArgs[i];
  pSlot->nRunning = call.bMayBeAbandoned ? kSlotInCall : kSlotInFixedCall;
  pSlot->pfnCloseHandle =
      reinterpret_cast<const void*>(WinInetLibrary().Function(kInternetCloseHandle));
  pSlot->hSession = call.hSession;
  ::InterlockedExchange(&pSlot->nState, pSlot->nRunning);
  return pfnStub(pSlot);
}

}  // namespace velm::win32
