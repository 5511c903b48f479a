// Traces from eight threads while three more make control calls, in phases
// between which the application rearranges its environment and changes TZ.
//
//   zone_driver FILE PHASES LINES [OUT]
//
// "KelMatTraceOut" must name FILE, and "KelMatTrace" and "KelMatTraceLvl"
// must be set, so that the control calls replace their entries rather than
// add them, and TZ must be unset. In each phase every tracing thread writes
// LINES lines while the control threads switch names and level back and
// forth, every name staying on. Between phases every thread waits while this
// one changes the environment: setenv() beside another thread's getenv() is
// not safe in the C library itself, so only the library's own writes run
// beside the tracing. The even phases have no TZ, the odd ones a zone hours
// from UTC, set after variables before it were removed so that the
// environment keeps its length and its last entry. Prints how many lines were
// written, how many were whole and written once, and how many carry a time of
// their phase in their phase's zone.
//
// With OUT, every phase has a zone, hours from the last phase's, and the
// first control thread instead takes the trace file away and gives it back:
// "KelMatTraceOut" is removed, then added again at the end of the
// environment, for which setenv() moves the environment's array (always under
// AddressSanitizer, which keeps the old one poisoned). The lines started
// meanwhile go to standard output, which is then OUT; a line started for the
// file and ended once it was taken away is dropped. "KelMatTraceAppend" must
// be set. Prints how many lines were broken or written twice, how many were
// stamped outside their phase or its zone, how many phases have lines, and
// how many control calls failed.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KelMatTrace.h"
#include "KelMatTraceConst.h"
#include "KelMatTracePrivate.h"

#if !defined(_WIN32)
#include <unistd.h>

#include "LongEnvironment.h"

namespace {

constexpr int kTracers = 8;
constexpr int kControllers = 3;
constexpr int kControlCalls = 20;  // by each control thread in each phase
constexpr int kFillers = 5000;     // entries added to the environment with OUT
const char* const kZones[] = {"KZA-7", "KZB+5", "KZC-3", "KZD+9"};
const char kFiller[] = " abcdefghijklmnopqrstuvwxyz";

// std::barrier is C++20.
class Barrier {
 public:
  explicit Barrier(int count) : count_(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long round = round_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int count_;
  int arrived_ = 0;
  unsigned long round_ = 0;
};

KelMatTraceConst::Name NameOf(int thread) { return static_cast<KelMatTraceConst::Name>(thread); }

// With OUT, every phase has a zone.
bool zoneInEveryPhase = false;

const char* ZoneOf(int phase) {
  if (zoneInEveryPhase) return kZones[phase % 4];
  return phase % 2 == 0 ? nullptr : kZones[phase / 2 % 4];
}

void SetZone(const char* zone) {
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
}

// Before phase 0 the environment ends with EARLY and LAST. An odd phase
// removes both, sets TZ and sets LAST again: the same length, the same last
// entry (the C library gives back the string it made for that value). An
// even phase removes TZ (or, with OUT, sets it), grows the environment until
// it moves and shrinks it back, and puts EARLY and LAST at its end again.
void Rearrange(int phase) {
  if (phase == 0) {
    SetZone(ZoneOf(phase));
    setenv("KELMAT_ZONE_TEST_EARLY", "1", 1);
    setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
  } else if (phase % 2 == 1) {
    unsetenv("KELMAT_ZONE_TEST_EARLY");
    unsetenv("KELMAT_ZONE_TEST_LAST");
    SetZone(ZoneOf(phase));
    setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
  } else {
    SetZone(ZoneOf(phase));
    for (int i = 0; i < 64; ++i)
      setenv(("KELMAT_ZONE_TEST_MANY_" + std::to_string(i)).c_str(), "1", 1);
    for (int i = 0; i < 64; ++i) unsetenv(("KELMAT_ZONE_TEST_MANY_" + std::to_string(i)).c_str());
    unsetenv("KELMAT_ZONE_TEST_LAST");
    setenv("KELMAT_ZONE_TEST_EARLY", "1", 1);
    setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
  }
}

// The source line of the statement, for the check of the headers.
std::atomic<int> statementLine{0};
// Lines written by all tracing threads.
std::atomic<long> traced{0};

void Trace(int thread, int phases, int lines, Barrier& barrier) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  for (int phase = 0; phase < phases; ++phase) {
    barrier.ArriveAndWait();
    for (int i = 0; i < lines; ++i) {
      statementLine = __LINE__ + 1;
      KELMAT_TRACE(trace) << "phase " << phase << " thread " << thread << " line " << i << kFiller
                          << std::endl;
      ++traced;
    }
    barrier.ArriveAndWait();
  }
}

// Control calls that failed.
std::atomic<int> failedCalls{0};

// With `file`, the control calls move the trace file's variable to the end
// of the environment, call after call.
void Control(int thread, int phases, Barrier& barrier, const char* file) {
  std::list<KelMatTraceConst::Name> names;
  for (int t = 0; t < kTracers; ++t) names.push_back(NameOf(t));
  for (int phase = 0; phase < phases; ++phase) {
    barrier.ArriveAndWait();
    for (int call = 0; call < kControlCalls && !(zoneInEveryPhase && file == nullptr); ++call) {
      if (file != nullptr) {
        if (KelMatTracePrivate::SetTraceOutputFile("") != 0) ++failedCalls;
        // The variable is added once tracing threads have gone on to new
        // lines, and their headers, unless they are done with the phase.
        const long before = traced.load();
        for (int wait = 0; wait < 10000 && traced.load() < before + kTracers; ++wait) {
          std::this_thread::yield();
        }
        if (KelMatTracePrivate::SetTraceOutputFile(file) != 0) ++failedCalls;
        continue;
      }
      switch ((call + thread) % 4) {
        case 0:
          KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::VERBOSE);
          break;
        case 1:
          KelMatTracePrivate::SetActiveTraceNames(1, names);
          break;
        case 2:
          KelMatTracePrivate::SetActiveTraceNames(1);
          break;
        default:
          KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::INFO);
          break;
      }
    }
    barrier.ArriveAndWait();
  }
}

// The texts of every second from `from` to `to` in `zone`.
std::set<std::string> StampsBetween(std::time_t from, std::time_t to, const char* zone) {
  SetZone(zone);
  tzset();
  std::set<std::string> stamps;
  for (std::time_t second = from; second <= to; ++second) {
    std::tm local{};
    localtime_r(&second, &local);
    char text[32];
    stamps.insert(std::string(text, std::strftime(text, sizeof text, "%D@%T", &local)));
  }
  return stamps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zone_driver FILE PHASES LINES [OUT]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int phases = std::atoi(argv[2]);
  const int lines = std::atoi(argv[3]);
  const char* const out = argc > 4 ? argv[4] : nullptr;
  zoneInEveryPhase = out != nullptr;
  // Headers that take long to look TZ up: the control calls' writes come
  // while they look.
  if (out != nullptr) kelmat_test::LengthenEnvironment(kFillers);
  // Standard output becomes OUT; the verdict goes where it was.
  FILE* verdict = stdout;
  if (out != nullptr) {
    verdict = fdopen(dup(STDOUT_FILENO), "w");
    if (verdict == nullptr || std::freopen(out, "w", stdout) == nullptr) return 2;
  }

  Barrier barrier(kTracers + kControllers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTracers; ++t)
    threads.emplace_back(Trace, t, phases, lines, std::ref(barrier));
  for (int c = 0; c < kControllers; ++c) {
    const char* const moving = c == 0 && out != nullptr ? file.c_str() : nullptr;
    threads.emplace_back(Control, c, phases, std::ref(barrier), moving);
  }
  std::vector<std::time_t> start(static_cast<size_t>(phases));
  std::vector<std::time_t> end(static_cast<size_t>(phases));
  for (int phase = 0; phase < phases; ++phase) {
    Rearrange(phase);
    start[static_cast<size_t>(phase)] = std::time(nullptr);
    barrier.ArriveAndWait();
    barrier.ArriveAndWait();
    end[static_cast<size_t>(phase)] = std::time(nullptr);
  }
  for (std::thread& thread : threads) thread.join();
  // A control call that keeps the file writes out what its buffer holds.
  KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::INFO);
  std::fflush(stdout);

  std::vector<std::set<std::string>> stamps;
  for (int phase = 0; phase < phases; ++phase) {
    const size_t p = static_cast<size_t>(phase);
    stamps.push_back(StampsBetween(start[p], end[p], ZoneOf(phase)));
  }
  std::vector<bool> seen(static_cast<size_t>(phases) * kTracers * static_cast<size_t>(lines));
  int written = 0;
  int whole = 0;
  int inZone = 0;
  std::string all;
  for (const char* path : {file.c_str(), out}) {
    if (path == nullptr) continue;
    std::ifstream read(path, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(read), std::istreambuf_iterator<char>());
  }
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    ++written;
    int phase = -1;
    int thread = -1;
    int i = -1;
    const size_t message = line.find(" : phase ");
    if (line.size() < 19 || message == std::string::npos ||
        std::sscanf(line.c_str() + message, " : phase %d thread %d line %d", &phase, &thread, &i) !=
            3 ||
        phase < 0 || phase >= phases || thread < 0 || thread >= kTracers || i < 0 || i >= lines) {
      continue;
    }
    const std::string stamp = line.substr(1, 17);
    std::ostringstream expected;
    expected << "[" << stamp << "][INFO][" << KelMatTraceConst::Name_ToStr(NameOf(thread))
             << "][zone_driver.cpp:" << statementLine.load() << "] : phase " << phase << " thread "
             << thread << " line " << i << kFiller;
    const size_t index = (static_cast<size_t>(phase) * kTracers + static_cast<size_t>(thread)) *
                             static_cast<size_t>(lines) +
                         static_cast<size_t>(i);
    if (line != expected.str() || seen[index]) continue;
    seen[index] = true;
    ++whole;
    if (stamps[static_cast<size_t>(phase)].count(stamp) != 0) ++inZone;
  }
  if (out == nullptr) {
    std::fprintf(verdict, "lines=%d whole=%d in_zone=%d\n", written, whole, inZone);
    return 0;
  }
  int phasesSeen = 0;
  for (int phase = 0; phase < phases; ++phase) {
    const auto first = seen.begin() + phase * kTracers * lines;
    phasesSeen += std::find(first, first + kTracers * lines, true) != first + kTracers * lines;
  }
  std::fprintf(verdict, "broken=%d out_of_zone=%d phases=%d failed=%d\n", written - whole,
               whole - inZone, phasesSeen, failedCalls.load());
  return 0;
}
#else
int main() { return 2; }
#endif
