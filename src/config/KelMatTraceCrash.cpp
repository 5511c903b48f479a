#include "config/KelMatTraceCrash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include "KelMatTrace.h"
#include "platform/KelMatTraceFileBuffer.h"
#include "platform/KelMatTraceWindows.h"
#include "foundations/KelMatTraceDecimal.h"
#include "platform/KelMatTraceTime.h"

#if !defined(_WIN32)
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

// Reads the time-stamp switch, which only the library may see.
class KelMatTraceCrashLine {
 public:
  static bool TimeStampOff() noexcept { return KelMatTrace::deactivateTimePrint; }
};

// Everything here runs in a handler, on a thread that may have been stopped
// anywhere, holding any lock: no allocation, no stdio or iostreams, no
// localtime, no lock. All state is trivially destructible, so it outlives
// every other object of the library.
namespace KelMatTraceCrash {
namespace {

// The file being guarded; null while disarmed.
std::atomic<KelMatTraceFileBuffer*> guarded{nullptr};

// 0: no signal line yet; 1: one thread is writing it; 2: written.
std::atomic<int> tailState{0};
std::atomic<unsigned long> tailWriter{0};

unsigned long CurrentThread() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#elif defined(__linux__)
  return static_cast<unsigned long>(syscall(SYS_gettid));
#else
  return 0;  // unknown: a nested signal waits out the bound below
#endif
}

void Pause() {
#if defined(_WIN32)
  Sleep(1);
#else
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
#endif
}

// The text without its terminator: the line is written by length.
char* Append(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

char* AppendHex(char* out, unsigned long value) {
  out = Append(out, "0x");
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = "0123456789ABCDEF"[(value >> shift) & 0xF];
  return out;
}

// Writes the buffered text, ends an open line and adds the signal line, once
// in the process: a second thread that faults meanwhile waits (boundedly) for
// the first to finish, so that its default action does not cut the line off.
// `what` is "signal" or "exception", `name` may be null.
void WriteTail(const char* what, const char* name, unsigned long number, bool hex) {
  KelMatTraceFileBuffer* const file = guarded.load();
  if (file == nullptr) return;
  int expected = 0;
  if (!tailState.compare_exchange_strong(expected, 1)) {
    if (expected == 1 && tailWriter.load() != CurrentThread()) {
      for (int i = 0; i < 2000 && tailState.load() == 1; ++i) Pause();
    }
    return;
  }
  tailWriter.store(CurrentThread());

  // "[time][ERROR][MAT_VISU] : signal SIGSEGV (11)", in the trace header
  // format; the name is the one of the library's own traces.
  char line[128];
  char* p = line;
  *p++ = '[';
  if (!KelMatTraceCrashLine::TimeStampOff()) p += KelMatTraceTime::FormatNowInLastZone(p);
  p = Append(p, "][");
  p = Append(p, KelMatTraceConst::Level_ToStr(KelMatTraceConst::ERROR));
  p = Append(p, "][");
  p = Append(p, KelMatTraceConst::Name_ToStr(KelMatTraceConst::MAT_VISU));
  p = Append(p, "] : ");
  p = Append(p, what);
  *p++ = ' ';
  if (name != nullptr) {
    p = Append(p, name);
    p = Append(p, " (");
  }
  // Plain arithmetic into the line, safe in a handler.
  p = hex ? AppendHex(p, number) : KelMatTraceDecimal::Write(p, number);
  if (name != nullptr) *p++ = ')';
  *p++ = '\n';
  file->WriteOutFromHandler(line, static_cast<size_t>(p - line));
  tailState.store(2);
}

// Handlers are installed once per arming; Arm() takes a new zone offset.
void NoteZone() {
  char scratch[KelMatTraceTime::kTextLength];
  KelMatTraceTime::FormatNow(scratch);
}

#if !defined(_WIN32)

struct Watched {
  int number;
  const char* name;
  bool installed;
  struct sigaction previous;
};

Watched watched[] = {
    {SIGSEGV, "SIGSEGV", false, {}}, {SIGBUS, "SIGBUS", false, {}},
    {SIGFPE, "SIGFPE", false, {}},   {SIGILL, "SIGILL", false, {}},
    {SIGABRT, "SIGABRT", false, {}}, {SIGTERM, "SIGTERM", false, {}},
    {SIGINT, "SIGINT", false, {}},
};

// Delivers the signal again, with its original information when the system
// allows: it stays pending while this handler runs and reaches the restored
// disposition as soon as the handler returns. A fault that is not re-sent
// happens again when the faulting instruction is retried.
void Resend(int number, siginfo_t* info) {
#if defined(__linux__)
  if (info != nullptr &&
      syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), number, info) == 0) {
    return;
  }
#else
  (void)info;
#endif
  raise(number);
}

void OnSignal(int number, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  Watched* entry = nullptr;
  for (Watched& w : watched) {
    if (w.number == number) entry = &w;
  }
  if (entry == nullptr) return;
  WriteTail("signal", entry->name, static_cast<unsigned long>(number), false);
  // The handler that was there before ours takes the signal with its own
  // flags and mask, as if the library had never been loaded; a second fault
  // or signal from now on meets that handler or the default action, so
  // nothing can loop back into this one.
  const bool toApplication =
      (entry->previous.sa_flags & SA_SIGINFO) != 0 || entry->previous.sa_handler != SIG_DFL;
  sigaction(number, &entry->previous, nullptr);
  Resend(number, info);
  // An application that handles SIGINT or SIGTERM may go on: its next crash
  // gets its own line.
  if (toApplication && (number == SIGINT || number == SIGTERM)) tailState.store(0);
  errno = savedErrno;
}

bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnSignal;
}

void Install() {
  for (Watched& w : watched) {
    struct sigaction current {};
    if (w.installed || sigaction(w.number, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction ours {};
    ours.sa_sigaction = &OnSignal;
    sigemptyset(&ours.sa_mask);
    // On the application's alternate stack if it set one up (a stack overflow
    // is then caught too); the library sets up none of its own: a thread has
    // one alternate stack and it belongs to the application. Interrupted
    // system calls resume as the application's own handler would have them.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (current.sa_flags & SA_RESTART);
    if (sigaction(w.number, &ours, &w.previous) == 0) w.installed = true;
  }
}

void Uninstall() {
  for (Watched& w : watched) {
    if (!w.installed) continue;
    w.installed = false;
    struct sigaction current {};
    if (sigaction(w.number, nullptr, &current) == 0 && IsOurs(current)) {
      sigaction(w.number, &w.previous, nullptr);
    }
  }
}

#else  // _WIN32

LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
bool filterInstalled = false;
void (*previousAbort)(int) = SIG_DFL;
bool abortInstalled = false;

const char* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_IN_PAGE_ERROR:
      return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW:
      return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INVALID_OPERATION:
      return "EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_STACK_OVERFLOW:
      return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    default:
      return nullptr;
  }
}

LONG WINAPI OnException(EXCEPTION_POINTERS* info) {
  const DWORD code = info != nullptr && info->ExceptionRecord != nullptr
                         ? info->ExceptionRecord->ExceptionCode
                         : 0;
  WriteTail("exception", ExceptionName(code), code, true);
  return previousFilter != nullptr ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// abort() raises SIGABRT and never reaches the exception filter. The C
// runtime has already reset the disposition when this runs.
void OnAbort(int number) {
  WriteTail("signal", "SIGABRT", static_cast<unsigned long>(number), false);
  signal(SIGABRT, previousAbort);
  raise(SIGABRT);
}

void Install() {
  if (!filterInstalled) {
    previousFilter = SetUnhandledExceptionFilter(&OnException);
    filterInstalled = true;
  }
  if (!abortInstalled) {
    void (*const current)(int) = signal(SIGABRT, &OnAbort);
    if (current == SIG_IGN || current == SIG_ERR) {
      if (current == SIG_IGN) signal(SIGABRT, SIG_IGN);
    } else {
      previousAbort = current;
      abortInstalled = true;
    }
  }
}

void Uninstall() {
  // Each is given back only if it is still ours: a filter or handler set by
  // the application since then stays.
  if (filterInstalled) {
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(previousFilter);
    if (current != &OnException) SetUnhandledExceptionFilter(current);
    filterInstalled = false;
  }
  if (abortInstalled) {
    void (*const current)(int) = signal(SIGABRT, previousAbort);
    if (current != &OnAbort) signal(SIGABRT, current);
    abortInstalled = false;
  }
}

#endif

}  // namespace

void Arm(KelMatTraceFileBuffer* file) {
  if (guarded.load() == file) return;
  NoteZone();
  tailState.store(0);
  guarded.store(file);
  Install();
}

void Disarm() {
  Uninstall();
  guarded.store(nullptr);
}

}  // namespace KelMatTraceCrash
