// A host process that meets the hand-off of lines in the ways such processes
// do, for the hand-off tests. The trace file is the one the environment names.
//
//   handoff_driver survive <threads> <handler>
//       An application SIGTERM handler, installed before the library's; a
//       line left open across the signal, then ended. <threads> 1 or 2 (one
//       more thread has run first). <handler>: "plain" returns, "traces"
//       writes a line of its own, "waits" waits for a thread that traces.
//   handoff_driver rebind <threads> end|open [back]
//       A line started on standard output goes on after a control call and
//       Log() bound the trace to the file named by KELMAT_TEST_FILE; it is
//       ended there, or the trace is destroyed with it open. With "back", the
//       line starts in that file and goes on on standard output.
//   handoff_driver beside <n> objects|threads
//       <n> lines open on another thread's traces, or one on each of <n>
//       threads, then this thread opens one and writes through null.
//   handoff_driver transition
//       A line that starts a thread (which traces a line of its own) in the
//       middle, then ends.
//   handoff_driver vtrace <threads> <lines>
//       <threads> threads trace through vtrace::info: Log(), KELMAT_TRACE and
//       blocks; prints "done". Line i of thread t reads "thread t line i x "
//       and t % 5 + 1 letters s, or for every third i "thread t line i x "
//       alone followed by a block line "block t" and those letters.
//   handoff_driver raise <signal name>
//       Three lines, one open, then raises the signal.
//   handoff_driver exec
//       Runs a shell that prints what its descriptors lead to.
//   handoff_driver storm <signals>
//       A second process sends SIGTERM <signals> times, 200 to 500
//       microseconds apart, while this one traces short insertions and its
//       own handler counts: prints how many signals reached it, and the
//       median and longest time from a signal's sending to that handler.
//   handoff_driver steady <lines> <threads> <copies dir>
//       A reader process copies the trace file every millisecond or so into
//       <copies dir> while <threads> threads trace <lines> lines each.
//   handoff_driver reset-hand
//       An application SIGTERM handler installed with SA_RESETHAND before the
//       library's, which prints "handler ran"; a line, SIGTERM, another line,
//       SIGTERM again.
//   handoff_driver from-handler
//       The application's own SIGUSR1 handler calls
//       WriteTraceFileFromHandler() and returns; then another thread traces.
//       Prints "traced", or "the trace waits for the lock" and exits with 1.
//   handoff_driver handler-waits
//       A thread holds the library's lock, inside a write to a stream of the
//       application's, while the main thread takes SIGTERM, whose handler
//       waits for the lock. Meanwhile a third thread asks for the lock; the
//       holder prints whether that thread "stepped aside" (asked again and
//       again) or "queued for the lock" (went to sleep waiting for it), then
//       hands a line over to the trace file, and lets the lock go.
//   handoff_driver fork-in-section
//       A stream of the application's whose buffer forks, so fork() is called
//       inside the library's section; the child leaves at once. Prints
//       "forked", or "the fork waits for its own thread" and exits with 1.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "Faults.h"
#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"
#include "ThreadState.h"

namespace {

using KelMatTraceConst::INFO;
using KelMatTraceConst::MAT_VISU;

const char* OutputFile() {
  const char* path = std::getenv("KelMatTraceOut");
  return path != nullptr ? path : "";
}

// --- survive --------------------------------------------------------------------

KelMatTrace* handlerTrace = nullptr;
std::atomic<int> handlerRuns{0};
std::atomic<bool> signalled{false};
std::atomic<bool> workerTraced{false};
const char* handlerKind = "plain";

void OnTerm(int) {
  ++handlerRuns;
  if (std::strcmp(handlerKind, "traces") == 0) {
    handlerTrace->Log("H.cpp", 1) << "in the handler" << std::endl;
  } else if (std::strcmp(handlerKind, "waits") == 0) {
    signalled = true;
    for (int i = 0; i < 5000 && !workerTraced; ++i) usleep(1000);
    if (!workerTraced) {
      const char text[] = "the handler waited in vain\n";
      (void)!write(2, text, sizeof text - 1);
    }
  }
}

int Survive(int threads, const char* handler) {
  handlerKind = handler;
  KelMatTrace trace(MAT_VISU, INFO);
  handlerTrace = new KelMatTrace(MAT_VISU, INFO);
  struct sigaction app {};
  app.sa_handler = &OnTerm;
  sigaction(SIGTERM, &app, nullptr);
  // Opened again, the file is guarded anew, over the application's handler.
  KelMatTracePrivate::SetTraceOutputFile(OutputFile());
  std::thread worker;
  if (std::strcmp(handler, "waits") == 0) {
    worker = std::thread([] {
      KelMatTrace own(MAT_VISU, INFO);
      while (!signalled) usleep(100);
      own.Log("W.cpp", 1) << "worker saw the signal" << std::endl;
      workerTraced = true;
    });
  } else if (threads > 1) {
    std::thread([] {}).join();
  }
  trace.Log("v.cpp", 1) << "before" << std::endl;
  trace.Log("v.cpp", 2) << "progress: step A ";
  raise(SIGTERM);
  trace << "step B done" << std::endl;
  if (worker.joinable()) worker.join();
  delete handlerTrace;
  std::printf("handler runs %d\n", handlerRuns.load());
  return 0;
}

// --- rebind ---------------------------------------------------------------------

int Rebind(int threads, bool end, bool back) {
  if (threads > 1) std::thread([] {}).join();
  if (back) KelMatTracePrivate::SetTraceOutputFile(std::getenv("KELMAT_TEST_FILE"));
  KelMatTrace t(MAT_VISU, INFO);
  t.Log("A.cpp", 1) << (back ? "started in the file" : "started on standard output");
  KelMatTracePrivate::SetTraceOutputFile(back ? "" : std::getenv("KELMAT_TEST_FILE"));
  t.Log("A.cpp", 2);
  if (end) t << (back ? " and ended on standard output" : " and ended in the file") << std::endl;
  return 0;
}

// --- beside ---------------------------------------------------------------------

std::atomic<int> opened{0};

[[noreturn]] void Park() {
  for (;;) pause();
}

int Beside(int n, bool objects) {
  const auto open = [](int first, int count) {
    std::vector<std::unique_ptr<KelMatTrace>> traces;
    for (int i = 0; i < count; ++i) {
      traces.push_back(std::make_unique<KelMatTrace>(MAT_VISU, INFO));
      traces.back()->Log("Other.cpp", first + i) << "open on another thread " << first + i;
      ++opened;
    }
    Park();
  };
  std::vector<std::thread> bystanders;
  if (objects) {
    bystanders.emplace_back(open, 0, n);
  } else {
    for (int i = 0; i < n; ++i) bystanders.emplace_back(open, i, 1);
  }
  while (opened < n) usleep(1000);
  KelMatTrace trace(MAT_VISU, INFO);
  trace.Log("Main.cpp", 1) << "ended" << std::endl;
  trace.Log("Main.cpp", 2) << "the crashing thread's line";
  kelmat_test::WriteThroughNull();
  for (std::thread& t : bystanders) t.detach();
  return 3;
}

// --- transition -----------------------------------------------------------------

int StartWorkers() {
  std::thread([] {
    KelMatTrace own(MAT_VISU, INFO);
    own.Log("transition.cpp", 13) << "worker ready" << std::endl;
  }).join();
  return 1;
}

int Transition() {
  KelMatTrace mine(MAT_VISU, INFO);
  mine.Log("transition.cpp", 21) << "starting workers: " << StartWorkers() << " started"
                                 << std::endl;
  mine.Log("transition.cpp", 22) << "after" << std::endl;
  return 0;
}

// --- vtrace ---------------------------------------------------------------------

int Shared(int threads, int lines) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([t, lines] {
      const std::string s(static_cast<size_t>(t % 5) + 1, 's');
      for (int i = 0; i < lines; ++i) {
        switch (i % 3) {
          case 0:
            vtrace::info.Log("thr.cpp", 10 + t)
                << "thread " << t << " line " << i << " x " << s << std::endl;
            break;
          case 1:
            KELMAT_TRACE(vtrace::info)
                << "thread " << t << " line " << i << " x " << s << std::endl;
            break;
          default: {
            // Log() returns the thread's own trace, which the rest writes to.
            KelMatTrace& own = vtrace::info.Log("thr.cpp", 10 + t);
            own << "thread " << t << " line " << i << " x ";
            vtrace::info.BeginMultiLine();
            own << "block " << t << ' ' << s;
            vtrace::info.EndMultiLine();
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : running) t.join();
  std::printf("done\n");
  return 0;
}

// --- raise ----------------------------------------------------------------------

int Raise(const char* name) {
  struct Known {
    const char* name;
    int number;
  };
  const Known known[] = {
      {"SIGHUP", SIGHUP},       {"SIGQUIT", SIGQUIT}, {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM},
      {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2}, {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},
      {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGSYS", SIGSYS},   {"SIGTRAP", SIGTRAP},
      {"SIGTERM", SIGTERM},     {"SIGINT", SIGINT},
  };
  for (int i = 0; i < 3; ++i) vtrace::info.Log("Raise.cpp", i + 1) << "line " << i << std::endl;
  vtrace::info.Log("Raise.cpp", 0) << "left open";
  for (const Known& k : known) {
    if (std::strcmp(k.name, name) == 0) raise(k.number);
  }
  return 3;
}

// --- exec -----------------------------------------------------------------------

int Exec() {
  vtrace::info.Log("Exec.cpp", 1) << "before the child" << std::endl;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

// --- storm ----------------------------------------------------------------------

struct Storm {
  std::atomic<int> sent;
  std::atomic<long long> sentAt;  // when the last one was sent, monotonic ns
};
Storm* storm = nullptr;
std::vector<long long>* latencies = nullptr;
std::atomic<int> stormRuns{0};

long long Monotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void OnStorm(int) {
  const int run = stormRuns++;
  if (run < static_cast<int>(latencies->size())) (*latencies)[run] = Monotonic() - storm->sentAt;
}

int StormOf(int signals) {
  void* shared =
      mmap(nullptr, sizeof(Storm), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 4;
  storm = new (shared) Storm{};
  latencies = new std::vector<long long>(static_cast<size_t>(signals), 0);
  struct sigaction app {};
  app.sa_handler = &OnStorm;
  sigaction(SIGTERM, &app, nullptr);
  if (*OutputFile() != '\0') KelMatTracePrivate::SetTraceOutputFile(OutputFile());
  const pid_t target = getpid();
  const pid_t sender = fork();
  if (sender == 0) {
    for (int i = 0; i < signals; ++i) {
      usleep(200 + static_cast<unsigned>(i * 7919 % 300));
      storm->sentAt = Monotonic();
      ++storm->sent;
      kill(target, SIGTERM);
    }
    _exit(0);
  }
  KelMatTrace trace(MAT_VISU, INFO);
  for (long i = 0; waitpid(sender, nullptr, WNOHANG) == 0; ++i) {
    trace.Log("storm.cpp", 1) << "i=" << i << ' ';
    trace << "short" << std::endl;
  }
  const int runs = stormRuns.load();
  std::vector<long long> seen(latencies->begin(), latencies->begin() + std::min(runs, signals));
  std::sort(seen.begin(), seen.end());
  const auto us = [](long long ns) { return static_cast<double>(ns) / 1000.0; };
  std::printf("signals %d, reached the handler %d, median %.1f us, longest %.1f us\n", signals,
              runs, seen.empty() ? 0.0 : us(seen[seen.size() / 2]),
              seen.empty() ? 0.0 : us(seen.back()));
  return 0;
}

// --- steady ---------------------------------------------------------------------

int Steady(int lines, int threads, const char* copies) {
  const std::string path = OutputFile();
  const pid_t reader = fork();
  if (reader == 0) {
    for (int n = 0; n < 100000; ++n) {
      if (getppid() == 1) _exit(0);
      // A copy made while a write is under way may end where the kernel has
      // got to in it, wherever the library's write ends: a copy is kept only
      // when the file did not grow while it was read.
      std::string text;
      for (int attempt = 0; attempt < 20; ++attempt) {
        struct stat before {};
        struct stat after {};
        stat(path.c_str(), &before);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        stat(path.c_str(), &after);
        text = read.str();
        if (before.st_size == after.st_size && static_cast<off_t>(text.size()) == after.st_size) {
          break;
        }
        text.clear();
      }
      std::ofstream(std::string(copies) + "/" + std::to_string(n), std::ios::binary) << text;
      usleep(700 + static_cast<unsigned>(n * 37 % 900));
    }
    _exit(0);
  }
  const auto write = [lines](int t) {
    KelMatTrace trace(MAT_VISU, INFO);
    const std::string filler(static_cast<size_t>(60 + t * 13), 's');
    for (int i = 0; i < lines; ++i) {
      trace.Log("steady.cpp", 30) << "steady line " << i << " of " << t << ' ' << filler
                                  << std::endl;
      usleep(200);
    }
  };
  if (threads == 1) {
    write(0);
  } else {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(write, t);
    for (std::thread& t : running) t.join();
  }
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  return 0;
}

// --- reset-hand -----------------------------------------------------------------

void OnTermOnce(int) {
  const char text[] = "handler ran\n";
  (void)!write(1, text, sizeof text - 1);
}

int ResetHand() {
  struct sigaction app {};
  app.sa_handler = &OnTermOnce;
  app.sa_flags = SA_RESETHAND;
  sigaction(SIGTERM, &app, nullptr);
  KelMatTracePrivate::SetTraceOutputFile(OutputFile());
  vtrace::info.Log("Reset.cpp", 1) << "before" << std::endl;
  raise(SIGTERM);
  vtrace::info.Log("Reset.cpp", 2) << "between" << std::endl;
  raise(SIGTERM);
  return 3;
}

// --- from-handler ---------------------------------------------------------------

void OnUsr1(int) { KelMatTracePrivate::WriteTraceFileFromHandler(); }

// Runs `trace` on a thread of its own; false, at once, when that thread goes
// to sleep waiting for a lock instead of finishing. Nobody else takes a lock
// meanwhile: this thread only watches.
bool FinishesWithoutWaiting(void (*trace)()) {
  std::atomic<pid_t> id{0};
  std::atomic<bool> done{false};
  std::thread tracer([&] {
    id = kelmat_test::ThisThread();
    trace();
    done = true;
  });
  while (id == 0) {
  }
  while (!done) {
    if (kelmat_test::SleepsInFutex(id)) {
      tracer.detach();
      return false;
    }
  }
  tracer.join();
  return true;
}

[[noreturn]] void Stuck(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
  _exit(1);
}

int FromHandler() {
  std::thread([] {}).join();  // the lock is taken from now on
  struct sigaction app {};
  app.sa_handler = &OnUsr1;
  sigaction(SIGUSR1, &app, nullptr);
  vtrace::info.Log("Handler.cpp", 1) << "before the handler" << std::endl;
  raise(SIGUSR1);
  if (!FinishesWithoutWaiting(
          [] { vtrace::info.Log("Handler.cpp", 2) << "after the handler" << std::endl; })) {
    Stuck("the trace waits for the lock");
  }
  std::printf("traced\n");
  return 0;
}

// --- handler-waits --------------------------------------------------------------

pthread_t mainThread;
std::atomic<pid_t> mainThreadId{0};
std::atomic<pid_t> askerId{0};
std::atomic<int> askerYields{0};
std::atomic<bool> ask{false};

// Calls Hold() at its first write, inside the library's section.
class HoldingBuffer : public std::streambuf {
 public:
  explicit HoldingBuffer(void (*first)()) : hold(first) {}

 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    Once();
    return count;
  }
  int_type overflow(int_type c) override {
    Once();
    return traits_type::not_eof(c);
  }

 private:
  void Once() {
    if (hold == nullptr) return;
    void (*const now)() = hold;
    hold = nullptr;
    now();
  }
  void (*hold)();
};

// Writes a line to a stream of the application's whose buffer calls `hold`.
void InsideASection(void (*hold)()) {
  HoldingBuffer buffer(hold);
  std::ostream application(&buffer);
  KelMatTraceStream stream(&application);
  stream << "to the application's stream" << std::endl;
}

void HoldWhileTheHandlerWaits() {
  pthread_kill(mainThread, SIGTERM);
  while (!kelmat_test::SleepsInFutex(mainThreadId)) {
  }
  ask = true;
  while (askerYields < 2 && !kelmat_test::SleepsInFutex(askerId)) {
  }
  std::printf(askerYields >= 2 ? "the asker stepped aside\n" : "the asker queued for the lock\n");
  std::fflush(stdout);
  vtrace::info.Log("Wait.cpp", 2) << "handed over while the handler waits" << std::endl;
}

int HandlerWaits() {
  mainThread = pthread_self();
  mainThreadId = kelmat_test::ThisThread();
  vtrace::info.Log("Wait.cpp", 1) << "before" << std::endl;
  std::thread asker([] {
    askerId = kelmat_test::ThisThread();
    while (!ask) {
    }
    vtrace::info.Log("Wait.cpp", 3) << "asked while the handler waits" << std::endl;
  });
  while (askerId == 0) {
  }
  std::thread holder([] { InsideASection(&HoldWhileTheHandlerWaits); });
  asker.detach();
  holder.detach();
  Park();
}

// --- fork-in-section ------------------------------------------------------------

void ForkHere() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
}

int ForkInSection() {
  if (!FinishesWithoutWaiting([] { InsideASection(&ForkHere); })) {
    Stuck("the fork waits for its own thread");
  }
  std::printf("forked\n");
  return 0;
}

}  // namespace

// The library's lock steps aside with sched_yield() while a handler waits
// for it: counted here for the asking thread of handler-waits.
extern "C" int sched_yield() noexcept {
  const pid_t asker = askerId.load();
  if (asker != 0 && kelmat_test::ThisThread() == asker) ++askerYields;
  return static_cast<int>(syscall(SYS_sched_yield));
}

int main(int argc, char** argv) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const std::string what = argc > 1 ? argv[1] : "";
  const auto arg = [&](int i) { return i < argc ? argv[i] : ""; };
  if (what == "survive") return Survive(std::atoi(arg(2)), arg(3));
  if (what == "rebind") {
    return Rebind(std::atoi(arg(2)), std::strcmp(arg(3), "end") == 0,
                  std::strcmp(arg(4), "back") == 0);
  }
  if (what == "beside") return Beside(std::atoi(arg(2)), std::strcmp(arg(3), "objects") == 0);
  if (what == "transition") return Transition();
  if (what == "vtrace") return Shared(std::atoi(arg(2)), std::atoi(arg(3)));
  if (what == "raise") return Raise(arg(2));
  if (what == "exec") return Exec();
  if (what == "storm") return StormOf(std::atoi(arg(2)));
  if (what == "steady") return Steady(std::atoi(arg(2)), std::atoi(arg(3)), arg(4));
  if (what == "reset-hand") return ResetHand();
  if (what == "from-handler") return FromHandler();
  if (what == "handler-waits") return HandlerWaits();
  if (what == "fork-in-section") return ForkInSection();
  std::fprintf(stderr, "unknown scenario '%s'\n", what.c_str());
  return 2;
}
