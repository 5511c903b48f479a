// kelmat_bench: one trace statement through KelMatLogger, spdlog, glog and
// the write floor, measured side by side in one run.
//
//   kelmat_bench [--instructions a/kelmat=N,a/spdlog=N,...]
//       runs every case in interleaved rounds and prints the table;
//   kelmat_bench --count CASE LINES
//       runs one case once (for callgrind: the difference between two line
//       counts, divided by the lines, is the cost of one line).
//
// Every case checks what it wrote afterwards: a case that writes the wrong
// number of lines or bytes stops the program with an error.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KelEnv.h"
#include "KelMatTrace.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"

namespace {

using Clock = std::chrono::steady_clock;

// The measured stretch of every case. Under callgrind (started with
// --collect-atstart=no) only these stretches are counted, so set-up and the
// checks do not weigh on the instructions per line.
Clock::time_point Start() {
  const Clock::time_point now = Clock::now();
  CALLGRIND_TOGGLE_COLLECT;
  return now;
}
Clock::time_point Stop() {
  CALLGRIND_TOGGLE_COLLECT;
  return Clock::now();
}

// The statement: a 67-byte message with a four-digit integer and a short
// std::string, then the end of the line.
const char kPart1[] = "shader cache miss for material ";
const char kPart2[] = " in library ";
const char kPart3[] = ", reloading now";
const std::string kWord = "metal";
int IdOf(long i) { return 1000 + static_cast<int>(i % 9000); }

std::string Message(long i) { return kPart1 + std::to_string(IdOf(i)) + kPart2 + kWord + kPart3; }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "kelmat_bench: check failed: %s\n", what.c_str());
  std::exit(2);
}

std::string g_dir;  // scratch directory for the trace files
std::string FileIn(const char* name) { return g_dir + "/" + name; }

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
  Fail("/proc/self/io has no wchar");
}

// Lines of the same length, each ending with the message of its index.
// Returns the length of one line.
size_t CheckLines(const std::string& text, long lines, const std::string& what) {
  const long count = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  if (count != lines)
    Fail(what + ": " + std::to_string(count) + " lines, wanted " + std::to_string(lines));
  if (lines == 0) {
    if (!text.empty()) Fail(what + ": bytes without a line");
    return 0;
  }
  const size_t lineLength = text.find('\n') + 1;
  if (text.size() != lineLength * static_cast<size_t>(lines)) Fail(what + ": uneven lines");
  for (long i : {0L, lines - 1}) {
    const std::string line = text.substr(lineLength * static_cast<size_t>(i), lineLength - 1);
    const std::string message = Message(i);
    if (line.size() < message.size() ||
        line.compare(line.size() - message.size(), message.size(), message) != 0) {
      Fail(what + ": line " + std::to_string(i) + " is \"" + line + "\"");
    }
  }
  return lineLength;
}

// Bytes of one line per library, learnt from its file case and used to check
// the /dev/null case, where the bytes can only be counted.
std::map<std::string, size_t> g_lineBytes;

void CheckDevNull(long long written, long lines, const std::string& library) {
  const size_t perLine = g_lineBytes[library];
  if (perLine == 0) Fail(library + ": /dev/null case before its file case");
  if (written != static_cast<long long>(perLine) * lines) {
    Fail(library + " to /dev/null: " + std::to_string(written) + " bytes, wanted " +
         std::to_string(perLine * static_cast<size_t>(lines)));
  }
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

double KelActive(long n, const std::string& path) {
  KelRouteTo(path);
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
  const Clock::time_point start = Start();
  for (long i = 0; i < n; ++i) {
    trace.Log(__FILE__, __LINE__) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3 << std::endl;
  }
  const Clock::time_point stop = Stop();
  KelClose();
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

double KelOff(long n, bool gated) {
  const std::string path = FileIn("kelmat-off.log");
  KelRouteTo(path);
  // INFO is below the WARNING threshold: every statement is switched off.
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  const long long before = BytesWritten();
  const Clock::time_point start = Start();
  if (gated) {
    for (long i = 0; i < n; ++i) {
      KELMAT_TRACE(trace) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3 << std::endl;
    }
  } else {
    for (long i = 0; i < n; ++i) {
      trace.Log(__FILE__, __LINE__) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3 << std::endl;
    }
  }
  const Clock::time_point stop = Stop();
  KelClose();
  if (BytesWritten() != before || !ReadAll(path).empty()) Fail("switched-off kelmat wrote");
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// --- spdlog -----------------------------------------------------------------

std::shared_ptr<spdlog::logger> SpdLogger(const std::string& path) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path, true);
  auto logger = std::make_shared<spdlog::logger>("MAT_VISU", sink);
  logger->set_pattern("[%D@%T][%l][%n][%s:%#] : %v");
  logger->set_level(spdlog::level::warn);
  return logger;
}

double SpdActive(long n, const std::string& path) {
  auto logger = SpdLogger(path);
  const Clock::time_point start = Start();
  for (long i = 0; i < n; ++i) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::warn,
                "shader cache miss for material {} in library {}, reloading now", IdOf(i), kWord);
  }
  const Clock::time_point stop = Stop();
  logger->flush();
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

double SpdOff(long n) {
  const std::string path = FileIn("spdlog-off.log");
  auto logger = SpdLogger(path);
  const long long before = BytesWritten();
  const Clock::time_point start = Start();
  for (long i = 0; i < n; ++i) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                "shader cache miss for material {} in library {}, reloading now", IdOf(i), kWord);
  }
  const Clock::time_point stop = Stop();
  logger->flush();
  if (BytesWritten() != before || !ReadAll(path).empty()) Fail("switched-off spdlog wrote");
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// --- glog -------------------------------------------------------------------

std::string g_glogDir;
long g_glogLines = 0;  // message lines glog has written so far in this process

void GlogInit() {
  g_glogDir = FileIn("glog");
  std::string command = "mkdir -p '" + g_glogDir + "'";
  if (std::system(command.c_str()) != 0) Fail("mkdir for glog");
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

// glog keeps one file per process: count its message lines.
void GlogCheck(const std::string& what) {
  google::FlushLogFiles(google::GLOG_WARNING);
  long lines = 0;
  DIR* dir = opendir(g_glogDir.c_str());
  if (dir == nullptr) Fail("glog directory");
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "warn.", 5) != 0) continue;
    const std::string text = ReadAll(g_glogDir + "/" + entry->d_name);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(kPart3) != std::string::npos) ++lines;
    }
  }
  closedir(dir);
  if (lines != g_glogLines)
    Fail(what + ": glog wrote " + std::to_string(lines) + " lines, wanted " +
         std::to_string(g_glogLines));
}

double GlogActive(long n) {
  const Clock::time_point start = Start();
  for (long i = 0; i < n; ++i) {
    LOG(WARNING) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3;
  }
  const Clock::time_point stop = Stop();
  g_glogLines += n;
  GlogCheck("glog active");
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

double GlogOff(long n) {
  const Clock::time_point start = Start();
  for (long i = 0; i < n; ++i) {
    LOG(INFO) << kPart1 << IdOf(i) << kPart2 << kWord << kPart3;
  }
  const Clock::time_point stop = Stop();
  GlogCheck("glog switched off");
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// --- the floor: the finished bytes, one fwrite per line ---------------------

std::vector<std::string> g_floorLines;  // pre-formatted, one per index

void FloorPrepare(long n) {
  if (static_cast<long>(g_floorLines.size()) >= n) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%D@%T", std::localtime(&now));
  for (long i = static_cast<long>(g_floorLines.size()); i < n; ++i) {
    g_floorLines.push_back(std::string("[") + stamp + "][WARNING][MAT_VISU][kelmat_bench.cpp:" +
                           std::to_string(__LINE__) + "] : " + Message(i) + "\n");
  }
}

double Floor(long n, const std::string& path) {
  FloorPrepare(n);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("open " + path);
  const Clock::time_point start = Start();
  for (long i = 0; i < n; ++i) {
    const std::string& line = g_floorLines[static_cast<size_t>(i)];
    std::fwrite(line.data(), 1, line.size(), file);
  }
  const Clock::time_point stop = Stop();
  std::fclose(file);
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// --- d: a fixed-header stream over an std::ofstream -------------------------

double Fixed(long n, const std::string& path, bool viaTrace) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Clock::time_point start;
  Clock::time_point stop;
  if (viaTrace) {
    KelMatTraceFixedHeader trace(&out, "- ");
    start = Start();
    for (long i = 0; i < n; ++i) trace << kPart1 << IdOf(i) << kPart2 << kWord << kPart3 << '\n';
    stop = Stop();
  } else {
    start = Start();
    for (long i = 0; i < n; ++i) out << kPart1 << IdOf(i) << kPart2 << kWord << kPart3 << '\n';
    stop = Stop();
  }
  out.close();
  const size_t perLine = CheckLines(ReadAll(path), n, viaTrace ? "fixed header" : "ofstream");
  if (n > 0 && perLine != Message(0).size() + 1 + (viaTrace ? 2 : 0)) Fail("fixed header bytes");
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// --- reload of a long "KelMatTrace" value -----------------------------------

double Reload(long bytes) {
  std::string value;
  const char* const names[] = {"MAT_VISU", "MAT_CACHE", "MAT_APPLY", "NOT_A_NAME", ""};
  for (int k = 0; static_cast<long>(value.size()) < bytes; ++k) {
    value += names[k % 5];
    value += ' ';
  }
  value.resize(static_cast<size_t>(bytes));
  const std::string assignment = "KelMatTrace=" + value;
  KelPutEnv(assignment.c_str());
  const Clock::time_point start = Start();
  KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::WARNING);  // re-reads everything
  const Clock::time_point stop = Stop();
  const char* back = KelGetEnv("KelMatTrace");
  if (back == nullptr || std::strlen(back) != static_cast<size_t>(bytes)) Fail("reload value");
  // The value names MAT_VISU: a trace of that name is bound again.
  KelMatTrace probe(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
  KelMatTrace other(KelMatTraceConst::MAT_LUMT, KelMatTraceConst::WARNING);
  if (!probe.IsActive() || other.IsActive()) Fail("reload result");
  KelMatTracePrivate::SetActiveTraceNames(1);
  return std::chrono::duration<double, std::nano>(stop - start).count();
}

// --- the cases ----------------------------------------------------------------

struct Case {
  std::string key;       // workload/library, as given to --count and --instructions
  const char* workload;  // the row group
  const char* library;
  long lines;                       // statements per measurement
  std::function<double(long)> run;  // returns the measured nanoseconds
  std::function<void(long)> check;  // after a run of `lines`
};

std::vector<Case> Cases() {
  const long kLines = 20000;
  const long kOff = 1000000;
  std::vector<Case> cases;
  auto fileCase = [&](const char* library, std::function<double(long, const std::string&)> f) {
    const std::string path = FileIn((std::string(library) + ".log").c_str());
    const std::string lib = library;
    cases.push_back(
        {std::string("a/") + library, "a. active, file", library, kLines,
         [f, path](long n) { return f(n, path); },
         [path, lib](long n) { g_lineBytes[lib] = CheckLines(ReadAll(path), n, lib); }});
  };
  fileCase("kelmat", KelActive);
  fileCase("spdlog", SpdActive);
  fileCase("floor", Floor);
  cases.push_back({"a/glog", "a. active, file", "glog", kLines, GlogActive, [](long) {}});

  auto nullCase = [&](const char* library, std::function<double(long, const std::string&)> f) {
    const std::string lib = library;
    auto before = std::make_shared<long long>(0);
    cases.push_back({std::string("b/") + library, "b. active, /dev/null", library, kLines,
                     [f, before](long n) {
                       *before = BytesWritten();
                       return f(n, "/dev/null");
                     },
                     [lib, before](long n) { CheckDevNull(BytesWritten() - *before, n, lib); }});
  };
  nullCase("kelmat", KelActive);
  nullCase("spdlog", SpdActive);
  nullCase("floor", Floor);

  cases.push_back({"c/kelmat", "c. switched off", "kelmat Log() <<", kOff,
                   [](long n) { return KelOff(n, false); }, [](long) {}});
  cases.push_back({"c/kelmat-gated", "c. switched off", "kelmat KELMAT_TRACE", kOff,
                   [](long n) { return KelOff(n, true); }, [](long) {}});
  cases.push_back({"c/spdlog", "c. switched off", "spdlog", kOff, SpdOff, [](long) {}});
  cases.push_back({"c/glog", "c. switched off", "glog", kOff / 10, GlogOff, [](long) {}});

  const std::string fixedPath = FileIn("fixed.log");
  cases.push_back({"d/kelmat", "d. fixed header", "KelMatTraceFixedHeader", kLines,
                   [fixedPath](long n) { return Fixed(n, fixedPath, true); }, [](long) {}});
  cases.push_back({"d/ofstream", "d. fixed header", "std::ofstream", kLines,
                   [fixedPath](long n) { return Fixed(n, fixedPath, false); }, [](long) {}});

  for (long kib : {256L, 512L, 1024L}) {
    cases.push_back({"reload/" + std::to_string(kib), "reload", nullptr, 1,
                     [kib](long) { return Reload(kib * 1024); }, [](long) {}});
  }
  return cases;
}

struct Stats {
  double median = 0;
  double low = 0;   // 25th percentile
  double high = 0;  // 75th percentile
};

Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[static_cast<size_t>(q * (values.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.25), at(0.75)};
}

std::map<std::string, double> ParseInstructions(const char* text) {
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

}  // namespace

int main(int argc, char** argv) {
  char dirTemplate[] = "/tmp/kelmat-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) Fail("mkdtemp");
  g_dir = dirTemplate;
  GlogInit();
  std::vector<Case> cases = Cases();

  if (argc == 4 && std::strcmp(argv[1], "--count") == 0) {
    const long lines = std::atol(argv[3]);
    for (Case& c : cases) {
      if (c.key != argv[2]) continue;
      if (c.key.compare(0, 2, "b/") == 0) {
        // /dev/null checks need the bytes of a line from the file case.
        Case& file = *std::find_if(cases.begin(), cases.end(),
                                   [&](const Case& f) { return f.key == "a/" + c.key.substr(2); });
        file.run(1);
        file.check(1);
      }
      c.run(lines);
      c.check(lines);
      return 0;
    }
    Fail(std::string("no case ") + argv[2]);
  }
  std::map<std::string, double> instructions;
  if (argc == 3 && std::strcmp(argv[1], "--instructions") == 0) {
    instructions = ParseInstructions(argv[2]);
  }

  // Interleaved rounds: every case once per round, so that the machine's
  // changing load falls on all of them alike.
  const int kRounds = 15;
  std::map<std::string, std::vector<double>> perLine;
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
    for (Case& c : cases) {
      const double ns = c.run(c.lines);
      c.check(c.lines);
      if (round >= 0) perLine[c.key].push_back(ns / static_cast<double>(c.lines));
    }
  }

  std::map<std::string, Stats> stats;
  for (auto& entry : perLine) stats[entry.first] = Summarise(entry.second);
  auto median = [&](const std::string& key) { return stats[key].median; };

  std::printf(
      "| workload | library | ns/line median | p25-p75 | x spdlog | x floor | "
      "instructions/line |\n|---|---|---:|---:|---:|---:|---:|\n");
  for (const Case& c : cases) {
    if (c.library == nullptr) continue;
    const Stats& s = stats[c.key];
    const char group = c.key[0];
    std::string spd = "";
    std::string floor = "";
    const std::string spdKey = std::string(1, group) + "/spdlog";
    const std::string floorKey = std::string(1, group) + "/floor";
    if (stats.count(spdKey) != 0) spd = Format("%.2f", s.median / median(spdKey));
    if (stats.count(floorKey) != 0) floor = Format("%.2f", s.median / median(floorKey));
    if (group == 'd') floor = Format("%.2f (x ofstream)", s.median / median("d/ofstream"));
    std::string ir = "";
    if (instructions.count(c.key) != 0) ir = Format("%.0f", instructions[c.key]);
    std::printf("| %s | %s | %.1f | %.1f-%.1f | %s | %s | %s |\n", c.workload, c.library, s.median,
                s.low, s.high, spd.c_str(), floor.c_str(), ir.c_str());
  }
  std::printf(
      "\n| reload of \"KelMatTrace\" | ms median | p25-p75 | ns/byte |\n"
      "|---|---:|---:|---:|\n");
  for (long kib : {256L, 512L, 1024L}) {
    const Stats& s = stats["reload/" + std::to_string(kib)];
    std::printf("| %ld KiB | %.2f | %.2f-%.2f | %.2f |\n", kib, s.median / 1e6, s.low / 1e6,
                s.high / 1e6, s.median / (kib * 1024.0));
  }

  // The goals, each with its measured figure.
  auto goal = [](const char* text, double value, double limit) {
    std::printf("- %s: %.2f (goal <= %.2f) %s\n", text, value, limit,
                value <= limit ? "met" : "NOT met");
  };
  std::printf("\nGoals:\n");
  goal("a. kelmat / spdlog, time", median("a/kelmat") / median("a/spdlog"), 0.8);
  goal("a. kelmat / floor, time", median("a/kelmat") / median("a/floor"), 2.0);
  if (instructions.count("a/kelmat") != 0 && instructions.count("a/spdlog") != 0) {
    goal("a. kelmat / spdlog, instructions", instructions["a/kelmat"] / instructions["a/spdlog"],
         1.0);
  }
  goal("b. kelmat / spdlog, time", median("b/kelmat") / median("b/spdlog"), 0.8);
  goal("c. plain Log() / spdlog disabled", median("c/kelmat") / median("c/spdlog"), 3.0);
  goal("c. KELMAT_TRACE / spdlog disabled", median("c/kelmat-gated") / median("c/spdlog"), 1.0);
  goal("d. fixed header / ofstream", median("d/kelmat") / median("d/ofstream"), 1.5);
  goal("reload 1 MiB / (4 x 256 KiB)", median("reload/1024") / (4 * median("reload/256")), 1.25);
  std::string cleanup = "rm -rf '" + g_dir + "'";
  if (std::system(cleanup.c_str()) != 0) return 1;
  return 0;
}
