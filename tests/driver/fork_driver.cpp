// fork() from a process whose other threads trace: each child must be able
// to trace, to make a control call and to exit, which all take the library's
// lock; a control call also waits for the headers that read the environment
// without the lock, of threads the child does not have.
//
//   fork_driver FORKS FILE [long-environment]
//
// "KelMatTraceOut" must name FILE, with every name on. Four threads trace
// into it without pause while this thread forks FORKS times; every other
// child writes one line of its own before it calls exit(), the others make a
// control call that keeps the file (and fail when it does not return 0)
// before they call exit(), which writes out the child's copy of the file's
// buffer. With "long-environment" the environment gets 300,000 more entries,
// so that each header's look-up of TZ lasts longer than a fork, and each fork
// comes as a tracing thread begins a line, and with it a header. The
// children are given 10 seconds from the last fork, and those left are
// killed. Then the file is read: every
// line must be whole, every line of the tracing threads there at least once
// (children repeat what the buffer held when they were forked) and every
// child's line once. Prints the counts of children that hung, children that
// did not exit with status 0, broken lines, missing lines and children's
// lines.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KelMatTrace.h"
#include "KelMatTraceConst.h"
#include "KelMatTracePrivate.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "LongEnvironment.h"

namespace {

constexpr int kTracers = 4;
constexpr int kFillers = 300000;
const char kFiller[] = " abcdefghijklmnopqrstuvwxyz0123456789";

KelMatTraceConst::Name NameOf(int thread) { return static_cast<KelMatTraceConst::Name>(thread); }
constexpr KelMatTraceConst::Name kChildName = KelMatTraceConst::MAT_VISU;

// The source line of the tracing threads' statement, for the check of the
// headers.
std::atomic<int> tracerLine{0};

// Tracing threads that wrote their first line, and lines written by all.
std::atomic<int> started{0};
std::atomic<long> traced{0};

void Trace(int thread, const std::atomic<bool>& tracing, int& written) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  int i = 0;
  for (; tracing.load(); ++i) {
    tracerLine = __LINE__ + 1;
    KELMAT_TRACE(trace) << "thread " << thread << " line " << i << kFiller << std::endl;
    if (i == 0) ++started;
    ++traced;
  }
  written = i;
}

// Writes the line of child `k`, or nothing when `k` is negative; returns the
// statement's source line either way.
int ChildLine(int k) {
  KelMatTrace trace(kChildName, KelMatTraceConst::INFO);
  const int line = __LINE__ + 1;
  if (k >= 0) KELMAT_TRACE(trace) << "child " << k << std::endl;
  return line;
}

// Waits for every child, for up to `seconds` all told, then kills those left;
// counts them in `hung` and those that did not exit with status 0 in
// `failed`.
void WaitForAll(std::vector<pid_t> children, int seconds, int& hung, int& failed) {
  const timespec millisecond{0, 1000000};
  for (int waited = 0; !children.empty() && waited < seconds * 1000; ++waited) {
    for (size_t i = 0; i < children.size();) {
      int status = 0;
      if (waitpid(children[i], &status, WNOHANG) == children[i]) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        children[i] = children.back();
        children.pop_back();
      } else {
        ++i;
      }
    }
    nanosleep(&millisecond, nullptr);
  }
  for (const pid_t child : children) {
    ++hung;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

std::string Header(KelMatTraceConst::Name name, int line) {
  std::ostringstream text;
  text << "][INFO][" << KelMatTraceConst::Name_ToStr(name) << "][fork_driver.cpp:" << line
       << "] : ";
  return text.str();
}

pid_t parent = 0;

}  // namespace

// Asked by LeakSanitizer, in a sanitizer build, before its check at exit. A
// child has lost the other threads but not what they allocated: everything
// they still hold would be reported as leaked.
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return getpid() != parent ? 1 : 0; }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fork_driver FORKS FILE\n");
    return 2;
  }
  parent = getpid();
  const bool longEnvironment = argc > 3 && std::strcmp(argv[3], "long-environment") == 0;
  if (longEnvironment) kelmat_test::LengthenEnvironment(kFillers);
  const int forks = std::atoi(argv[1]);
  const std::string file = argv[2];

  std::atomic<bool> tracing{true};
  std::vector<int> written(kTracers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTracers; ++t) {
    threads.emplace_back(Trace, t, std::cref(tracing), std::ref(written[static_cast<size_t>(t)]));
  }
  while (started.load() < kTracers) std::this_thread::yield();
  int hung = 0;
  int failed = 0;
  std::vector<pid_t> forked;
  for (int k = 0; k < forks; ++k) {
    // Forks back to back would hold the library's lock, which each fork
    // takes, nearly all the time, and keep the threads from their headers.
    const long before = traced.load();
    while (longEnvironment && traced.load() == before) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
      if (k % 2 == 0) {
        ChildLine(k);
      } else if (KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::INFO) != 0) {
        std::exit(1);
      }
      std::exit(0);
    }
    if (child > 0) {
      forked.push_back(child);
    } else {
      ++failed;
    }
  }
  WaitForAll(forked, 10, hung, failed);
  tracing = false;
  for (std::thread& thread : threads) thread.join();
  // A control call that keeps the file writes out what its buffer holds.
  KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::INFO);

  std::vector<std::vector<bool>> seen;
  for (int t = 0; t < kTracers; ++t)
    seen.emplace_back(static_cast<size_t>(written[static_cast<size_t>(t)]), false);
  std::vector<int> childLines(static_cast<size_t>(forks), 0);
  int broken = 0;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // "[MM/DD/YY@HH:MM:SS" and the rest of the header.
    const size_t stamp = 18;
    int thread = -1;
    int i = -1;
    int k = -1;
    if (line.size() > stamp && line[0] == '[' &&
        std::sscanf(line.c_str() + line.find(" : ") + 3, "thread %d line %d", &thread, &i) == 2 &&
        thread >= 0 && thread < kTracers && i >= 0 && i < written[static_cast<size_t>(thread)] &&
        line.substr(stamp) == Header(NameOf(thread), tracerLine) + "thread " +
                                  std::to_string(thread) + " line " + std::to_string(i) + kFiller) {
      seen[static_cast<size_t>(thread)][static_cast<size_t>(i)] = true;
    } else if (line.size() > stamp && line[0] == '[' &&
               std::sscanf(line.c_str() + line.find(" : ") + 3, "child %d", &k) == 1 && k >= 0 &&
               k < forks &&
               line.substr(stamp) ==
                   Header(kChildName, ChildLine(-1)) + "child " + std::to_string(k)) {
      ++childLines[static_cast<size_t>(k)];
    } else {
      ++broken;
    }
  }
  int missing = 0;
  for (const std::vector<bool>& lines : seen) {
    for (const bool there : lines) missing += there ? 0 : 1;
  }
  int children = 0;
  for (int k = 0; k < forks; ++k) {
    const int expected = k % 2 == 0 ? 1 : 0;
    if (childLines[static_cast<size_t>(k)] == expected)
      children += expected;
    else
      ++broken;
  }
  std::printf("hung=%d failed=%d broken=%d missing=%d children=%d\n", hung, failed, broken, missing,
              children);
  return 0;
}
#else
int main() { return 2; }
#endif
