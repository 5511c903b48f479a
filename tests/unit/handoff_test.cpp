// Lines from a host process's threads, seen from outside: each whole, in
// order, in every form and at every moment a reader looks; and what the
// programs the process starts inherit. Every case runs in a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"

#if !defined(_WIN32)
namespace {

using kelmat_test::EnvChanges;
using kelmat_test::ReadFile;
using kelmat_test::RunChild;

EnvChanges TraceTo(const std::string& file) {
  return {{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}, {"KelMatTraceOut", file}};
}

TEST(HandOff, ALineGoesOnWithoutAHeaderWhereLogRebindsIt) {
  // Re-binding changes the target only: a line left open on standard output
  // goes on in the trace file without a header, and a trace destroyed with
  // its line open ends it with a line feed where it is bound now; with one
  // thread, and once a second one has run (lines are collected then). The
  // other way, from the file to standard output: with threads the line
  // collected for the file, which is closed by then, goes on standard output
  // whole; it is never lost.
  struct Row {
    const char* threads;
    const char* end;
    const char* way;  // "" from standard output to the file, "back" from the file
    const char* out;
    const char* file;
  };
  const char* const started = "[][INFO][MAT_VISU][A.cpp:1] : started";
  const std::string onOut = std::string(started) + " on standard output";
  const std::string inFile = std::string(started) + " in the file";
  const std::string whole = inFile + " and ended on standard output\n";
  const std::string wholeOpen = inFile + "\n";
  const Row rows[] = {
      {"1", "end", "", onOut.c_str(), " and ended in the file\n"},
      {"1", "open", "", onOut.c_str(), "\n"},
      {"2", "end", "", onOut.c_str(), " and ended in the file\n"},
      {"2", "open", "", onOut.c_str(), "\n"},
      {"1", "end", "back", " and ended on standard output\n", inFile.c_str()},
      {"1", "open", "back", "\n", inFile.c_str()},
      {"2", "end", "back", whole.c_str(), ""},
      {"2", "open", "back", wholeOpen.c_str(), ""},
  };
  for (const Row& row : rows) {
    const std::string where =
        std::string(row.threads) + " thread(s), " + row.end + (*row.way != 0 ? ", back" : "");
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r =
        RunChild(HANDOFF_DRIVER_PATH, {"rebind", row.threads, row.end, row.way},
                 {{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}, {"KELMAT_TEST_FILE", file}});
    EXPECT_EQ(r.exitCode, 0) << where;
    EXPECT_EQ(r.out, row.out) << where;
    EXPECT_EQ(ReadFile(file).value_or(""), row.file) << where;
  }
}

TEST(HandOff, ALineOpenWhenTheProcessGainsASecondThreadStaysWhole) {
  // The line was being written at once, one thread alone, when a thread
  // started in its middle traced a line of its own.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(HANDOFF_DRIVER_PATH, {"transition"}, TraceTo(file));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(file).value_or(""),
            "[][INFO][MAT_VISU][transition.cpp:13] : worker ready\n"
            "[][INFO][MAT_VISU][transition.cpp:21] : starting workers: 1 started\n"
            "[][INFO][MAT_VISU][transition.cpp:22] : after\n");
}

// What is wrong with the lines of the vtrace scenario, or nothing: each line
// whole, and each thread's lines all there, in order.
std::string SharedTraceProblem(const std::string& text, int threads, int lines) {
  static const std::regex line(
      R"(\[\]\[INFO\]\[MAT_VISU\](\[[a-z_.]+:[0-9]+\])? : thread ([0-9]+) line ([0-9]+) x (s*))");
  static const std::regex block(R"(\[\]\[INFO\]\[MAT_VISU\] : block ([0-9]+) (s+))");
  std::map<int, int> next;      // the next line number of each thread
  std::map<int, bool> inBlock;  // the thread's last line waits for its block line
  size_t at = 0;
  while (at < text.size()) {
    const size_t feed = text.find('\n', at);
    if (feed == std::string::npos) return "no line feed at the end: " + text.substr(at, 200);
    const std::string current = text.substr(at, feed - at);
    at = feed + 1;
    std::smatch m;
    if (std::regex_match(current, m, block)) {
      const int t = std::stoi(m[1]);
      if (!inBlock[t] || m[2].length() != t % 5 + 1) return "block line out of place: " + current;
      inBlock[t] = false;
      continue;
    }
    if (!std::regex_match(current, m, line)) return "torn line: " + current;
    const int t = std::stoi(m[2]);
    const int i = std::stoi(m[3]);
    if (i != next[t] || inBlock[t]) return "out of order: " + current;
    const bool opensBlock = i % 3 == 2;
    if (m[4].length() != (opensBlock ? 0 : t % 5 + 1)) return "wrong text: " + current;
    inBlock[t] = opensBlock;
    ++next[t];
  }
  for (int t = 0; t < threads; ++t) {
    if (next[t] != lines) {
      return "thread " + std::to_string(t) + ": " + std::to_string(next[t]) + " lines";
    }
  }
  return "";
}

TEST(HandOff, TheReadyMadeTracesAreSafeFromEveryThread) {
  // Four threads through vtrace::info at once, by Log(), by KELMAT_TRACE and
  // with blocks: no crash, every line whole, each thread's location, level
  // and blocks its own. Many runs, since a fault here shows by chance.
  constexpr int kRuns = 200;
  int failed = 0;
  std::string first;
  for (int run = 0; run < kRuns; ++run) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = RunChild(HANDOFF_DRIVER_PATH, {"vtrace", "4", "300"}, TraceTo(file));
    std::string problem = r.exitCode != 0 || r.out != "done\n"
                              ? "exit " + std::to_string(r.exitCode) + ", signal " +
                                    std::to_string(r.signal) + ", " + r.err.substr(0, 300)
                              : SharedTraceProblem(ReadFile(file).value_or(""), 4, 300);
    if (!problem.empty()) {
      ++failed;
      if (first.empty()) first = "run " + std::to_string(run) + ": " + problem;
    }
  }
  EXPECT_EQ(failed, 0) << "failed runs of " << kRuns << "; first: " << first;
}

TEST(HandOff, ACopyOfTheFileTakenAtAnyMomentEndsAtALineEnd) {
  // A reader copies the file every millisecond or so while lines are traced
  // every 200 microseconds: each copy holds whole lines only (as tail -f and
  // a copying rotation see them), with one thread and with four. Before the
  // writes ended at line ends, nearly every copy ended inside a line.
  for (const char* threads : {"1", "4"}) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const std::string copies = dir.File("copies");
    std::filesystem::create_directory(copies);
    const auto r = RunChild(HANDOFF_DRIVER_PATH, {"steady", "300", threads, copies}, TraceTo(file));
    EXPECT_EQ(r.exitCode, 0) << threads;
    int seen = 0;
    int torn = 0;
    for (const auto& entry : std::filesystem::directory_iterator(copies)) {
      const std::string copy = ReadFile(entry.path().string()).value_or("");
      if (copy.empty()) continue;
      ++seen;
      // The kernel makes a write seen page by page: a copy read while one
      // was under way may end at a page's end, wherever the write ends.
      if (copy.back() != '\n' && copy.size() % 4096 != 0) ++torn;
    }
    EXPECT_GT(seen, 5) << threads;
    EXPECT_EQ(torn, 0) << threads << " thread(s): of " << seen << " copies";
  }
}

TEST(HandOff, AProgramTheProcessStartsDoesNotHoldTheTraceFile) {
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(HANDOFF_DRIVER_PATH, {"exec"}, TraceTo(file));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("trace.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find('\n'), std::string::npos) << "the child printed nothing";
}

}  // namespace
#endif
