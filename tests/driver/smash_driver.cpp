// A process whose stack is smashed before it crashes, for the backtrace tests.
// Built with frame pointers, so that the unwinder finds each caller's frame
// through the saved one.
//
//   smash_driver <how> <file>
//
// Opens the trace file <file> with a control call, after installing a
// SIGSEGV handler of its own that ends the process with status 7 when <how>
// is "fault-handled". Then a function overwrites the frame pointer its
// caller saved, as a buffer overrun would, and writes through a null
// pointer ("fault", "fault-handled") or calls abort() ("abort"). The walk of
// the stack meets the smashed pointer: it must end there, and the process
// then ends as it would have without the library.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Faults.h"
#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"

#include <sys/resource.h>
#include <unistd.h>

// Exported with distinctive names: the report must name them.
namespace smash_driver {

// What an overrun of 'A's leaves in a pointer: not an address at all.
const std::uintptr_t kOverrun = 0x4141414141414141;

__attribute__((noinline)) void SmashInKelMatSmashDriver(bool abortAfter) {
  // The frame pointer points at the one its caller saved.
  auto* const saved = static_cast<std::uintptr_t volatile*>(__builtin_frame_address(0));
  *saved = kOverrun;
  if (abortAfter) std::abort();
  kelmat_test::WriteThroughNull();
}

__attribute__((noinline)) void CallFromKelMatSmashDriver(bool abortAfter) {
  SmashInKelMatSmashDriver(abortAfter);
  // No jump instead of the call: this function keeps its frame.
  __asm__ __volatile__("" ::: "memory");
}

}  // namespace smash_driver

namespace {

extern "C" void ExitSeven(int) { _exit(7); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string how = argv[1];
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (how == "fault-handled") std::signal(SIGSEGV, &ExitSeven);
  if (how != "fault" && how != "fault-handled" && how != "abort") return 2;
  KelMatTracePrivate::SetTraceOutputFile(argv[2]);
  vtrace::info.Log("Smash.cpp", 1) << "before the smash" << std::endl;
  smash_driver::CallFromKelMatSmashDriver(how == "abort");
  return 3;
}
