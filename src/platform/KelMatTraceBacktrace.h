#ifndef KelMatTraceBacktrace_h
#define KelMatTraceBacktrace_h

#include <cstddef>

// KelMatTraceBacktrace
//
// The lines of a crash report: where the fault was, the frames of the
// crashing thread's stack, each named by its module and, where the module's
// symbol tables have one, its symbol, and then, on Linux, one line for each
// module the frames name, with its path and build ID. The caller gives each
// line its header and its line feed.
//
// Written for fatal-signal handlers and exception filters. Apart from
// Prepare(), every function here is async-signal-safe on Linux: no
// allocation, no stdio, no lock of the library's, of the C library's or of
// the dynamic loader's. The stack is walked by the compiler's unwinder, which
// finds each module's unwind tables without a lock (libgcc of GCC 12 on glibc
// 2.35 and later; older ones ask dl_iterate_phdr(), which locks). A smashed
// stack sends the unwinder to any address: while it walks, SIGSEGV and SIGBUS
// are caught (a process-wide disposition, put back after the walk), so a
// fault ends the walk with the frames found before it, not the process; a
// fault that another thread meets meanwhile waits for the walk to end and
// then meets the disposition it had. Modules come from /proc/self/maps, read
// with open() and read(); symbols from the dynamic symbol tables the loader
// mapped, each read checked against the module's readable mappings, and from
// the full symbol table of the module's file, read with pread(): the file
// the module was loaded from when its build ID is the loaded one's, or for a
// stripped module the file of its debugging information that its build ID
// names under /usr/lib/debug/.build-id/. dladdr() and backtrace_symbols_fd()
// are not used: both take the loader's lock, which a thread stopped in
// dlopen() may hold forever. Without /proc the lines give addresses alone.
// errno may change. A call needs at most 4 KiB of stack, the unwinder's
// included (an alternate signal stack needs that on top of the kernel's
// signal frame, and a fault that ends the walk one more signal frame).
//
// On Windows the modules come from GetModuleHandleEx() and
// GetModuleFileName(), which may take the loader lock; lines give a module
// and an offset, never a symbol (executables export none), and no module
// lines follow. The interrupted frames are walked from a copy of the
// exception's CONTEXT: 1.2 KiB more on a stack that may be nearly used up.
namespace KelMatTraceBacktrace {

// Frame lines emitted at the most, innermost first.
constexpr int kMaxFrames = 32;
// The longest line; a longer symbol or module name is cut, ending in "...".
constexpr std::size_t kMaxLineLength = 512;
// Lines that EmitFault() and EmitInterruptedFrames() give at the most: the
// fault line, the frames and a module line for each frame.
constexpr int kMaxReportLines = 1 + 2 * kMaxFrames;

// Receives one finished line: `length` bytes at `text`, neither terminated
// nor ended by a line feed, valid for the call only.
using Emit = void (*)(void* context, const char* text, std::size_t length);

// KelMatTraceBacktrace::Prepare()
//
// Call where the crash handlers are installed, in normal context: the first
// walk of a stack initialises the unwinder (a pthread_once, the lazy binding
// of its entry points), and the first report binds the calls it makes, which
// a handler must not be the first to do. Does its work once per process;
// later calls return at once. Nothing is kept of the modules: a module
// loaded later is found at the crash.
void Prepare() noexcept;

// KelMatTraceBacktrace::EmitFault()
//
// Emits one line:
//   "fault address 0x0000000000000010, thread 4242"   with `hasAddress`
//   "thread 4242"                                      without
// Addresses are written as 0x and 16 lowercase hexadecimal digits.
void EmitFault(bool hasAddress, const void* address, unsigned long thread, Emit emit,
               void* context) noexcept;

// KelMatTraceBacktrace::EmitFrames()
//
// Emits this thread's stack from the caller of EmitFrames() outward, after
// `skip` more frames (at most 16), in up to kMaxFrames lines:
//   "#00 0x000055d0c0a1b2c3 crash_driver(CrashHere+0x12)"  module(symbol+offset)
//   "#01 0x00007f0a12345678 libc.so.6+0x271ca"             module+offset from its base
//   "#02 0x00007f0a12345678"                               nothing known
// The index has two decimal digits, offsets are 0x and the fewest lowercase
// hexadecimal digits. Every frame but one a signal interrupted shows its
// return address, which points after the call: it is printed as it is, and
// it is named by the byte before it, the call's last, so a call that ends its
// function is not put in the next one (the offset may then equal the
// function's size). The module is the file's name without its directory;
// the symbol is its raw name, mangled (demangling allocates): the dynamic
// symbol the loader would give, or a function of the full symbol table that
// starts closer before the address (a static or hidden one, one of an
// executable linked without -rdynamic). A module whose file has no full
// table, and no debugging file under its build ID, names only what it
// exports.
//
// On Linux a line for each module the frames name follows them, in the
// order they first name it:
//   "module /usr/lib/x86_64-linux-gnu/libc.so.6 build-id 93ac...8a40 base 0x00007f0a12200000"
// its path as /proc/self/maps gives it ("[vdso]" for the kernel's), its GNU
// build ID as the loaded image holds it (left out when it has none) and its
// base, from which the frames' module+offset counts.
void EmitFrames(int skip, Emit emit, void* context) noexcept;

// KelMatTraceBacktrace::EmitInterruptedFrames()
//
// From a signal handler or an exception filter: the same lines, starting at
// the frame that was interrupted (the faulting instruction, or where the
// thread was when an asynchronous signal arrived), whatever the handler's
// own frames are. `machineContext` is the third argument of an SA_SIGINFO
// handler (a ucontext_t*), or on Windows EXCEPTION_POINTERS::ContextRecord
// (a CONTEXT*, walked as it is); it may be null. When no frame is found to
// have been interrupted, the interrupted instruction alone is given from the
// context, or without one the frames from the caller outward.
void EmitInterruptedFrames(const void* machineContext, Emit emit, void* context) noexcept;

// KelMatTraceBacktrace::FormatFrame()
//
// Writes the line that EmitFrames() would give `address` as frame `index`
// (0 to 99) into `out`, which has room for kMaxLineLength bytes, and returns
// its length. `returnAddress` says the address follows a call.
// Async-signal-safe.
std::size_t FormatFrame(int index, const void* address, bool returnAddress, char* out) noexcept;

}  // namespace KelMatTraceBacktrace

#endif
