// What a host process does to the library inside it: it cancels a thread that
// traces, lets the pipe the trace goes to fill up, survives signals, and has
// crash handlers of its own, installed before and after loading the library.
// Not linked with the library: the application's handlers must be in place
// before it loads, and dlclose() must really unload it.
//
//   host_driver <library> <scenario> <runs> <directory>
//
// Runs the scenario <runs> times, each in a child process of its own (a fork
// of this one, which never loads the library), a few at once, and watches
// each for 20 seconds. Run k leaves in <directory>/<k>/: "trace" (the trace
// file; for a FIFO, what was read from it), "said" (what the child said) and
// "status" ("exit N", "signal N", or "hung" for a child killed after 20
// seconds). The scenarios are the rows of the table at the end; the time
// stamps are off except in the cancellation scenarios.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Faults.h"

namespace {

const char* libraryPath = nullptr;
int sayTo = -1;  // the run's "said" file, whatever standard output is

void Say(const char* text) {
  ssize_t ignored = write(sayTo, text, std::strlen(text));
  (void)ignored;
}

void Sleep(long microseconds) {
  const timespec pause{microseconds / 1000000, microseconds % 1000000 * 1000};
  nanosleep(&pause, nullptr);
}

// --- the library, as a host that loads it sees it -----------------------------

struct Library {
  void* handle = nullptr;
  std::ostream* info = nullptr;
  std::ostream* warning = nullptr;
  std::ostream* error = nullptr;
  long (*setActiveTraceNames)(unsigned char) = nullptr;
  void (*writeTraceFileFromHandler)() = nullptr;
};

Library library;

template <typename T>
T Find(const char* symbol) {
  void* const found = dlsym(library.handle, symbol);
  if (found == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::_Exit(3);
  }
  return reinterpret_cast<T>(found);
}

// The traces are used as the std::ostream they are: bound at load, they need
// nothing of the library but its stream buffer.
void Load() {
  library.handle = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::_Exit(3);
  }
  library.info = Find<std::ostream*>("_ZN6vtrace4infoE");
  library.warning = Find<std::ostream*>("_ZN6vtrace7warningE");
  library.error = Find<std::ostream*>("_ZN6vtrace5errorE");
  library.setActiveTraceNames =
      Find<long (*)(unsigned char)>("_ZN18KelMatTracePrivate19SetActiveTraceNamesEh");
  library.writeTraceFileFromHandler =
      Find<void (*)()>("_ZN18KelMatTracePrivate25WriteTraceFileFromHandlerEv");
}

const char* SignalName(int number) {
  switch (number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "another signal";
  }
}

void Install(int number, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

const char kFiller[] = " abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// --- cancellation ----------------------------------------------------------------

// A worker thread that traces numbered lines "t=T i=I <filler>" and can be
// cancelled between two lines or in the middle of one, as a thread with
// other cancellation points in its work would be.
struct Tracer {
  std::ostream* out;
  int id;
  std::atomic<int> lines{0};
  std::atomic<bool> stop{false};
  pthread_t thread{};
};

void* TraceLines(void* argument) {
  Tracer& tracer = *static_cast<Tracer*>(argument);
  std::ostream& out = *tracer.out;
  for (int i = 0; !tracer.stop.load(); ++i) {
    out << "t=" << tracer.id << " i=" << i;
    if (i % 2 == 0) pthread_testcancel();  // with a line open
    out << kFiller << std::endl;
    tracer.lines.store(i + 1);
    pthread_testcancel();
  }
  return nullptr;
}

// Thread 0 traces into vtrace::info until it is cancelled, at a different
// moment in each run; with `beside`, thread 1 traces into vtrace::error all
// along and goes on for 100 lines after the cancellation. Then the main
// thread writes a line and the process exits normally.
int Cancel(int run, bool beside) {
  Load();
  Tracer cancelled{library.info, 0};
  Tracer other{library.error, 1};
  pthread_create(&cancelled.thread, nullptr, &TraceLines, &cancelled);
  if (beside) pthread_create(&other.thread, nullptr, &TraceLines, &other);
  while (cancelled.lines.load() == 0) sched_yield();
  Sleep(run * 397 % 3000);
  pthread_cancel(cancelled.thread);
  void* result = nullptr;
  pthread_join(cancelled.thread, &result);
  Say(result == PTHREAD_CANCELED ? "cancelled\n" : "not cancelled\n");
  if (beside) {
    const int at = other.lines.load();
    while (other.lines.load() < at + 100) sched_yield();
    other.stop = true;
    pthread_join(other.thread, nullptr);
    Say(("beside: " + std::to_string(other.lines.load()) + " lines\n").c_str());
  }
  *library.warning << "main: after the cancel" << std::endl;
  return 0;
}

// --- a full pipe -----------------------------------------------------------------

void TraceForever(std::ostream& out) {
  for (int i = 0;; ++i) out << "i=" << i << kFiller << std::endl;
}

void* TraceForeverThread(void* out) {
  TraceForever(*static_cast<std::ostream*>(out));
  return nullptr;
}

// The output is a pipe that nobody reads. With `inThread` a second thread
// traces until it blocks, and the main thread waits for SIGUSR1, which the
// parent sends once the pipe is full, then meets `fatal`: a null write
// (SIGSEGV), or SIGTERM from the parent. Without, the main thread traces
// until it blocks and the parent sends SIGTERM.
int FullPipe(int fatal, bool inThread) {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);
  Load();
  if (!inThread) TraceForever(*library.info);
  pthread_t tracer;
  pthread_create(&tracer, nullptr, &TraceForeverThread, library.info);
  for (;;) {
    int received = 0;
    sigwait(&go, &received);
    if (fatal == SIGSEGV) kelmat_test::WriteThroughNull();
  }
}

// --- the application's own handlers ------------------------------------------------

std::atomic<int> handled{0};

void Survive(int number) {
  Say((std::string("application handler: ") + SignalName(number) + "\n").c_str());
  ++handled;
}

void SurviveWithInfo(int number, siginfo_t*, void*) { Survive(number); }

// Sends `number` to the process and waits until the application's handler
// has run (on whichever thread took it).
void SendAndWait(int number, bool toProcess) {
  const int before = handled.load();
  if (toProcess) {
    kill(getpid(), number);
  } else {
    raise(number);
  }
  while (handled.load() == before) sched_yield();
}

void* WaitForever(void*) {
  for (;;) pause();
}

// The application's handler for `number`, installed before the library, lets
// the process live on; two such signals, a line ended before each and a line
// ended and one left open before a null write. With `threads`, a second
// thread exists (lines are collected and the lock is taken) and the signals
// are sent to the process, so that either thread may take them.
int SurviveTwice(int number, bool withInfo, bool threads) {
  if (withInfo) {
    struct sigaction action {};
    action.sa_sigaction = &SurviveWithInfo;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
  } else {
    Install(number, &Survive);
  }
  Load();
  if (threads) {
    pthread_t idle;
    pthread_create(&idle, nullptr, &WaitForever, nullptr);
  }
  std::ostream& out = *library.info;
  out << "line 1" << std::endl << "line 2" << std::endl;
  SendAndWait(number, threads);
  out << "line 3" << std::endl;
  SendAndWait(number, threads);
  out << "line 4" << std::endl << "started after the second signal";
  kelmat_test::WriteThroughNull();
  return 4;
}

// Installed after the library, over its handler: writes the library's trace
// itself, then ends the process its own way.
bool exitFromHandler = false;
void WriteTraceAndDie(int number) {
  Say("application handler\n");
  library.writeTraceFileFromHandler();
  if (exitFromHandler) _exit(3);
  signal(number, SIG_DFL);
  raise(number);
}

int HandlerAfterLibrary(bool exits, bool threads) {
  Load();
  exitFromHandler = exits;
  Install(SIGSEGV, &WriteTraceAndDie);
  if (threads) {
    pthread_t idle;
    pthread_create(&idle, nullptr, &WaitForever, nullptr);
  }
  *library.info << "line 1" << std::endl << "line 2" << std::endl << "left open";
  kelmat_test::WriteThroughNull();
  return 4;
}

const int kWatched[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT};
// The signals with a handler of the application's from before the library.
const int kOwned[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGTERM};

// One handler per signal, each saying which signal it was installed for and
// which it got, then dying of it.
template <int kFor>
void Own(int number) {
  Say((std::string("handler of ") + SignalName(kFor) + " got " + SignalName(number) + "\n")
          .c_str());
  signal(number, SIG_DFL);
  raise(number);
}

void (*OwnHandler(int number))(int) {
  switch (number) {
    case SIGSEGV:
      return &Own<SIGSEGV>;
    case SIGBUS:
      return &Own<SIGBUS>;
    case SIGFPE:
      return &Own<SIGFPE>;
    case SIGABRT:
      return &Own<SIGABRT>;
    case SIGTERM:
      return &Own<SIGTERM>;
    default:
      return nullptr;
  }
}

void After(int number) {
  Say((std::string("handler installed after the library got ") + SignalName(number) + "\n")
          .c_str());
  signal(number, SIG_DFL);
  raise(number);
}

void InstallOwnHandlers() {
  for (const int number : kOwned) Install(number, OwnHandler(number));
}

void Die(int number) {
  if (number == SIGSEGV) kelmat_test::WriteThroughNull();
  if (number == SIGFPE) kelmat_test::DivideByZero();
  if (number == SIGABRT) std::abort();
  raise(number);
}

// Every signal has a handler of the application's from before the library;
// `number` then ends the process, as a fault where it can be one.
int OwnPreviousHandler(int number) {
  InstallOwnHandlers();
  Load();
  *library.info << "line 1" << std::endl << "left open";
  Die(number);
  return 4;
}

// Who handles `number` now, seen by the application.
const char* Holder(int number) {
  struct sigaction now {};
  sigaction(number, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) != 0) return "other";
  if (now.sa_handler == SIG_DFL) return "default";
  if (now.sa_handler == &After) return "after";
  if (now.sa_handler == OwnHandler(number)) return "own";
  return "other";
}

// The application's handlers from before the library, and one for SIGSEGV
// installed over the library's; then the library disarms, by a control call
// that switches tracing off or by being unloaded. Says who handles each
// signal afterwards, and dies of SIGFPE.
int Disarm(bool unload) {
  InstallOwnHandlers();
  Load();
  *library.info << "line 1" << std::endl;
  Install(SIGSEGV, &After);
  if (unload) {
    dlclose(library.handle);
  } else {
    library.setActiveTraceNames(0);
  }
  std::string holders = "after the disarm:";
  for (const int number : kWatched)
    holders += std::string(" ") + SignalName(number) + "=" + Holder(number);
  Say((holders + "\n").c_str());
  kelmat_test::DivideByZero();
  return 4;
}

// --- a system call interrupted by a signal ----------------------------------------

struct Reader {
  int from;
  std::atomic<long> tid{0};
  ssize_t got = 0;
  int error = 0;
};

void* ReadOneByte(void* argument) {
  Reader& reader = *static_cast<Reader*>(argument);
  reader.tid = syscall(SYS_gettid);
  char byte;
  reader.got = read(reader.from, &byte, 1);
  reader.error = errno;
  return nullptr;
}

// True once thread `tid` of this process is blocked in read().
bool BlockedInRead(long tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return got > 0 && std::atol(text) == SYS_read && text[std::strspn(text, "0123456789")] == ' ';
}

// The application installed its SIGINT handler before the library, with
// SA_RESTART or without; a thread blocked in read() takes SIGINT, and the
// byte it waits for is written after the handler ran.
int InterruptRead(bool restart) {
  Install(SIGINT, &Survive, restart ? SA_RESTART : 0);
  Load();
  *library.info << "line 1" << std::endl;
  int ends[2];
  if (pipe(ends) != 0) return 3;
  Reader reader{ends[0]};
  pthread_t thread;
  pthread_create(&thread, nullptr, &ReadOneByte, &reader);
  while (reader.tid.load() == 0 || !BlockedInRead(reader.tid.load())) Sleep(100);
  const int before = handled.load();
  pthread_kill(thread, SIGINT);
  while (handled.load() == before) sched_yield();
  ssize_t ignored = write(ends[1], "x", 1);
  (void)ignored;
  pthread_join(thread, nullptr);
  Say(reader.got == 1                           ? "read: 1 byte\n"
      : reader.got < 0 && reader.error == EINTR ? "read: EINTR\n"
                                                : "read: something else\n");
  *library.info << "line 2" << std::endl;
  return 0;
}

// --- the runs ---------------------------------------------------------------------

enum class Output {
  File,         // a trace file
  EachLine,     // a trace file written out at each line ("KelMatTraceFlush")
  SlowFifo,     // a FIFO as trace file, read slowly by this process
  StoppedFifo,  // a FIFO as trace file, opened by this process and never read
  StoppedPipe,  // standard output, a pipe this process never reads
};

struct Scenario {
  const char* name;
  Output output;
  bool timeStamps;
  int trigger;  // sent by this process once a stopped pipe is full, or 0
  int atOnce;   // runs at the same time
  int (*child)(int run);
};

const Scenario kScenarios[] = {
    {"cancel", Output::File, true, 0, 4, [](int run) { return Cancel(run, false); }},
    {"cancel-each-line", Output::EachLine, true, 0, 4, [](int run) { return Cancel(run, false); }},
    {"cancel-fifo", Output::SlowFifo, true, 0, 4, [](int run) { return Cancel(run, false); }},
    {"cancel-beside", Output::File, true, 0, 4, [](int run) { return Cancel(run, true); }},
    // Runs that wait for the handler's patience mostly sleep: all at once.
    {"full-stdout-SIGSEGV", Output::StoppedPipe, false, SIGUSR1, 50,
     [](int) { return FullPipe(SIGSEGV, true); }},
    {"full-stdout-SIGTERM", Output::StoppedPipe, false, SIGTERM, 50,
     [](int) { return FullPipe(SIGTERM, false); }},
    {"full-fifo-SIGSEGV", Output::StoppedFifo, false, SIGUSR1, 50,
     [](int) { return FullPipe(SIGSEGV, true); }},
    {"full-fifo-SIGTERM-threads", Output::StoppedFifo, false, SIGTERM, 50,
     [](int) { return FullPipe(SIGTERM, true); }},
    {"full-fifo-SIGTERM", Output::StoppedFifo, false, SIGTERM, 50,
     [](int) { return FullPipe(SIGTERM, false); }},
    {"survive-SIGINT", Output::File, false, 0, 4,
     [](int) { return SurviveTwice(SIGINT, false, false); }},
    {"survive-SIGTERM", Output::File, false, 0, 4,
     [](int) { return SurviveTwice(SIGTERM, true, false); }},
    {"survive-SIGINT-threads", Output::File, false, 0, 4,
     [](int) { return SurviveTwice(SIGINT, false, true); }},
    {"after-exit", Output::File, false, 0, 4, [](int) { return HandlerAfterLibrary(true, false); }},
    {"after-raise", Output::File, false, 0, 4,
     [](int) { return HandlerAfterLibrary(false, false); }},
    {"after-exit-threads", Output::File, false, 0, 4,
     [](int) { return HandlerAfterLibrary(true, true); }},
    {"after-raise-threads", Output::File, false, 0, 4,
     [](int) { return HandlerAfterLibrary(false, true); }},
    {"own-SIGSEGV", Output::File, false, 0, 4, [](int) { return OwnPreviousHandler(SIGSEGV); }},
    {"own-SIGBUS", Output::File, false, 0, 4, [](int) { return OwnPreviousHandler(SIGBUS); }},
    {"own-SIGFPE", Output::File, false, 0, 4, [](int) { return OwnPreviousHandler(SIGFPE); }},
    {"own-SIGABRT", Output::File, false, 0, 4, [](int) { return OwnPreviousHandler(SIGABRT); }},
    {"own-SIGTERM", Output::File, false, 0, 4, [](int) { return OwnPreviousHandler(SIGTERM); }},
    {"disarm-off", Output::File, false, 0, 4, [](int) { return Disarm(false); }},
    {"disarm-unload", Output::File, false, 0, 4, [](int) { return Disarm(true); }},
    {"restart", Output::File, false, 0, 4, [](int) { return InterruptRead(true); }},
    {"no-restart", Output::File, false, 0, 4, [](int) { return InterruptRead(false); }},
};

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void WriteFile(const std::string& path, const std::string& text) {
  FILE* const file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

struct Run {
  std::string dir;
  pid_t pid = -1;
  long long started = 0;
  int reader = -1;  // the read end of the output, or -1
  std::string read;
  int lastQueued = -1;
  int stableTicks = 0;
  bool triggered = false;
};

[[noreturn]] void StartChild(const Scenario& scenario, int k, const Run& run, int pipeEnd) {
  // The parent's own stdio buffers were emptied before the fork.
  if (run.reader >= 0) close(run.reader);
  if (pipeEnd >= 0) {
    dup2(pipeEnd, 1);
    close(pipeEnd);
  }
  sayTo = open((run.dir + "/said").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  setenv("KelMatTrace", "1", 1);
  if (!scenario.timeStamps) setenv("MAT_NO_TIME_TRACE", "1", 1);
  if (scenario.output == Output::EachLine) setenv("KelMatTraceFlush", "1", 1);
  if (scenario.output == Output::SlowFifo || scenario.output == Output::StoppedFifo) {
    setenv("KelMatTraceOut", (run.dir + "/fifo").c_str(), 1);
  } else if (scenario.output != Output::StoppedPipe) {
    setenv("KelMatTraceOut", (run.dir + "/trace").c_str(), 1);
  }
  std::exit(scenario.child(k));
}

Run Start(const Scenario& scenario, int k, const std::string& dir) {
  Run run;
  run.dir = dir + "/" + std::to_string(k);
  mkdir(run.dir.c_str(), 0700);
  int pipeEnd = -1;
  if (scenario.output == Output::SlowFifo || scenario.output == Output::StoppedFifo) {
    const std::string fifo = run.dir + "/fifo";
    mkfifo(fifo.c_str(), 0600);
    // Not blocking: the writer is not there yet. The child's open() then
    // finds a reader and does not block either.
    run.reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  } else if (scenario.output == Output::StoppedPipe) {
    int ends[2];
    if (pipe(ends) == 0) {
      run.reader = ends[0];
      pipeEnd = ends[1];
    }
  }
  std::fflush(nullptr);
  run.pid = fork();
  if (run.pid == 0) StartChild(scenario, k, run, pipeEnd);
  if (pipeEnd >= 0) close(pipeEnd);
  run.started = NowMs();
  return run;
}

// One look at a running child's output: a slow reader takes a little, a
// stopped one watches the pipe fill and, once it stays full, sends the
// trigger.
void Tend(const Scenario& scenario, Run& run) {
  if (run.reader < 0) return;
  if (scenario.output == Output::SlowFifo) {
    char piece[2048];
    const ssize_t got = read(run.reader, piece, sizeof piece);
    if (got > 0) run.read.append(piece, static_cast<size_t>(got));
    return;
  }
  if (run.triggered) return;
  int queued = 0;
  ioctl(run.reader, FIONREAD, &queued);
  const int capacity = fcntl(run.reader, F_GETPIPE_SZ);
  run.stableTicks = queued == run.lastQueued ? run.stableTicks + 1 : 0;
  run.lastQueued = queued;
  // Mostly full (partly filled pages count whole) and no longer moving: the
  // writer is blocked.
  if (queued >= capacity / 2 && run.stableTicks >= 50) {
    kill(run.pid, scenario.trigger);
    run.triggered = true;
  }
}

void Finish(const Scenario& scenario, Run& run, const std::string& status) {
  if (scenario.output == Output::SlowFifo) {
    // Every writer is gone: the rest is there to the end.
    fcntl(run.reader, F_SETFL, 0);
    char piece[65536];
    for (ssize_t got; (got = read(run.reader, piece, sizeof piece)) > 0;) {
      run.read.append(piece, static_cast<size_t>(got));
    }
    WriteFile(run.dir + "/trace", run.read);
  }
  if (run.reader >= 0) close(run.reader);
  WriteFile(run.dir + "/status", status + "\n");
}

std::string Status(int wait) {
  if (WIFEXITED(wait)) return "exit " + std::to_string(WEXITSTATUS(wait));
  if (WIFSIGNALED(wait)) return "signal " + std::to_string(WTERMSIG(wait));
  return "stopped";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: host_driver <library> <scenario> <runs> <directory>\n");
    return 2;
  }
  libraryPath = argv[1];
  const Scenario* scenario = nullptr;
  for (const Scenario& s : kScenarios) {
    if (std::strcmp(s.name, argv[2]) == 0) scenario = &s;
  }
  if (scenario == nullptr) return 2;
  const int runs = std::atoi(argv[3]);
  const std::string dir = argv[4];
  constexpr long long kPatienceMs = 20000;

  std::vector<Run> running;
  for (int next = 0; next < runs || !running.empty();) {
    while (static_cast<int>(running.size()) < scenario->atOnce && next < runs) {
      running.push_back(Start(*scenario, next++, dir));
    }
    for (size_t i = 0; i < running.size();) {
      Run& run = running[i];
      Tend(*scenario, run);
      int wait = 0;
      if (waitpid(run.pid, &wait, WNOHANG) == run.pid) {
        Finish(*scenario, run, Status(wait));
      } else if (NowMs() - run.started > kPatienceMs) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, nullptr, 0);
        Finish(*scenario, run, "hung");
      } else {
        ++i;
        continue;
      }
      running[i] = running.back();
      running.pop_back();
    }
    Sleep(1000);
  }
  return 0;
}
#else
int main() { return 2; }
#endif
