// A program that traces a line and then writes through a null pointer, two
// calls down, one of them inlined: `kelmattrace symbolize` must name each
// frame with its function, file and line (the lines marked "at:"). Built
// with and without debugging information by kelmattrace_symbolize.cmake;
// KELMAT_DEMO_CHANGED builds another program at the same path. Its
// functions are noipa: neither cloned nor seen through by the compiler.
#include "KelMatTrace.h"

namespace kelmat_demo {

// The sanitizer build must let the fault happen: its check would report the
// store through a null pointer and exit instead.
__attribute__((noipa, no_sanitize_undefined)) void Store(volatile int* where, int value) {
  *where = value;  // at: store
}

__attribute__((always_inline)) inline void Layer(volatile int* where) {
  Store(where, 7);  // at: layer
  __asm__ __volatile__("" ::: "memory");
}

__attribute__((noipa)) void Run(volatile int* where) {
  Layer(where);  // at: run
  __asm__ __volatile__("" ::: "memory");
}

}  // namespace kelmat_demo

int main() {
  vtrace::info << "about to crash" << std::endl;
#if defined(KELMAT_DEMO_CHANGED)
  vtrace::info << "another build" << std::endl;
#endif
  // Unknown to the compiler, which would otherwise put a trap of its own.
  volatile int* volatile nowhere = nullptr;
  kelmat_demo::Run(nowhere);  // at: main
  vtrace::info << "not reached" << std::endl;
  return 0;
}
