#include "config/KelMatTraceCrash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include "KelMatTraceConst.h"
#include "foundations/KelMatTraceText.h"
#include "platform/KelMatTraceBacktrace.h"
#include "platform/KelMatTraceHandOff.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceThreads.h"
#include "platform/KelMatTraceTime.h"
#include "platform/KelMatTraceWindows.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

// Everything here runs in a handler, on a thread that may have been stopped
// anywhere, holding any lock: no allocation, no stdio or iostreams, no
// localtime, no lock. All state is trivially destructible, so it outlives
// every other object of the library.
namespace KelMatTraceCrash {
namespace {

// The file being guarded; null while disarmed.
std::atomic<KelMatTraceFileBuffer*> guarded{nullptr};
// As the router last armed the guard.
std::atomic<bool> noTimeStamp{false};

// Which thread is writing the signal line, or 0; and whether it is written.
std::atomic<unsigned long> tailWriter{0};
std::atomic<bool> tailWritten{false};

void Pause() {
#if defined(_WIN32)
  Sleep(1);
#else
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
#endif
}

// The whole handler, from its start to the moment it lets the process go on
// or die, whatever the output does (a full pipe, a stopped reader): the lock
// is waited for during the first half at the most; after the deadline every
// write takes what the file takes at once.
constexpr long long kDeadlineNs = 2000000000LL;
constexpr long long kLockPatienceNs = kDeadlineNs / 2;

// Everything the lock guards goes to the file once, in order, then this
// thread's open lines, each ended. Returns what was taken of the lock, for
// the caller to give back if the process goes on.
KelMatTraceLock::Taken WriteBufferAndOwnLines(KelMatTraceFileBuffer& file, long long startNs) {
  KelMatTraceLock::Taken taken = KelMatTraceLock::Taken::Nothing;
  bool ownsArea = KelMatTraceLock::HeldByThisThread();
  if (!ownsArea) {
    taken = KelMatTraceLock::AcquireFromHandler(startNs + kLockPatienceNs);
    ownsArea = taken != KelMatTraceLock::Taken::Nothing;
  }
  // A thread that holds the lock for longer is stuck; what it guards is its
  // own: only this thread's lines are written then.
  file.WriteEverythingFromHandler(ownsArea, startNs + kDeadlineNs);
  return taken;
}

// What the report after the signal line says of the crash.
struct Fault {
  bool hasAddress;
  const void* address;
  // The interrupted thread's machine context, as KelMatTraceBacktrace takes
  // it; may be null.
  const void* machineContext;
};

// The report is gathered here and written with one bounded write, so that a
// file that takes nothing costs the handler one wait, not one a line. Only
// the thread that writes the signal line uses it.
constexpr size_t kHeaderRoom = KelMatTraceFileBuffer::kErrorHeaderRoom;
constexpr size_t kReportLineRoom = kHeaderRoom + KelMatTraceBacktrace::kMaxLineLength + 1;
char reportText[KelMatTraceBacktrace::kMaxReportLines * kReportLineRoom];

struct Report {
  const char* header;
  size_t headerLength;
  size_t length;
};

void AddReportLine(void* context, const char* text, size_t length) {
  Report& report = *static_cast<Report*>(context);
  if (length > KelMatTraceBacktrace::kMaxLineLength) length = KelMatTraceBacktrace::kMaxLineLength;
  if (sizeof reportText - report.length < report.headerLength + length + 1) return;
  char* p = reportText + report.length;
  std::memcpy(p, report.header, report.headerLength);
  p += report.headerLength;
  std::memcpy(p, text, length);
  p += length;
  *p++ = '\n';
  report.length = static_cast<size_t>(p - reportText);
}

void WriteReport(KelMatTraceFileBuffer& file, const Fault& fault, const char* header,
                 size_t headerLength, long long deadlineNs) {
  Report report{header, headerLength, 0};
  KelMatTraceBacktrace::EmitFault(fault.hasAddress, fault.address, KelMatTraceThreads::Number(),
                                  &AddReportLine, &report);
  KelMatTraceBacktrace::EmitInterruptedFrames(fault.machineContext, &AddReportLine, &report);
  file.WriteLineFromHandler(reportText, report.length, deadlineNs);
}

// Writes the buffered text, ends the open lines and adds the signal line and
// the report, once in the process: a second thread that faults meanwhile
// waits (until its own deadline) for the first to finish, so that its default
// action does not cut the lines off. The file then takes no more text, until
// GoOnAfterSignal(). `what` is "signal" or "exception", `name` may be null.
KelMatTraceLock::Taken WriteCrashTrace(const char* what, const char* name, unsigned long number,
                                       bool hex, const Fault& fault) {
  const long long start = KelMatTraceLock::Now();
  KelMatTraceFileBuffer* const file = guarded.load();
  if (file == nullptr) return KelMatTraceLock::Taken::Nothing;
  const unsigned long self = KelMatTraceThreads::Number();
  unsigned long expected = 0;
  if (!tailWriter.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      while (tailWriter.load() != 0 && KelMatTraceLock::Now() - start < kDeadlineNs) Pause();
    }
    return KelMatTraceLock::Taken::Nothing;
  }
  if (tailWritten.load()) {
    tailWriter.store(0);
    return KelMatTraceLock::Taken::Nothing;
  }
  // Sealed once everything is written: a line another thread ended while
  // this one waited for the lock is in the area, and is written with it.
  const KelMatTraceLock::Taken taken = WriteBufferAndOwnLines(*file, start);
  file->Seal();

  // "[time][ERROR][MAT_VISU] : signal SIGSEGV (11)", in the trace header
  // format; the name is the one of the library's own traces. The report's
  // lines take the same header, time included: they tell the same moment.
  char header[kHeaderRoom];
  const size_t headerLength = KelMatTraceFileBuffer::FormatErrorHeader(
      header, noTimeStamp.load(std::memory_order_relaxed), true);
  char room[kHeaderRoom + 64];
  KelMatTraceText line(room, sizeof room);
  line.Append(header, headerLength);
  line.AppendText(what);
  line.Append(' ');
  if (name != nullptr) {
    line.AppendText(name);
    line.Append(" (");
  }
  if (hex) {
    line.Hex(number, 8, true);
  } else {
    line.Decimal(number);
  }
  if (name != nullptr) line.Append(')');
  line.Append('\n');
  file->WriteLineFromHandler(room, line.Length(), start + kDeadlineNs);
  // The signal line is in the file before the stack is walked: should the
  // walk fault, the process dies with the line written.
  WriteReport(*file, fault, header, headerLength, start + kDeadlineNs);
  tailWritten.store(true);
  tailWriter.store(0);
  return taken;
}

// The process goes on after a signal the application's handler takes: the
// lock is given back and the file takes text again before that handler
// runs, so that it may trace, or wait for threads that trace; the next signal
// gets its own line. Only POSIX signals can be survived in place.
[[maybe_unused]] void GoOnAfterSignal(KelMatTraceLock::Taken taken) {
  KelMatTraceFileBuffer* const file = guarded.load();
  if (file != nullptr) file->Unseal();
  tailWritten.store(false);
  KelMatTraceLock::Release(taken);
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
  // Guarded even when the application handles it (its handler is chained);
  // the others only while they are at their default action.
  bool overHandlers;
  bool installed;
  struct sigaction previous;
};

// Every signal whose default action ends the process.
Watched watched[] = {
    {SIGSEGV, "SIGSEGV", true, false, {}},  {SIGBUS, "SIGBUS", true, false, {}},
    {SIGFPE, "SIGFPE", true, false, {}},    {SIGILL, "SIGILL", true, false, {}},
    {SIGABRT, "SIGABRT", true, false, {}},  {SIGTERM, "SIGTERM", true, false, {}},
    {SIGINT, "SIGINT", true, false, {}},    {SIGHUP, "SIGHUP", false, false, {}},
    {SIGQUIT, "SIGQUIT", false, false, {}}, {SIGPIPE, "SIGPIPE", false, false, {}},
    {SIGALRM, "SIGALRM", false, false, {}}, {SIGUSR1, "SIGUSR1", false, false, {}},
    {SIGUSR2, "SIGUSR2", false, false, {}}, {SIGXCPU, "SIGXCPU", false, false, {}},
    {SIGXFSZ, "SIGXFSZ", false, false, {}}, {SIGVTALRM, "SIGVTALRM", false, false, {}},
    {SIGPROF, "SIGPROF", false, false, {}}, {SIGSYS, "SIGSYS", false, false, {}},
    {SIGTRAP, "SIGTRAP", false, false, {}},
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

// SIGINT and SIGTERM that the application handles may leave the process
// alive: its handler is called from ours, with its own mask, and ours stays
// installed for the next signal.
bool IsHandledInPlace(int number, const struct sigaction& previous) {
  if (number != SIGINT && number != SIGTERM) return false;
  if ((previous.sa_flags & SA_RESETHAND) != 0) return false;
  if ((previous.sa_flags & SA_SIGINFO) != 0) return previous.sa_sigaction != nullptr;
  return previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
}

// The faults that the kernel raises carry the address they met; the same
// signals sent by kill() or raise() carry the sender instead.
Fault FaultOf(int number, const siginfo_t* info, const void* context) {
  const bool fault = number == SIGSEGV || number == SIGBUS || number == SIGFPE || number == SIGILL;
  const bool hasAddress = fault && info != nullptr && info->si_code > 0;
  return {hasAddress, hasAddress ? info->si_addr : nullptr, context};
}

// An asynchronous signal (sent by kill() or another thread, or raised by the
// kernel for a pipe or a timer) that finds this thread inside one of the
// library's sections, or reading TZ for a header, waits for the section's or
// the reading's end, a moment away; a fault of this thread, and abort(),
// cannot wait: they find nothing half-committed (platform/KelMatTraceHandOff.h).
// A SIGABRT that finds this thread between a write to the trace file and the
// count of its bytes was sent: abort() is never called there.
bool CanWait(int number, const siginfo_t* info, bool writing) {
  if (number == SIGABRT) return writing;
  const bool fault = number == SIGSEGV || number == SIGBUS || number == SIGFPE ||
                     number == SIGILL || number == SIGTRAP;
  return !(fault && info != nullptr && info->si_code > 0);
}

void OnSignal(int number, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  Watched* entry = nullptr;
  for (Watched& w : watched) {
    if (w.number == number) entry = &w;
  }
  if (entry == nullptr) return;
  KelMatTraceFileBuffer* const file = guarded.load();
  const bool writing = file != nullptr && file->ThisThreadIsWriting();
  if (CanWait(number, info, writing) && (writing || KelMatTraceLock::HeldByThisThread() ||
                                         KelMatTraceTime::ThisThreadReadsTheZone() ||
                                         (file != nullptr && file->ThisThreadIsChanging()))) {
    KelMatTraceLock::DeferSignal(number, info);
    errno = savedErrno;
    return;
  }
  const KelMatTraceLock::Taken taken =
      WriteCrashTrace("signal", entry->name, static_cast<unsigned long>(number), false,
                      FaultOf(number, info, context));
  const struct sigaction previous = entry->previous;
  if (IsHandledInPlace(number, previous)) {
    // No code of the application's runs under the library's lock: it is
    // given back first, so that the handler may trace, or wait for threads
    // that trace.
    GoOnAfterSignal(taken);
    // The mask it would have run with: the interrupted code's, its own, and
    // the signal itself.
    sigset_t mask = static_cast<ucontext_t*>(context)->uc_sigmask;
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&previous.sa_mask, s) == 1) sigaddset(&mask, s);
    }
    if ((previous.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, number);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, &mask, &before);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(number, info, context);
    } else {
      previous.sa_handler(number);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = savedErrno;
    return;
  }
  // The handler that was there before ours takes the signal with its own
  // flags and mask, as if the library had never been loaded; a second fault
  // or signal from now on meets that handler or the default action, so
  // nothing can loop back into this one. The file stays sealed: nothing
  // written after the signal line reaches it.
  sigaction(number, &previous, nullptr);
  entry->installed = false;
  KelMatTraceLock::Release(taken);
  Resend(number, info);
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
    // A signal the application handles itself, and that only ends the
    // process at its default action, is the application's.
    if (!w.overHandlers &&
        ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)) {
      continue;
    }
    struct sigaction ours {};
    ours.sa_sigaction = &OnSignal;
    // Nothing interrupts the writing of the tail: a second signal waits until
    // the handler is done, a fault inside it ends the process.
    sigfillset(&ours.sa_mask);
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

// An access the memory refused gives the address it tried; every other
// exception gives the instruction's, as a POSIX fault does.
Fault FaultOf(const EXCEPTION_POINTERS* info) {
  if (info == nullptr || info->ExceptionRecord == nullptr) return {false, nullptr, nullptr};
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  const bool access = record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                      record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
  if (access && record.NumberParameters >= 2) {
    return {true, reinterpret_cast<const void*>(record.ExceptionInformation[1]),
            info->ContextRecord};
  }
  return {record.ExceptionAddress != nullptr, record.ExceptionAddress, info->ContextRecord};
}

LONG WINAPI OnException(EXCEPTION_POINTERS* info) {
  const DWORD code = info != nullptr && info->ExceptionRecord != nullptr
                         ? info->ExceptionRecord->ExceptionCode
                         : 0;
  const KelMatTraceLock::Taken taken =
      WriteCrashTrace("exception", ExceptionName(code), code, true, FaultOf(info));
  KelMatTraceLock::Release(taken);
  return previousFilter != nullptr ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// abort() raises SIGABRT and never reaches the exception filter. The C
// runtime has already reset the disposition when this runs. The frames are
// walked from here as they are from an exception's context, which stops at
// the thread's first frame; they start at this handler's own.
void OnAbort(int number) {
  CONTEXT here{};
  RtlCaptureContext(&here);
  KelMatTraceLock::Release(WriteCrashTrace("signal", "SIGABRT", static_cast<unsigned long>(number),
                                           false, {false, nullptr, &here}));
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

void Arm(KelMatTraceFileBuffer* file, bool timeStampOff) {
  noTimeStamp.store(timeStampOff, std::memory_order_relaxed);
  if (guarded.load() == file) return;
  NoteZone();
  // The first walk of a stack sets the unwinder up, which no handler may do.
  KelMatTraceBacktrace::Prepare();
  tailWritten.store(false);
  file->SetTimeStampOff(timeStampOff);
  guarded.store(file);
  Install();
}

void WriteForApplicationHandler() {
  KelMatTraceFileBuffer* const file = guarded.load();
  if (file == nullptr) return;
  KelMatTraceLock::Release(WriteBufferAndOwnLines(*file, KelMatTraceLock::Now()));
}

void Disarm() {
  Uninstall();
  guarded.store(nullptr);
}

}  // namespace KelMatTraceCrash
