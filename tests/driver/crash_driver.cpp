// A process that dies while a trace file is open, for the crash tests.
//
//   crash_driver <how> <lines>
//
// Writes <lines> lines to vtrace::info, leaves one more line open and then
// ends as <how> says: "null" (a write through a null pointer), "divide" (an
// integer division by zero), "abort", "throw" (an exception nobody catches),
// "raise-SIGBUS" and the like, "threads" (two threads write through a null
// pointer at once), "wait" (prints "ready" and waits for a signal
// from the parent) or "exit" (returns from main).
//
//   crash_driver append <program>
//
// Writes two lines and flushes them, then runs <program> ("crash_driver exit 0"
// with the same environment: a second process on the same trace file) and
// writes one more line when it is done.
//
//   crash_driver handlers [<file>]
//
// Prints who handles each watched signal: at load, then after a control call
// that opens <file> (when given), then after one that sets standard output.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#if !defined(_WIN32)
#include <thread>
#endif

#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
#endif

namespace {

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

// The faults themselves, which the sanitizer build must let happen: its
// checks would report them and exit instead.
__attribute__((no_sanitize_undefined)) void WriteThroughNull() {
  // Volatile both ways: the compiler may neither drop the store nor replace
  // it by a trap of its own.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((no_sanitize_undefined)) void DivideByZero() {
  volatile int zero = 0;
  volatile int numerator = 7;
  volatile int quotient = numerator / zero;
  (void)quotient;
}

[[noreturn]] void Die(const char* how) {
  if (std::strcmp(how, "null") == 0) {
    WriteThroughNull();
  } else if (std::strcmp(how, "divide") == 0) {
    DivideByZero();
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
#endif
  const int lines = argc > 2 ? std::atoi(argv[2]) : 0;
  for (int i = 0; i < lines; ++i) {
    vtrace::info.Log("Crash.cpp", i + 1) << "line " << i << std::endl;
  }
  vtrace::info.Log("Crash.cpp", 0) << "left open";
  Die(how);
}
