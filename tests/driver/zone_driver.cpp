// Traces from eight threads while three more make control calls, in phases
// between which the application rearranges its environment and changes TZ.
//
//   zone_driver FILE PHASES LINES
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
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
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
namespace {

constexpr int kTracers = 8;
constexpr int kControllers = 3;
constexpr int kControlCalls = 20;  // by each control thread in each phase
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

const char* ZoneOf(int phase) { return phase % 2 == 0 ? nullptr : kZones[phase / 2 % 4]; }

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
// even phase removes TZ, grows the environment until it moves and shrinks it
// back, and puts EARLY and LAST at its end again.
void Rearrange(int phase) {
  if (phase == 0) {
    setenv("KELMAT_ZONE_TEST_EARLY", "1", 1);
    setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
  } else if (phase % 2 == 1) {
    unsetenv("KELMAT_ZONE_TEST_EARLY");
    unsetenv("KELMAT_ZONE_TEST_LAST");
    SetZone(ZoneOf(phase));
    setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
  } else {
    SetZone(nullptr);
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

void Trace(int thread, int phases, int lines, Barrier& barrier) {
  KelMatTrace trace(NameOf(thread), KelMatTraceConst::INFO);
  for (int phase = 0; phase < phases; ++phase) {
    barrier.ArriveAndWait();
    for (int i = 0; i < lines; ++i) {
      statementLine = __LINE__ + 1;
      KELMAT_TRACE(trace) << "phase " << phase << " thread " << thread << " line " << i << kFiller
                          << std::endl;
    }
    barrier.ArriveAndWait();
  }
}

void Control(int thread, int phases, Barrier& barrier) {
  std::list<KelMatTraceConst::Name> names;
  for (int t = 0; t < kTracers; ++t) names.push_back(NameOf(t));
  for (int phase = 0; phase < phases; ++phase) {
    barrier.ArriveAndWait();
    for (int call = 0; call < kControlCalls; ++call) {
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
    std::fprintf(stderr, "usage: zone_driver FILE PHASES LINES\n");
    return 2;
  }
  const std::string file = argv[1];
  const int phases = std::atoi(argv[2]);
  const int lines = std::atoi(argv[3]);

  Barrier barrier(kTracers + kControllers + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTracers; ++t)
    threads.emplace_back(Trace, t, phases, lines, std::ref(barrier));
  for (int c = 0; c < kControllers; ++c)
    threads.emplace_back(Control, c, phases, std::ref(barrier));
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

  std::vector<std::set<std::string>> stamps;
  for (int phase = 0; phase < phases; ++phase) {
    const size_t p = static_cast<size_t>(phase);
    stamps.push_back(StampsBetween(start[p], end[p], ZoneOf(phase)));
  }
  std::vector<bool> seen(static_cast<size_t>(phases) * kTracers * static_cast<size_t>(lines));
  int written = 0;
  int whole = 0;
  int inZone = 0;
  std::ifstream in(file, std::ios::binary);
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
  std::printf("lines=%d whole=%d in_zone=%d\n", written, whole, inZone);
  return 0;
}
#else
int main() { return 2; }
#endif
