// A process that reports its own crash, for the backtrace tests. Built from
// the report's unit directly, without the library.
//
//   backtrace_driver <how> <file>
//
// Writes "probe <interrupted> <caller> <thread>" to <file>: the addresses of
// the function that will be interrupted and of the one that calls it, and
// this thread's id. Then installs a handler that appends the fault line and
// the interrupted frames, one per line, and ends the process with status 42;
// then: "fault" writes through a null pointer, "altstack" does the same with
// the handler on an alternate signal stack just large enough for the kernel's
// signal frame and what the report is said to need, "wait" prints "ready" and spins
// until a signal arrives, "plugin" loads the module <plugin> (after the
// report was prepared) and calls the function of it that writes through a
// null pointer. On Windows an unhandled-exception filter reports "fault".
//
//   backtrace_driver plugin <file> <plugin>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/KelMatTraceBacktrace.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dlfcn.h>

#include <csignal>
#endif

// Exported with distinctive names: the report must name them.
namespace backtrace_driver {

// The sanitizer build must let the fault happen: its checks would report it
// and exit instead. Volatile both ways: the compiler may neither drop the
// store nor replace it by a trap of its own.
__attribute__((noinline, no_sanitize_undefined)) void FaultInKelMatBacktraceDriver() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

volatile bool forever = true;

__attribute__((noinline)) void SpinInKelMatBacktraceDriver() {
  while (forever) {
  }
}

__attribute__((noinline)) void CallFromKelMatBacktraceDriver(void (*what)()) {
  what();
  // No jump instead of the call: the caller keeps its frame.
  __asm__ __volatile__("" ::: "memory");
}

}  // namespace backtrace_driver

namespace {

int out = -1;

void WriteAll(const char* text, std::size_t length) {
  while (length > 0) {
#if defined(_WIN32)
    const int written = _write(out, text, static_cast<unsigned>(length));
#else
    const ssize_t written = write(out, text, length);
#endif
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void WriteLine(void*, const char* text, std::size_t length) {
  WriteAll(text, length);
  WriteAll("\n", 1);
}

unsigned long ThisThread() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<unsigned long>(syscall(SYS_gettid));
#endif
}

#if defined(_WIN32)

LONG WINAPI OnException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  const bool access =
      record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2;
  KelMatTraceBacktrace::EmitFault(
      access, access ? reinterpret_cast<const void*>(record.ExceptionInformation[1]) : nullptr,
      ThisThread(), &WriteLine, nullptr);
  KelMatTraceBacktrace::EmitInterruptedFrames(info->ContextRecord, &WriteLine, nullptr);
  _exit(42);
}

void Install(bool) { SetUnhandledExceptionFilter(&OnException); }

#else

void OnSignal(int number, siginfo_t* info, void* machineContext) {
  const bool fault = number == SIGSEGV || number == SIGBUS;
  KelMatTraceBacktrace::EmitFault(fault, fault ? info->si_addr : nullptr, ThisThread(), &WriteLine,
                                  nullptr);
  KelMatTraceBacktrace::EmitInterruptedFrames(machineContext, &WriteLine, nullptr);
  _exit(42);
}

// The stack the report is said to need, the unwinder's included, on top of
// the kernel's signal frame; the sanitizer build's frames are larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kReportStack = 8 * 1024;
#else
constexpr std::size_t kReportStack = 4 * 1024;
#endif
char alternateStack[64 * 1024];

// The kernel's signal frame grows with the processor's register state.
std::size_t SignalFrameSize() {
#if defined(AT_MINSIGSTKSZ)
  const unsigned long given = getauxval(AT_MINSIGSTKSZ);
  if (given != 0) return given;
#endif
  return MINSIGSTKSZ;
}

void Install(bool onAlternateStack) {
  struct sigaction action {};
  action.sa_sigaction = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  if (onAlternateStack) {
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = SignalFrameSize() + kReportStack;
    sigaltstack(&stack, nullptr);
    action.sa_flags |= SA_ONSTACK;
  }
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* how = argv[1];
#if defined(_WIN32)
  out = _open(argv[2], _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
#endif
  if (out < 0) return 2;
  KelMatTraceBacktrace::Prepare();
  const bool wait = std::strcmp(how, "wait") == 0;
  void (*interrupted)() = wait ? &backtrace_driver::SpinInKelMatBacktraceDriver
                               : &backtrace_driver::FaultInKelMatBacktraceDriver;
#if !defined(_WIN32)
  const bool plugin = std::strcmp(how, "plugin") == 0;
  if (plugin) {
    void* const module = argc > 3 ? dlopen(argv[3], RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* const entry =
        module != nullptr ? dlsym(module, "KelMatBacktracePluginFunction") : nullptr;
    if (entry == nullptr) return 2;
    interrupted = reinterpret_cast<void (*(*)())()>(entry)();
  }
#else
  const bool plugin = false;
#endif
  char probe[128];
  const int length = std::snprintf(
      probe, sizeof probe, "probe %llx %llx %lu\n",
      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(interrupted)),
      static_cast<unsigned long long>(
          reinterpret_cast<std::uintptr_t>(&backtrace_driver::CallFromKelMatBacktraceDriver)),
      ThisThread());
  WriteAll(probe, static_cast<std::size_t>(length));
  Install(std::strcmp(how, "altstack") == 0);
  if (wait) {
    std::printf("ready\n");
    std::fflush(stdout);
  } else if (std::strcmp(how, "fault") != 0 && std::strcmp(how, "altstack") != 0 && !plugin) {
    return 2;
  }
  backtrace_driver::CallFromKelMatBacktraceDriver(interrupted);
  return 3;
}
