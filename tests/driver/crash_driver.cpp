// A process that dies while a trace file is open, for the crash tests.
//
//   crash_driver <how> <lines>
//
// Writes <lines> lines to vtrace::info, leaves one more line open and then
// ends as <how> says: "null" (a write through a null pointer), "divide" (an
// integer division by zero), "known" (prints "fault-at <function> <address>
// <thread>", the first two in hexadecimal, and writes to <address> from the
// exported function KelMatCrashDriverFaultAt at <function>, called by
// KelMatCrashDriverCallFaultAt), "abort",
// "throw" (an exception nobody catches),
// "raise-SIGBUS" and the like, "threads" (two threads write through a null
// pointer at once), "elsewhere" (after a second thread has run, leaves a line
// open on a stream over a string of its own and writes through a null
// pointer), "wait" (prints "ready" and waits for a signal
// from the parent) or "exit" (returns from main).
//
//   crash_driver append <program>
//
// Writes two lines and flushes them, then runs <program> ("crash_driver exit 0"
// with the same environment: a second process on the same trace file) and
// writes one more line when it is done.
//
//   crash_driver busy <faulting thread> <threads> <ready after>
//
// <threads> threads (1: the main thread alone) each write numbered lines
// "t=T i=I <filler>" as fast as they can, several insertions a line; the
// thread numbered <faulting thread> writes through a null pointer after a
// few thousand lines (-1: none, the parent sends a signal instead). The main
// thread prints "ready" after <ready after> lines. With
// KELMAT_TEST_ENDED_LINES naming a file of 17 64-bit words, shared with the
// parent and outliving the process, each thread T stores in word T how many
// of its lines had ended (returned from their std::endl) before word 16 was
// set: by the parent before it sends its signal, by the driver before its
// fault. Those lines must all be in the trace file.
//
//   crash_driver flush-signal <writes> [<signal>]
//
// Writes numbered lines; the <writes>-th write(2) or writev(2) to the trace
// file raises <signal> (SIGTERM unless given) the moment the kernel has taken
// its bytes.
//
//   crash_driver handlers [<file>]
//
// Prints who handles each watched signal: at load, then after a control call
// that opens <file> (when given), then after one that sets standard output.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#if !defined(_WIN32)
#include <sstream>
#include <thread>
#include <vector>
#endif

#include "Faults.h"
#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
// No wingdi.h, whose ERROR macro would meet the trace level's name.
#define NOGDI
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#if !defined(_WIN32)
#include <sys/syscall.h>
#include <sys/uio.h>

// The library's writes to the trace file, seen from here: once armed, the
// countdown'th of them raises `signalRaised` right after the kernel took its
// bytes.
std::atomic<int> signalAfterWrites{0};
int signalRaised = SIGTERM;

namespace {
constexpr int kCountedThreads = 16;
std::atomic<long long>* endedLines = nullptr;  // and, after them, the word that stops them

void StopCounting() {
  if (endedLines != nullptr) endedLines[kCountedThreads].store(1);
}

void MapEndedLines() {
  const char* path = std::getenv("KELMAT_TEST_ENDED_LINES");
  if (path == nullptr) return;
  const int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  const size_t size = (kCountedThreads + 1) * sizeof(long long);
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shared != MAP_FAILED) endedLines = static_cast<std::atomic<long long>*>(shared);
  }
  close(fd);
}

void CountWrite(int fd, ssize_t written) {
  if (fd > 2 && written > 0 && signalAfterWrites.load() > 0 && --signalAfterWrites == 0) {
    StopCounting();
    raise(signalRaised);
  }
}
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length) {
  const ssize_t written = syscall(SYS_write, fd, data, length);
  CountWrite(fd, written);
  return written;
}

extern "C" ssize_t writev(int fd, const struct iovec* pieces, int count) {
  const ssize_t written = syscall(SYS_writev, fd, pieces, count);
  CountWrite(fd, written);
  return written;
}
#endif

// The crash tests look for these names in the report: exported (the driver is
// linked with ENABLE_EXPORTS), unmangled, and kept whole, as neither inlining
// nor a clone for the constant argument would be named in the dynamic symbol
// table.
#if defined(_WIN32)
#define KELMAT_DRIVER_EXPORT
#else
#define KELMAT_DRIVER_EXPORT __attribute__((visibility("default")))
#endif
extern "C" {

// Within the first page, which is never mapped: a member of a null object.
const std::uintptr_t kKelMatCrashDriverFaultAddress = 0x2468;

KELMAT_DRIVER_EXPORT __attribute__((noipa, no_sanitize_undefined)) void KelMatCrashDriverFaultAt(
    std::uintptr_t address) {
  *reinterpret_cast<volatile int*>(address) = 1;
}

KELMAT_DRIVER_EXPORT __attribute__((noipa)) void KelMatCrashDriverCallFaultAt(
    std::uintptr_t address) {
  KelMatCrashDriverFaultAt(address);
  // No jump instead of the call: this frame stays on the stack.
  __asm__ __volatile__("" ::: "memory");
}
}

namespace {

// Long enough that a few lines fill the trace file's buffer.
const char kFiller[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct Signal {
  const char* name;
  int number;
};

const Signal kSignals[] = {
#if !defined(_WIN32)
    {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE}, {"SIGILL", SIGILL},
    {"SIGABRT", SIGABRT}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},
#else
    {"SIGABRT", SIGABRT},
#endif
};

void PrintHandlers(const char* when) {
  std::printf("%s:", when);
  for (const Signal& s : kSignals) {
#if !defined(_WIN32)
    struct sigaction current {};
    sigaction(s.number, nullptr, &current);
    const bool info = (current.sa_flags & SA_SIGINFO) != 0;
    const char* who = !info && current.sa_handler == SIG_DFL   ? "default"
                      : !info && current.sa_handler == SIG_IGN ? "ignored"
                                                               : "handler";
#else
    void (*const current)(int) = signal(s.number, SIG_DFL);
    signal(s.number, current);
    const char* who = current == SIG_DFL ? "default" : current == SIG_IGN ? "ignored" : "handler";
#endif
    std::printf(" %s=%s", s.name, who);
  }
  std::printf("\n");
}

using kelmat_test::DivideByZero;
using kelmat_test::WriteThroughNull;

int readyAfter = -1;

[[maybe_unused]] void BusyLines(int thread, int faultAfter) {  // POSIX scenarios only
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  for (int i = 0;; ++i) {
    if (thread == 0 && i == readyAfter) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    trace.Log("Busy.cpp", 0) << "t=" << thread << " i=" << i << ' ' << kFiller << std::endl;
#if !defined(_WIN32)
    if (endedLines != nullptr && thread < kCountedThreads && endedLines[kCountedThreads] == 0) {
      endedLines[thread].store(i + 1);
    }
#endif
    if (i == faultAfter) {
      trace << "t=" << thread << " open";
#if !defined(_WIN32)
      StopCounting();
#endif
      WriteThroughNull();
    }
  }
}

[[noreturn]] void Die(const char* how) {
  if (std::strcmp(how, "null") == 0) {
    WriteThroughNull();
  } else if (std::strcmp(how, "divide") == 0) {
    DivideByZero();
  } else if (std::strcmp(how, "known") == 0) {
#if defined(_WIN32)
    const unsigned long thread = GetCurrentThreadId();
#else
    const auto thread = static_cast<unsigned long>(syscall(SYS_gettid));
#endif
    std::printf("fault-at %llx %llx %lu\n",
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(&KelMatCrashDriverFaultAt)),
                static_cast<unsigned long long>(kKelMatCrashDriverFaultAddress), thread);
    std::fflush(stdout);
    KelMatCrashDriverCallFaultAt(kKelMatCrashDriverFaultAddress);
#if !defined(_WIN32)
  } else if (std::strcmp(how, "threads") == 0) {
    std::atomic<int> waiting{2};
    const auto fault = [&waiting] {
      --waiting;
      while (waiting.load() > 0) {
      }
      WriteThroughNull();
    };
    std::thread first(fault);
    std::thread second(fault);
    first.join();
    second.join();
  } else if (std::strcmp(how, "elsewhere") == 0) {
    // Once a second thread has run, lines are collected until they end; one
    // left open on a stream of the application's own is not the trace
    // file's.
    std::thread([] {}).join();
    std::ostringstream other;
    KelMatTraceStream elsewhere(&other);
    elsewhere << "elsewhere";
    WriteThroughNull();
#endif
  } else if (std::strcmp(how, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(how, "throw") == 0) {
    throw std::runtime_error("nobody catches this");
  } else if (std::strncmp(how, "raise-", 6) == 0) {
    for (const Signal& s : kSignals) {
      if (std::strcmp(how + 6, s.name) == 0) std::raise(s.number);
    }
  } else if (std::strcmp(how, "wait") == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
#if !defined(_WIN32)
    for (int i = 0; i < 60000; ++i) usleep(1000);  // the parent gives up long before
#endif
  } else if (std::strcmp(how, "exit") == 0) {
    std::exit(0);
  }
  std::fprintf(stderr, "still alive after '%s'\n", how);
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  const char* how = argc > 1 ? argv[1] : "";
  if (std::strcmp(how, "handlers") == 0) {
    PrintHandlers("load");
    if (argc > 2) {
      KelMatTracePrivate::SetTraceOutputFile(argv[2]);
      PrintHandlers("file");
    }
    KelMatTracePrivate::SetTraceOutputFile("");
    PrintHandlers("stdout");
    return 0;
  }
  if (std::strcmp(how, "append") == 0 && argc > 2) {
    // Longer than what the child writes: a parent that kept its own offset
    // would leave a hole after the child's text.
    vtrace::info.Log("Parent.cpp", 1) << "parent, first" << std::endl
                                      << "parent, first again" << std::endl;
    // Keeps the file and flushes it: the line is on disk before the child
    // empties the file.
    KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::VERBOSE);
#if !defined(_WIN32)
    const pid_t child = fork();
    if (child == 0) {
      execl(argv[2], argv[2], "exit", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
#else
    _spawnl(_P_WAIT, argv[2], argv[2], "exit", "0", nullptr);
#endif
    vtrace::info.Log("Parent.cpp", 2) << "parent, second" << std::endl;
    return 0;
  }
#if !defined(_WIN32)
  // The default action of most of these signals dumps core; the tests need
  // the status, not the core file.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // The busy writers stop only at their signal; one left behind by a test
  // that gave up on it would fill the disk. SIGALRM, which the library does
  // not watch, ends it.
  alarm(120);
  MapEndedLines();
  if (std::strcmp(how, "busy") == 0 && argc > 4) {
    const int faulting = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    readyAfter = std::atoi(argv[4]);
    std::vector<std::thread> running;
    for (int t = 1; t < threads; ++t) {
      running.emplace_back(BusyLines, t, t == faulting ? 3000 + t * 97 : -1);
    }
    BusyLines(0, faulting == 0 ? 3000 : -1);
  }
  if (std::strcmp(how, "flush-signal") == 0 && argc > 2) {
    if (argc > 3) signalRaised = std::atoi(argv[3]);
    signalAfterWrites = std::atoi(argv[2]);
    BusyLines(0, -1);
  }
#endif
  const int lines = argc > 2 ? std::atoi(argv[2]) : 0;
  for (int i = 0; i < lines; ++i) {
    vtrace::info.Log("Crash.cpp", i + 1) << "line " << i << std::endl;
  }
  vtrace::info.Log("Crash.cpp", 0) << "left open";
  Die(how);
}
