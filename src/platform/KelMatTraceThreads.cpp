#include "platform/KelMatTraceThreads.h"

#if defined(KELMAT_THREADS_FROM_DLL)
#include "platform/KelMatTraceWindows.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

namespace KelMatTraceThreads {

// False until the entry point has counted: the DLL's static constructors run
// before it, and what they trace is collected, which is never wrong.
std::atomic<bool> singleThreaded{false};

namespace {

// Whether the calling thread is the only one of the process. Toolhelp lists
// every thread of the system, each with its process; a failed snapshot counts
// as other threads.
bool AloneInProcess() noexcept {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD process = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  int others = 0;
  bool seenSelf = false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process) {
      if (entry.th32ThreadID == self) {
        seenSelf = true;
      } else {
        ++others;
      }
    }
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return seenSelf && others == 0;
}

}  // namespace

}  // namespace KelMatTraceThreads

// The DLL's entry point, called by the C runtime's after the static
// constructors at load, and by the loader in each thread that starts while
// the DLL is loaded, before the thread's own code.
//
// It runs under the loader lock, like everything a DLL does at load (the
// static constructors too): there is no later moment at load outside it. What
// the lock forbids is loading a library, or waiting for another thread that
// may need the lock; a Toolhelp snapshot does neither (kernel32 only, which
// every process has loaded). While the lock is held no other thread can start
// its code either: if the snapshot sees this thread alone, only this thread
// can start the next one, and that thread's notification comes after this one.
//
// Threads that the system starts without these notifications (the loader's
// own workers) run none of the application's code, so none of the library's.
namespace {
void Notified(DWORD reason) noexcept {
  if (reason == DLL_PROCESS_ATTACH) {
    if (KelMatTraceThreads::AloneInProcess())
      KelMatTraceThreads::singleThreaded.store(true, std::memory_order_relaxed);
  } else if (reason == DLL_THREAD_ATTACH) {
    KelMatTraceThreads::singleThreaded.store(false, std::memory_order_relaxed);
  }
}

// The same notifications reach a module's TLS callbacks, in a program too:
// the unit tests link the library's objects into their program, where no
// DllMain runs. In the DLL both are called; either count is right.
void NTAPI OnTlsNotification(PVOID, DWORD reason, PVOID) { Notified(reason); }
}  // namespace

extern "C" __attribute__((section(".CRT$XLK"), used))
const PIMAGE_TLS_CALLBACK kelmatThreadsTlsCallback = &OnTlsNotification;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  Notified(reason);
  return TRUE;
}
#endif
