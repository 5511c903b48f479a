// kelmat_bench: one trace statement through KelMatLogger, spdlog, glog and
// the write floor, measured side by side on Google Benchmark.
//
//   kelmat_bench [--instructions a/kelmat=N,a/spdlog=N,...] [--benchmark_...]
//       runs every case and prints one table against the goals;
//   kelmat_bench --samples FILE --benchmark_report_aggregates_only=false ...
//       also appends each repetition's time per line to FILE (bench/compare);
//   kelmat_bench --count CASE LINES
//       runs one case once, LINES statements, in this process (for callgrind,
//       started with --collect-atstart=no: only the measured loops count).
//
// The single-threaded cases (a to d, reload) run in one child process that
// never starts a thread, since the library takes no lock until a second
// thread exists; the threaded cases (e) run in another. Within each child the
// repetitions of all cases are shuffled together, so that the machine's
// changing load falls on every library alike, and the table compares medians
// of the same run. Flags such as --benchmark_repetitions=N pass through to
// Google Benchmark.
//
// Every case checks what it wrote: a case that writes a wrong line, the wrong
// number of lines or bytes, or anything at all while switched off, is marked
// as failed and the program exits with status 2 without a table.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <glog/logging.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KelEnv.h"
#include "KelMatTrace.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- the statement --------------------------------------------------------

// A 67-byte message with a four-digit integer and a short std::string, then
// the end of the line. Each library's statement sits in one function that
// both the measured loop and the probe call, so that the probe's line is the
// line the loop writes (same file, same line number).
const char kPart1[] = "shader cache miss for material ";
const char kPart2[] = " in library ";
const char kPart3[] = ", reloading now";
const std::string kWord = "metal";
int IdOf(long i) { return 1000 + static_cast<int>(i % 9000); }
std::string Message(long i) { return kPart1 + std::to_string(IdOf(i)) + kPart2 + kWord + kPart3; }
const size_t kMessageLength = Message(0).size();

#define KELMAT_BENCH_INLINE inline __attribute__((always_inline))

KELMAT_BENCH_INLINE void KelLine(KelMatTrace& trace, long i) {
  trace.Log(__FILE__, __LINE__) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3 << std::endl;
}
KELMAT_BENCH_INLINE void KelGatedLine(KelMatTrace& trace, long i) {
  KELMAT_TRACE(trace) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3 << std::endl;
}
KELMAT_BENCH_INLINE void SpdLine(spdlog::logger& logger, spdlog::level::level_enum level, long i) {
  logger.log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level,
             "shader cache miss for material {} in library {}, reloading now", IdOf(i), kWord);
}
KELMAT_BENCH_INLINE void GlogLine(long i) {
  LOG(WARNING) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3;
}
KELMAT_BENCH_INLINE void GlogOffLine(long i) {
  LOG(INFO) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3;
}

// Callgrind counts only while one of these lives (around the measured loops).
class Counted {
 public:
  Counted() { CALLGRIND_TOGGLE_COLLECT; }
  ~Counted() { CALLGRIND_TOGGLE_COLLECT; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// --- checks -----------------------------------------------------------------

int g_failures = 0;

// Marks the case as failed; the run goes on so that every failure shows.
void Fail(benchmark::State& state, const std::string& key, const std::string& what) {
  std::fprintf(stderr, "kelmat_bench: %s: check failed: %s\n", key.c_str(), what.c_str());
  ++g_failures;
  state.SkipWithError(what.c_str());
}

std::string g_dir;  // scratch directory for the trace files
// With --samples FILE: every repetition's time per line, "case ns" a line,
// appended there (bench/compare takes the medians of several runs from it).
std::string g_samples;

[[noreturn]] void Abort(const std::string& what) {
  std::fprintf(stderr, "kelmat_bench: %s\n", what.c_str());
  if (!g_dir.empty()) {
    const std::string cleanup = "rm -rf '" + g_dir + "'";
    if (std::system(cleanup.c_str()) != 0)
      std::fprintf(stderr, "kelmat_bench: %s left\n", g_dir.c_str());
  }
  std::exit(2);
}
std::string FileIn(const std::string& name) { return g_dir + "/" + name; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes this process has handed to write(2) so far, /dev/null included.
long long BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  Abort("/proc/self/io has no wchar");
}

std::string MaskDigits(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '0';
  }
  return text;
}

// What every line of one statement looks like: its length with the line
// feed, and its header with the digits (time, line number) masked.
struct LineShape {
  size_t length = 0;
  std::string header;
};

LineShape ShapeOf(const std::string& line) {
  if (line.size() < kMessageLength + 1 || line.back() != '\n') Abort("probe line \"" + line + "\"");
  return {line.size(), MaskDigits(line.substr(0, line.size() - 1 - kMessageLength))};
}

// The id of a whole line (`line` without its line feed), or -1.
int WholeLineId(const char* line, size_t size, const LineShape& shape) {
  static const std::string tail = kPart2 + kWord + kPart3;
  const size_t headerLength = shape.header.size();
  if (size + 1 != shape.length) return -1;
  if (MaskDigits(std::string(line, headerLength)) != shape.header) return -1;
  const char* message = line + headerLength;
  const size_t part1 = sizeof kPart1 - 1;
  if (std::memcmp(message, kPart1, part1) != 0) return -1;
  int id = 0;
  for (size_t k = part1; k < part1 + 4; ++k) {
    if (message[k] < '0' || message[k] > '9') return -1;
    id = id * 10 + (message[k] - '0');
  }
  if (std::memcmp(message + part1 + 4, tail.data(), tail.size()) != 0) return -1;
  return id;
}

// The file of `threads` writers with `linesEach` lines each. Always: the
// number of lines and of bytes. When `ordered` (one writer), line i must be
// whole with the message of i; otherwise, when `whole`, every line must be
// whole and each message must appear as often as the writers wrote it. Returns
// the number of lines that are not whole (0 unless neither is asked).
long CheckFile(benchmark::State& state, const std::string& key, const std::string& text,
               const LineShape& shape, int threads, long linesEach, bool ordered, bool whole) {
  const long lines = threads * linesEach;
  const long count = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  if (count != lines || text.size() != shape.length * static_cast<size_t>(lines)) {
    Fail(state, key,
         std::to_string(count) + " lines, " + std::to_string(text.size()) + " bytes; wanted " +
             std::to_string(lines) + " lines of " + std::to_string(shape.length) + " bytes");
    return lines;
  }
  std::vector<long> missing(10000, 0);
  for (long i = 0; i < linesEach; ++i) missing[static_cast<size_t>(IdOf(i))] += threads;
  long broken = 0;
  size_t at = 0;
  for (long i = 0; i < lines; ++i) {
    const size_t end = text.find('\n', at);
    const int id = WholeLineId(text.data() + at, end - at, shape);
    const bool bad = id < 0 || (ordered && id != IdOf(i)) || --missing[static_cast<size_t>(id)] < 0;
    if (bad && (ordered || whole)) {
      Fail(state, key, "line " + std::to_string(i) + " is \"" + text.substr(at, end - at) + "\"");
      return lines;
    }
    if (id < 0) ++broken;
    at = end + 1;
  }
  return broken;
}

// --- KelMatLogger ---------------------------------------------------------

// Routes the traces to `path` (truncated) with names on and WARNING and up
// let through.
void KelRouteTo(const std::string& path) {
  KelMatTracePrivate::SetActiveTraceNames(1);
  KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::WARNING);
  KelMatTracePrivate::SetTraceOutputFile(path.c_str());
}
// Closing the file (back to standard output) flushes what the router holds.
void KelClose() { KelMatTracePrivate::SetTraceOutputFile(""); }

std::shared_ptr<spdlog::logger> SpdLogger(const std::string& path, bool threadSafe) {
  spdlog::sink_ptr sink;
  if (threadSafe) {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  } else {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path, true);
  }
  auto logger = std::make_shared<spdlog::logger>("MAT_VISU", sink);
  // The same header as ours, to the byte in length.
  logger->set_pattern("[%D@%T][%l][%n][%s:%#] : %v");
  logger->set_level(spdlog::level::warn);
  return logger;
}

// --- the probes: one line of each statement, for the line shapes ------------

std::map<std::string, LineShape> g_shapes;  // by library

std::vector<std::string> g_floorLines;  // the floor's finished lines, one per index

void FloorPrepare(long n) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%D@%T", std::localtime(&now));
  g_floorLines.clear();
  for (long i = 0; i < std::max(n, 1L); ++i) {
    g_floorLines.push_back(std::string("[") + stamp + "][WARNING][MAT_VISU][kelmat_bench.cpp:" +
                           std::to_string(__LINE__) + "] : " + Message(i) + "\n");
  }
}

void Probe() {
  const std::string path = FileIn("probe.log");
  {
    KelRouteTo(path);
    KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
    KelLine(trace, 0);
    KelClose();
    g_shapes["kelmat"] = ShapeOf(ReadAll(path));
  }
  {
    KelRouteTo(path);
    KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
    KelGatedLine(trace, 0);
    KelClose();
    g_shapes["kelmat-gated"] = ShapeOf(ReadAll(path));
  }
  {
    auto logger = SpdLogger(path, false);
    SpdLine(*logger, spdlog::level::warn, 0);
    logger->flush();
    g_shapes["spdlog"] = ShapeOf(ReadAll(path));
  }
  FloorPrepare(1);
  g_shapes["floor"] = ShapeOf(g_floorLines[0]);
  g_shapes["fixed"] = {kMessageLength + 3, "- "};
  g_shapes["ofstream"] = {kMessageLength + 1, ""};
}

// --- a and b: an active line to a file or to /dev/null ----------------------

// For /dev/null, the bytes handed to write(2) stand for the file.
void CheckOutput(benchmark::State& state, const std::string& key, const std::string& path,
                 const std::string& library, long long written) {
  const LineShape& shape = g_shapes[library];
  const long lines = static_cast<long>(state.iterations());
  if (path != "/dev/null") {
    CheckFile(state, key, ReadAll(path), shape, 1, lines, true, true);
  } else if (written != static_cast<long long>(shape.length) * lines) {
    Fail(state, key,
         std::to_string(written) + " bytes, wanted " + std::to_string(shape.length * lines));
  }
}

// `flush`: the value of KelMatTraceFlush, or null. The lines are WARNING.
void KelActive(benchmark::State& state, const std::string& key, const std::string& path,
               const char* flush) {
  const long long before = BytesWritten();
  // Read at the control calls that route the trace.
  if (flush != nullptr) setenv("KelMatTraceFlush", flush, 1);
  KelRouteTo(path);
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
  long i = 0;
  {
    const Counted counted;
    for (auto _ : state) KelLine(trace, i++);
  }
  KelClose();
  unsetenv("KelMatTraceFlush");
  CheckOutput(state, key, path, "kelmat", BytesWritten() - before);
}

void SpdActive(benchmark::State& state, const std::string& key, const std::string& path,
               bool eachLine) {
  const long long before = BytesWritten();
  {
    auto logger = SpdLogger(path, false);
    if (eachLine) logger->flush_on(spdlog::level::warn);
    long i = 0;
    {
      const Counted counted;
      for (auto _ : state) SpdLine(*logger, spdlog::level::warn, i++);
    }
    logger->flush();
  }
  CheckOutput(state, key, path, "spdlog", BytesWritten() - before);
}

// The floor: the finished bytes, one fwrite per line.
void Floor(benchmark::State& state, const std::string& key, const std::string& path) {
  FloorPrepare(static_cast<long>(state.max_iterations));
  const long long before = BytesWritten();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Abort("cannot open " + path);
  size_t i = 0;
  {
    const Counted counted;
    for (auto _ : state) {
      const std::string& line = g_floorLines[i++];
      std::fwrite(line.data(), 1, line.size(), file);
    }
  }
  std::fclose(file);
  CheckOutput(state, key, path, "floor", BytesWritten() - before);
}

// glog keeps one file per process: its message lines are counted.
std::string g_glogDir;
long g_glogLines = 0;  // message lines glog has written so far in this process

void GlogInit() {
  g_glogDir = FileIn("glog");
  const std::string command = "mkdir -p '" + g_glogDir + "'";
  if (std::system(command.c_str()) != 0) Abort("mkdir for glog");
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  FLAGS_minloglevel = google::GLOG_WARNING;
  // Buffer warnings like the other libraries do (glog flushes each one by
  // default), and never by time during a run.
  FLAGS_logbuflevel = google::GLOG_WARNING;
  FLAGS_logbufsecs = 3600;
  google::InitGoogleLogging("kelmat_bench");
  // One file only: glog writes a warning into every file of lower severity.
  google::SetLogDestination(google::GLOG_INFO, "");
  google::SetLogDestination(google::GLOG_WARNING, (g_glogDir + "/warn.").c_str());
  google::SetLogDestination(google::GLOG_ERROR, "");
  google::SetLogDestination(google::GLOG_FATAL, "");
}

void GlogCheck(benchmark::State& state, const std::string& key) {
  google::FlushLogFiles(google::GLOG_WARNING);
  long lines = 0;
  DIR* dir = opendir(g_glogDir.c_str());
  if (dir == nullptr) Abort("no glog directory");
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "warn.", 5) != 0) continue;
    std::istringstream in(ReadAll(g_glogDir + "/" + entry->d_name));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(kPart1) != std::string::npos && line.find(kPart3) != std::string::npos) ++lines;
    }
  }
  closedir(dir);
  if (lines != g_glogLines) {
    Fail(state, key,
         "glog wrote " + std::to_string(lines) + " lines, wanted " + std::to_string(g_glogLines));
  }
}

void GlogActive(benchmark::State& state, const std::string& key) {
  long i = 0;
  {
    const Counted counted;
    for (auto _ : state) GlogLine(i++);
  }
  g_glogLines += static_cast<long>(state.iterations());
  GlogCheck(state, key);
}

// --- c: switched off ---------------------------------------------------------

void CheckSilent(benchmark::State& state, const std::string& key, long long before,
                 const std::string& path) {
  // Under valgrind the process's byte count includes valgrind's own writes:
  // there only the file is checked.
  const long long written = RUNNING_ON_VALGRIND ? 0 : BytesWritten() - before;
  const std::string text = ReadAll(path);
  if (written != 0 || !text.empty()) {
    Fail(state, key,
         "switched off, yet wrote " + std::to_string(written) +
             " bytes (file: " + std::to_string(text.size()) + ")");
  }
}

void KelOff(benchmark::State& state, const std::string& key, bool gated) {
  const std::string path = FileIn("kelmat-off.log");
  KelRouteTo(path);
  // INFO is below the WARNING threshold: every statement is switched off.
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  const long long before = BytesWritten();
  long i = 0;
  {
    const Counted counted;
    if (gated) {
      for (auto _ : state) KelGatedLine(trace, i++);
    } else {
      for (auto _ : state) KelLine(trace, i++);
    }
  }
  KelClose();
  CheckSilent(state, key, before, path);
}

void SpdOff(benchmark::State& state, const std::string& key) {
  const std::string path = FileIn("spdlog-off.log");
  auto logger = SpdLogger(path, false);
  const long long before = BytesWritten();
  long i = 0;
  {
    const Counted counted;
    for (auto _ : state) SpdLine(*logger, spdlog::level::info, i++);
  }
  logger->flush();
  CheckSilent(state, key, before, path);
}

void GlogOff(benchmark::State& state, const std::string& key) {
  long i = 0;
  {
    const Counted counted;
    for (auto _ : state) GlogOffLine(i++);
  }
  GlogCheck(state, key);
}

// --- d: a fixed-header stream over an std::ofstream -------------------------

void Fixed(benchmark::State& state, const std::string& key, bool viaTrace) {
  const std::string path = FileIn("fixed.log");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    long i = 0;
    const Counted counted;
    if (viaTrace) {
      KelMatTraceFixedHeader trace(&out, "- ");
      for (auto _ : state) trace << kPart1 << IdOf(i++) << kPart2 << kWord << kPart3 << '\n';
    } else {
      for (auto _ : state) out << kPart1 << IdOf(i++) << kPart2 << kWord << kPart3 << '\n';
    }
  }
  CheckFile(state, key, ReadAll(path), g_shapes[viaTrace ? "fixed" : "ofstream"], 1,
            static_cast<long>(state.iterations()), true, true);
}

// --- reload of a long "KelMatTrace" value -----------------------------------

void Reload(benchmark::State& state, const std::string& key, long bytes) {
  std::string value;
  const char* const names[] = {"MAT_VISU", "MAT_CACHE", "MAT_APPLY", "NOT_A_NAME", ""};
  for (int k = 0; static_cast<long>(value.size()) < bytes; ++k) {
    value += names[k % 5];
    value += ' ';
  }
  value.resize(static_cast<size_t>(bytes));
  const std::string assignment = "KelMatTrace=" + value;
  KelPutEnv(assignment.c_str());
  {
    const Counted counted;
    // Each level call re-reads everything.
    for (auto _ : state) KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::WARNING);
  }
  const char* back = KelGetEnv("KelMatTrace");
  if (back == nullptr || std::strlen(back) != static_cast<size_t>(bytes)) {
    Fail(state, key, "the value did not come back whole");
  }
  // The value names MAT_VISU: a trace of that name is bound again.
  KelMatTrace probe(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
  KelMatTrace other(KelMatTraceConst::MAT_LUMT, KelMatTraceConst::WARNING);
  if (!probe.IsActive() || other.IsActive()) Fail(state, key, "wrong traces active");
  KelMatTracePrivate::SetActiveTraceNames(1);
}

// --- e: several threads into one file ----------------------------------------

// Lets the writers set themselves up, then starts them together: the time
// runs from the start to the last one's end.
class StartGate {
 public:
  explicit StartGate(int writers) : writers_(writers) {}
  void Arrive() {
    ready_.fetch_add(1);
    while (!open_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  void OpenWhenReady() {
    while (ready_.load() < writers_) std::this_thread::yield();
    open_.store(true, std::memory_order_release);
  }

 private:
  const int writers_;
  std::atomic<int> ready_{0};
  std::atomic<bool> open_{false};
};

// Runs `writer(gate)` in `threads` threads; returns the seconds from the
// start to the last one's end.
double RunWriters(int threads, const std::function<void(StartGate&)>& writer) {
  StartGate gate(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { writer(gate); });
  gate.OpenWhenReady();
  const Clock::time_point start = Clock::now();
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines of the plain form that came out spliced in the last run of each
// 4-thread kelmat case: the plain form keeps each insertion whole, not each
// statement of several insertions.
std::map<std::string, long> g_spliced;

enum class Writer { Kel, KelGated, Spd };

void Threaded(benchmark::State& state, const std::string& key, Writer writer, int threads,
              long linesEach) {
  const std::string path = FileIn(key.substr(2) + ".log");
  for (auto _ : state) {
    double seconds = 0;
    std::string library;
    if (writer == Writer::Spd) {
      // One logger shared by the threads, as a user would.
      auto logger = SpdLogger(path, true);
      seconds = RunWriters(threads, [&](StartGate& gate) {
        gate.Arrive();
        for (long i = 0; i < linesEach; ++i) SpdLine(*logger, spdlog::level::warn, i);
      });
      logger->flush();
      library = "spdlog";
    } else {
      KelRouteTo(path);
      const bool gated = writer == Writer::KelGated;
      // Each thread its own trace.
      seconds = RunWriters(threads, [&](StartGate& gate) {
        KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
        gate.Arrive();
        if (gated) {
          for (long i = 0; i < linesEach; ++i) KelGatedLine(trace, i);
        } else {
          for (long i = 0; i < linesEach; ++i) KelLine(trace, i);
        }
      });
      KelClose();
      library = gated ? "kelmat-gated" : "kelmat";
    }
    state.SetIterationTime(seconds);
    // Only the plain form may interleave statements; their bytes still add up.
    const bool whole = writer != Writer::Kel;
    const long spliced = CheckFile(state, key, ReadAll(path), g_shapes[library], threads, linesEach,
                                   threads == 1, whole);
    if (!whole) g_spliced[key] = spliced;
  }
}

// --- the cases ----------------------------------------------------------------

struct Case {
  std::string key;  // workload/library, as given to --count and --instructions
  bool threaded;    // runs in the process that starts threads
  long iterations;  // per measurement
  long lines;       // lines per iteration
  std::function<void(benchmark::State&, const std::string&)> run;
};

const long kLines = 20000;        // a, b, d: lines per measurement
const long kOff = 1000000;        // c: statements per measurement
const long kThreadLines = 20000;  // e: lines per thread
const int kThreads = 4;

std::vector<Case> Cases() {
  using namespace std::placeholders;
  std::vector<Case> cases;
  auto add = [&](const std::string& key, long iterations,
                 std::function<void(benchmark::State&, const std::string&)> run) {
    cases.push_back({key, false, iterations, 1, std::move(run)});
  };
  const std::string devNull = "/dev/null";
  const char* const unset = nullptr;
  add("a/kelmat", kLines, std::bind(KelActive, _1, _2, FileIn("kelmat.log"), unset));
  add("a/spdlog", kLines, std::bind(SpdActive, _1, _2, FileIn("spdlog.log"), false));
  // Each ended line written out at once: KelMatTraceFlush, spdlog's flush_on.
  add("a/kelmat-flush", kLines, std::bind(KelActive, _1, _2, FileIn("kelmat.log"), "1"));
  add("a/spdlog-flush", kLines, std::bind(SpdActive, _1, _2, FileIn("spdlog.log"), true));
  // KelMatTraceFlush at a level: ERROR leaves these WARNING lines buffered
  // (the cost of asking), WARNING writes each out by its level.
  add("a/kelmat-flush-error", kLines, std::bind(KelActive, _1, _2, FileIn("kelmat.log"), "ERROR"));
  add("a/kelmat-flush-warning", kLines,
      std::bind(KelActive, _1, _2, FileIn("kelmat.log"), "WARNING"));
  add("a/glog", kLines, GlogActive);
  add("a/floor", kLines, std::bind(Floor, _1, _2, FileIn("floor.log")));
  add("b/kelmat", kLines, std::bind(KelActive, _1, _2, devNull, unset));
  add("b/spdlog", kLines, std::bind(SpdActive, _1, _2, devNull, false));
  add("b/floor", kLines, std::bind(Floor, _1, _2, devNull));
  add("c/kelmat", kOff, std::bind(KelOff, _1, _2, false));
  add("c/kelmat-gated", kOff, std::bind(KelOff, _1, _2, true));
  add("c/spdlog", kOff, SpdOff);
  add("c/glog", kOff / 10, GlogOff);
  add("d/kelmat", kLines, std::bind(Fixed, _1, _2, true));
  add("d/ofstream", kLines, std::bind(Fixed, _1, _2, false));
  for (long kib : {256L, 512L, 1024L}) {
    add("reload/" + std::to_string(kib), 4, std::bind(Reload, _1, _2, kib * 1024));
  }
  const std::pair<const char*, Writer> writers[] = {
      {"kelmat", Writer::Kel}, {"kelmat-gated", Writer::KelGated}, {"spdlog", Writer::Spd}};
  for (int threads : {kThreads, 1}) {
    // The same lines in all: one thread writes what the four write together.
    const long each = kThreadLines * kThreads / threads;
    for (const auto& w : writers) {
      const Writer writer = w.second;
      cases.push_back({"e/" + std::string(w.first) + "-" + std::to_string(threads), true, 1,
                       each * threads, std::bind(Threaded, _1, _2, writer, threads, each)});
    }
  }
  return cases;
}

// --- results -------------------------------------------------------------------

double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}
double P25(const std::vector<double>& values) { return Quantile(values, 0.25); }
double P75(const std::vector<double>& values) { return Quantile(values, 0.75); }

struct Stats {
  double median = 0;  // ns per line
  double low = 0;     // 25th percentile
  double high = 0;    // 75th percentile
};

// Keeps the aggregates of each case, per line.
class Collector : public benchmark::BenchmarkReporter {
 public:
  explicit Collector(const std::map<std::string, long>& lines) : lines_(lines) {}
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string& key = run.run_name.function_name;
      if (run.error_occurred) continue;  // Fail() has said why
      const double perLine = run.GetAdjustedRealTime() / static_cast<double>(lines_.at(key));
      if (run.run_type != Run::RT_Aggregate) {
        if (!g_samples.empty()) {
          if (std::FILE* out = std::fopen(g_samples.c_str(), "a")) {
            std::fprintf(out, "%s %.17g\n", key.c_str(), perLine);
            std::fclose(out);
          }
        }
        continue;
      }
      if (run.aggregate_name == "median") stats[key].median = perLine;
      if (run.aggregate_name == "p25") stats[key].low = perLine;
      if (run.aggregate_name == "p75") stats[key].high = perLine;
    }
  }
  std::map<std::string, Stats> stats;

 private:
  const std::map<std::string, long>& lines_;
};

// Registers `cases` and runs them in this process; false when a check failed.
bool RunCases(const std::vector<Case>& cases, Collector& collector,
              long countLines /* 0: measure */) {
  for (const Case& c : cases) {
    const std::string key = c.key;
    auto run = c.run;
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
        key.c_str(), [key, run](benchmark::State& state) { run(state, key); });
    b->Unit(benchmark::kNanosecond)->ComputeStatistics("p25", P25)->ComputeStatistics("p75", P75);
    if (c.threaded) {
      b->UseManualTime();
    } else {
      b->UseRealTime();
    }
    if (countLines > 0) {
      b->Iterations(c.threaded ? 1 : countLines)->Repetitions(1);
    } else {
      b->Iterations(c.iterations);
    }
  }
  benchmark::RunSpecifiedBenchmarks(&collector);
  return g_failures == 0;
}

// Runs the cases of one kind in a child process, so that a thread started by
// one kind cannot change what the other measures.
bool RunInChild(const std::vector<Case>& cases, const std::map<std::string, long>& lines,
                std::map<std::string, Stats>& stats, std::map<std::string, long>& spliced) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) Abort("pipe");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) Abort("fork");
  if (child == 0) {
    close(pipeEnds[0]);
    Collector collector(lines);
    const bool ok = RunCases(cases, collector, 0);
    std::ostringstream out;
    out.precision(17);
    for (const auto& entry : collector.stats) {
      out << "stat " << entry.first << ' ' << entry.second.median << ' ' << entry.second.low << ' '
          << entry.second.high << '\n';
    }
    for (const auto& entry : g_spliced) {
      out << "spliced " << entry.first << ' ' << entry.second << '\n';
    }
    const std::string text = out.str();
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = write(pipeEnds[1], text.data() + at, text.size() - at);
      if (n <= 0) _exit(3);
      at += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    _exit(ok ? 0 : 2);
  }
  close(pipeEnds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(pipeEnds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) Abort("waitpid");
  std::istringstream in(text);
  std::string kind;
  std::string key;
  while (in >> kind >> key) {
    if (kind == "stat") {
      Stats& s = stats[key];
      in >> s.median >> s.low >> s.high;
    } else {
      in >> spliced[key];
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- the table ------------------------------------------------------------------

std::map<std::string, double> ParseInstructions(const std::string& text) {
  std::map<std::string, double> result;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) result[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
  }
  return result;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Figures with three significant digits or more: 0.521, 14.1, 522, 5528.
std::string Ns(double value) {
  if (value < 1) return Format("%.3f", value);
  if (value < 10) return Format("%.2f", value);
  if (value < 100) return Format("%.1f", value);
  return Format("%.0f", value);
}

struct Goal {
  std::string text;  // "<= 0.7x spdlog"
  double value;      // the measured ratio
  double limit;
};

std::string Verdicts(const std::vector<Goal>& goals) {
  std::string out;
  for (const Goal& g : goals) {
    if (!out.empty()) out += "; ";
    out += (g.value <= g.limit ? "met (" : "**not met** (") + Format("%.2fx", g.value) + ")";
  }
  return out;
}

std::string Texts(const std::vector<Goal>& goals) {
  std::string out;
  for (const Goal& g : goals) out += (out.empty() ? "" : "; ") + g.text;
  return out;
}

// One row of the table: the cases it shows, by key (empty: none).
struct Row {
  Row(std::string text, std::string kelmatKey, std::string spdlogKey)
      : label(std::move(text)), kelmat(std::move(kelmatKey)), spdlog(std::move(spdlogKey)) {}
  std::string label;
  std::string kelmat;
  std::string spdlog;
  std::string glog;
  std::string floor;
  std::string floorName;  // when the floor is another reference
  bool counted = false;   // instructions of the kelmat and spdlog cases shown
  std::string countNote;
  std::vector<Goal> goals;
  std::string note;  // in place of the verdicts, for a row without goals
};

void PrintTable(const std::map<std::string, Stats>& stats,
                const std::map<std::string, double>& instructions,
                const std::map<std::string, long>& spliced) {
  auto has = [&](const std::string& key) { return stats.count(key) != 0; };
  auto median = [&](const std::string& key) { return has(key) ? stats.at(key).median : 0.0; };
  auto cell = [&](const std::string& key) { return has(key) ? Ns(median(key)) : std::string(); };
  auto spread = [&](const std::string& key) {
    return has(key) ? Ns(stats.at(key).low) + "-" + Ns(stats.at(key).high) : std::string();
  };
  auto ratio = [&](const std::string& a, const std::string& b) {
    return has(a) && has(b) ? median(a) / median(b) : 0.0;
  };
  auto ir = [&](const std::string& key) {
    return instructions.count(key) != 0 ? instructions.at(key) : 0.0;
  };
  auto irText = [](double value) {
    return value >= 100 ? Format("%.0f", value) : Format("%.1f", value);
  };

  std::printf(
      "| workload | kelmat ns/line | spdlog ns/line | glog ns/line | floor ns/line | x spdlog | "
      "x floor | instructions/line: kelmat / spdlog | p25-p75: kelmat / spdlog | goal | result "
      "|\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|\n");
  auto print = [&](const Row& r) {
    std::string counts;
    if (r.counted && ir(r.kelmat) > 0 && ir(r.spdlog) > 0) {
      counts = irText(ir(r.kelmat)) + " / " + irText(ir(r.spdlog)) +
               Format(" (%.2fx)", ir(r.kelmat) / ir(r.spdlog)) + r.countNote;
    }
    std::string floor = cell(r.floor);
    if (!floor.empty() && !r.floorName.empty()) floor += " (" + r.floorName + ")";
    const std::string xSpdlog = r.spdlog.empty() ? "" : Format("%.2f", ratio(r.kelmat, r.spdlog));
    std::string xFloor = r.floor.empty() ? "" : Format("%.2f", ratio(r.kelmat, r.floor));
    if (!r.spdlog.empty() && !r.floor.empty()) {
      xFloor += Format(" (spdlog %.2f)", ratio(r.spdlog, r.floor));
    }
    std::string range = spread(r.kelmat);
    if (!r.spdlog.empty()) range += " / " + spread(r.spdlog);
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.label.c_str(),
                cell(r.kelmat).c_str(), cell(r.spdlog).c_str(), cell(r.glog).c_str(), floor.c_str(),
                xSpdlog.c_str(), xFloor.c_str(), counts.c_str(), range.c_str(),
                Texts(r.goals).c_str(),
                r.goals.empty() ? r.note.c_str() : Verdicts(r.goals).c_str());
  };

  Row a("a. active line to a file", "a/kelmat", "a/spdlog");
  a.glog = "a/glog";
  a.floor = "a/floor";
  a.counted = true;
  if (ir("a/glog") > 0 && ir("a/floor") > 0) {
    a.countNote = "; glog " + irText(ir("a/glog")) + ", floor " + irText(ir("a/floor"));
  }
  a.goals = {{"<= 0.6x spdlog", ratio("a/kelmat", "a/spdlog"), 0.6},
             {"<= 1.4x floor", ratio("a/kelmat", "a/floor"), 1.4}};
  if (ir("a/kelmat") > 0 && ir("a/spdlog") > 0) {
    a.goals.push_back({"instructions <= 0.5x spdlog", ir("a/kelmat") / ir("a/spdlog"), 0.5});
  }
  print(a);

  Row written("a. each line written out (`KelMatTraceFlush`, `flush_on`)", "a/kelmat-flush",
              "a/spdlog-flush");
  written.counted = true;
  written.note = "not a goal: one write(2) a line in both";
  print(written);

  // The level threshold against the unset variable and against "1", all in
  // this run.
  Row errorOnly("a. `KelMatTraceFlush=ERROR`, WARNING lines (buffered)", "a/kelmat-flush-error",
                "a/spdlog");
  errorOnly.counted = true;
  errorOnly.note = Format("not a goal: %.3fx unset, ", ratio("a/kelmat-flush-error", "a/kelmat")) +
                   Format("%.3fx `=1`", ratio("a/kelmat-flush-error", "a/kelmat-flush"));
  print(errorOnly);
  Row byLevel("a. `KelMatTraceFlush=WARNING`, WARNING lines (each written out)",
              "a/kelmat-flush-warning", "a/spdlog-flush");
  byLevel.counted = true;
  byLevel.note =
      Format("not a goal: %.3fx `=1`", ratio("a/kelmat-flush-warning", "a/kelmat-flush"));
  print(byLevel);

  Row b("b. active line to /dev/null", "b/kelmat", "b/spdlog");
  b.floor = "b/floor";
  b.goals = {{"<= 0.5x spdlog", ratio("b/kelmat", "b/spdlog"), 0.5}};
  print(b);

  Row plain("c. switched off, `Log() <<`", "c/kelmat", "c/spdlog");
  plain.glog = "c/glog";
  plain.counted = true;
  plain.goals = {{"<= 2x spdlog disabled", ratio("c/kelmat", "c/spdlog"), 2.0}};
  if (ir("c/kelmat") > 0) plain.goals.push_back({"<= 130 instructions", ir("c/kelmat") / 130, 1.0});
  print(plain);

  Row gated("c. switched off, `KELMAT_TRACE`", "c/kelmat-gated", "c/spdlog");
  gated.counted = true;
  gated.goals = {{"<= 1x spdlog disabled", ratio("c/kelmat-gated", "c/spdlog"), 1.0}};
  if (ir("c/kelmat-gated") > 0) {
    gated.goals.push_back({"<= 20 instructions", ir("c/kelmat-gated") / 20, 1.0});
  }
  print(gated);

  Row d("d. fixed header over std::ofstream", "d/kelmat", "");
  d.floor = "d/ofstream";
  d.floorName = "ofstream";
  d.goals = {{"<= 1.05x ofstream", ratio("d/kelmat", "d/ofstream"), 1.05}};
  print(d);

  const std::string threads = std::to_string(kThreads);
  const std::string spdlogMany = "e/spdlog-" + threads;
  for (const char* form : {"kelmat", "kelmat-gated"}) {
    const std::string many = std::string("e/") + form + "-" + threads;
    const std::string one = std::string("e/") + form + "-1";
    const bool isGated = std::strcmp(form, "kelmat") != 0;
    const std::string statement = isGated ? "`KELMAT_TRACE`" : "`Log() <<`";
    Row e("e. " + threads + " threads, one file, " + statement + " (spdlog `_mt`)", many,
          spdlogMany);
    if (spliced.count(many) != 0) {
      e.label += ", " + std::to_string(spliced.at(many)) + " of " +
                 std::to_string(kThreadLines * kThreads) + " lines spliced in the last run";
    }
    e.goals = {{"<= 0.7x spdlog _mt", ratio(many, spdlogMany), 0.7}};
    print(e);
    Row single("e. 1 thread, same lines, " + statement + " (spdlog `_mt`)", one, "e/spdlog-1");
    single.note = "cost of threads, " + threads + Format(" / 1: kelmat %.2fx", ratio(many, one)) +
                  Format(", spdlog %.2fx", ratio(spdlogMany, "e/spdlog-1"));
    print(single);
  }

  for (long kib : {256L, 512L, 1024L}) {
    const std::string key = "reload/" + std::to_string(kib);
    if (!has(key)) continue;
    const std::string label = "reload of a " + std::to_string(kib) + " KiB \"KelMatTrace\"";
    const std::string figure = Format("%.2f ms", median(key) / 1e6) +
                               Format(" (%.2f ns/byte)", median(key) / (kib * 1024.0));
    const std::string range =
        Format("%.2f", stats.at(key).low / 1e6) + "-" + Format("%.2f ms", stats.at(key).high / 1e6);
    std::vector<Goal> goals;
    if (kib == 1024) {
      goals.push_back(
          {"linear: <= 1.25x 4 x 256 KiB", median(key) / (4 * median("reload/256")), 1.25});
    }
    std::printf("| %s | %s |  |  |  |  |  |  | %s | %s | %s |\n", label.c_str(), figure.c_str(),
                range.c_str(), Texts(goals).c_str(), goals.empty() ? "" : Verdicts(goals).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Our own options first; the rest goes to Google Benchmark, after defaults
  // that it lets the caller's flags override.
  std::string countCase;
  long countLines = 0;
  std::string instructionsText;
  std::vector<char*> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=25",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string& d : defaults) args.push_back(&d[0]);
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--count") == 0 && k + 2 < argc) {
      countCase = argv[++k];
      countLines = std::atol(argv[++k]);
      if (countLines <= 0) Abort("--count needs a positive number of lines");
    } else if (std::strcmp(argv[k], "--instructions") == 0 && k + 1 < argc) {
      instructionsText = argv[++k];
    } else if (std::strcmp(argv[k], "--samples") == 0 && k + 1 < argc) {
      g_samples = argv[++k];
    } else {
      args.push_back(argv[k]);
    }
  }
  int benchArgc = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&benchArgc, args.data());
  if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data())) return 1;

  // Nothing from the caller's shell may switch tracing or the time stamp.
  for (const char* name : {"KelMatTrace", "KelMatTraceLvl", "KelMatTraceOut", "KelMatTraceFlush",
                           "KelMatTraceHeader", "KelMatTraceAppend", "MAT_NO_TIME_TRACE"}) {
    unsetenv(name);
  }
  char dirTemplate[] = "/tmp/kelmat-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) Abort("mkdtemp");
  g_dir = dirTemplate;
  GlogInit();
  Probe();

  const std::vector<Case> all = Cases();
  std::map<std::string, long> lines;
  for (const Case& c : all) lines[c.key] = c.lines;
  bool ok = true;
  if (!countCase.empty()) {
    std::vector<Case> one;
    for (const Case& c : all) {
      if (c.key == countCase) one.push_back(c);
    }
    if (one.empty()) Abort("no case " + countCase);
    Collector collector(lines);
    ok = RunCases(one, collector, countLines);
  } else {
    std::map<std::string, Stats> stats;
    std::map<std::string, long> spliced;
    for (bool threaded : {false, true}) {
      std::vector<Case> kind;
      for (const Case& c : all) {
        if (c.threaded == threaded) kind.push_back(c);
      }
      ok = RunInChild(kind, lines, stats, spliced) && ok;
    }
    if (ok) {
      PrintTable(stats, ParseInstructions(instructionsText), spliced);
    } else {
      std::fprintf(stderr, "kelmat_bench: a check failed; no table\n");
    }
  }
  const std::string cleanup = "rm -rf '" + g_dir + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  return ok ? 0 : 2;
}
