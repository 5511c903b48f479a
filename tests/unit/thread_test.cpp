// Several threads tracing at once, each through its own trace objects, into
// one output; and the control calls switching that output meanwhile. Each
// case runs in a child process with the environment it names.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KelMatTraceConst.h"

namespace {

using kelmat_test::EnvChanges;
using kelmat_test::ReadFile;
using kelmat_test::RunChild;
using kelmat_test::TempDir;

const int kThreads = 8;
const int kLines = 4000;
const std::string kFiller = " abcdefghijklmnopqrstuvwxyz0123456789";
const std::string kTime = R"(\[(?:\d\d/\d\d/\d\d@\d\d:\d\d:\d\d)?\])";

std::string NameOf(int thread) {
  return KelMatTraceConst::Name_ToStr(
      static_cast<KelMatTraceConst::Name>(thread % KelMatTraceConst::UNKNOWN));
}

// What a text of whole lines holds: for each thread, the line numbers in the
// order they came. A line that is not whole, or whose header belongs to
// another thread than its text, is reported.
struct Lines {
  std::map<int, std::vector<int>> byThread;
  std::vector<std::string> broken;
};

// `pattern` captures the thread named by the header, then the thread and line
// number of the text.
Lines Parse(const std::string& text, const std::regex& pattern) {
  Lines result;
  std::istringstream in(text);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, m, pattern) || m[1] != m[2]) {
      result.broken.push_back(line);
      continue;
    }
    result.byThread[std::stoi(m[2])].push_back(std::stoi(m[3]));
  }
  if (!text.empty() && text.back() != '\n') result.broken.push_back("(no final line feed)");
  return result;
}

// Every line whole, every thread's lines all there and in order.
void ExpectEveryLineInOrder(const Lines& lines, int threads, int count) {
  EXPECT_EQ(lines.broken.size(), 0u) << "first broken line: " << lines.broken.front();
  ASSERT_EQ(lines.byThread.size(), static_cast<size_t>(threads));
  for (const auto& [thread, numbers] : lines.byThread) {
    ASSERT_EQ(numbers.size(), static_cast<size_t>(count)) << "thread " << thread;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(numbers[i], i) << "thread " << thread;
    }
  }
}

// "[time][INFO][NAME][Thread.cpp:t+1] : thread t line i<filler>", the header
// naming its thread through the location.
std::regex OneInsertionLine() {
  return std::regex(kTime + R"(\[INFO\]\[\w+\]\[Thread\.cpp:(\d+)\] : thread (\d+) line (\d+))" +
                    kFiller);
}

// Thread t writes at line t+1 of Thread.cpp; make the header's number the
// thread's own so that Parse() can match it with the text.
std::string ShiftLocations(std::string text) {
  static const std::regex location(R"(\[Thread\.cpp:(\d+)\])");
  std::string out;
  auto it = std::sregex_iterator(text.begin(), text.end(), location);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out.append(text, last, static_cast<size_t>(it->position()) - last);
    out += "[Thread.cpp:" + std::to_string(std::stoi((*it)[1]) - 1) + "]";
    last = static_cast<size_t>(it->position() + it->length());
  }
  out.append(text, last, std::string::npos);
  return out;
}

struct Output {
  const char* what;
  bool toFile;
};
const Output kOutputs[] = {{"to a file", true}, {"to standard output", false}};

std::string RunAndRead(const std::vector<std::string>& args, bool toFile, EnvChanges env = {}) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  env["KelMatTrace"] = "1";
  if (env.count("MAT_NO_TIME_TRACE") == 0) env["MAT_NO_TIME_TRACE"] = "1";
  if (toFile) env["KelMatTraceOut"] = file;
  const auto r = RunChild(THREAD_DRIVER_PATH, args, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  if (!toFile) return r.out;
  EXPECT_EQ(r.out, "");
  return ReadFile(file).value_or("");
}

// Every form of writing a line gives whole lines from every thread, in each
// thread's order: one insertion, several insertions ended by std::endl, put()
// and write() mixed with insertions; with and without the time stamp.
struct Form {
  const char* scenario;
  int threads;
  int lines;
  bool timeStamp;
};
const Form kForms[] = {
    {"one-insertion", kThreads, kLines, false},
    // With the time stamp, every header also reads the clock and the zone.
    {"one-insertion", 4, 2000, true},
    {"multi-insertion", kThreads, kLines, false},
    {"put-write", kThreads, kLines, false},
    {"multi-insertion", 4, 2000, true},
};

TEST(Threads, EveryFormOfLineStaysWholeAndInOrder) {
  for (const Form& form : kForms) {
    for (const Output& output : kOutputs) {
      SCOPED_TRACE(std::string(form.scenario) + (form.timeStamp ? ", time-stamped, " : ", ") +
                   output.what);
      EnvChanges env;
      if (form.timeStamp) env["MAT_NO_TIME_TRACE"] = std::nullopt;
      const std::string text =
          RunAndRead({form.scenario, std::to_string(form.threads), std::to_string(form.lines)},
                     output.toFile, env);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.substr(0, 2) != "[]", form.timeStamp) << text.substr(0, 40);
      ExpectEveryLineInOrder(Parse(ShiftLocations(text), OneInsertionLine()), form.threads,
                             form.lines);
    }
  }
}

TEST(Threads, LinesLongerThanTheBoundLoseNoByte) {
  // 100 KiB lines go to the output in pieces of at least the bound, so they
  // may interleave; every byte still arrives exactly once.
  const int threads = 4;
  const int lines = 20;
  size_t expectedBytes = 0;
  for (int t = 0; t < threads; ++t) {
    const std::string header = "[][INFO][" + NameOf(t) + "][Thread.cpp:" + std::to_string(t + 1) +
                               "] : thread " + std::to_string(t) + " line ";
    for (int i = 0; i < lines; ++i) {
      expectedBytes += header.size() + std::to_string(i).size() + 1 + 100 * 1000 + 1;
    }
  }
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.what);
    const std::string text =
        RunAndRead({"long", std::to_string(threads), std::to_string(lines)}, output.toFile);
    EXPECT_EQ(text.size(), expectedBytes);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), threads * lines);
    for (int t = 0; t < threads; ++t) {
      EXPECT_EQ(std::count(text.begin(), text.end(), "#$%&"[t]), static_cast<long>(lines) * 100000)
          << "thread " << t;
    }
  }
}

// Runs `scenario` with kThreads threads of `lines` lines each, to each output:
// every line whole, every thread's lines there and in order. The header names
// the trace, thread t's the t-th name, which `pattern` captures as the thread.
void ExpectNamedLinesInOrder(const char* scenario, int lines, const std::regex& pattern) {
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.what);
    std::string text =
        RunAndRead({scenario, std::to_string(kThreads), std::to_string(lines)}, output.toFile);
    for (int t = 0; t < kThreads; ++t) {
      text = std::regex_replace(text, std::regex("\\[" + NameOf(t) + "\\]"),
                                "[" + std::to_string(t) + "]");
    }
    ExpectEveryLineInOrder(Parse(text, pattern), kThreads, lines);
  }
}

TEST(Threads, GatedStatementsComeOutWhole) {
  ExpectNamedLinesInOrder(
      "statement", kLines,
      std::regex(kTime +
                 R"(\[INFO\]\[(\w+)\]\[thread_driver\.cpp:\d+\] : thread (\d+) line (\d+))" +
                 kFiller));
}

TEST(Threads, EightThreadsOfSeveralInsertionsEachWriteWholeLines) {
  // Each thread with a trace of its own writes 2,000 lines of
  //   trace.Log(__FILE__, __LINE__) << "thread " << t << " line " << i << " x " << s << std::endl;
  // Every line reaches the output whole, header, text and line feed, and
  // each thread's lines come in its order.
  ExpectNamedLinesInOrder("located", 2000,
                          std::regex(kTime + R"(\[INFO\]\[(\w+)\]\[thread_driver\.cpp:\d+\] : )" +
                                     R"(thread (\d+) line (\d+) x)" + kFiller));
}

TEST(Threads, LinesAreCollectedOnceASecondThreadHasRun) {
  // Standard output's own text, written in the middle of a line, lands in
  // that line while the process has had one thread only, and before it once
  // a second thread has run, even one that has ended since.
  const std::string before = "[][INFO][MAT_VISU][Order.cpp:1] : before (cout before)\n";
  const std::string inLine = "[][INFO][MAT_VISU][Order.cpp:1] : after (cout after)\n";
  const std::string ahead = "cout after[][INFO][MAT_VISU][Order.cpp:1] : after ()\n";
  struct Case {
    int threads;
    std::string expected;
  };
  const Case cases[] = {{0, before + inLine}, {1, before + ahead}, {3, before + ahead}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads");
    EXPECT_EQ(RunAndRead({"order", std::to_string(c.threads), "1"}, false), c.expected);
  }
}

TEST(Threads, FixedHeaderStreamsShareTheCallersStream) {
  TempDir dir;
  const std::string file = dir.File("shared.txt");
  const auto r = RunChild(THREAD_DRIVER_PATH,
                          {"fixed", std::to_string(kThreads), std::to_string(kLines), file});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const std::regex line(R"(\[fixed (\d+)\] : thread (\d+) line (\d+))" + kFiller);
  ExpectEveryLineInOrder(Parse(ReadFile(file).value_or(""), line), kThreads, kLines);
}

TEST(Threads, ControlCallsWhileOthersTrace) {
  // Three threads trace while a fourth switches files, standard output, names,
  // levels and tracing itself. Lines are lost by design (a file named again
  // is emptied, tracing off drops them), but whatever arrives is whole.
  TempDir dir;
  const auto r =
      RunChild(THREAD_DRIVER_PATH, {"control", "3", "20000", dir.Path()}, {{"KelMatTrace", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  size_t arrived = 0;
  std::map<int, int> lastLines;
  for (const std::string& text : {r.out, ReadFile(dir.File("a.txt")).value_or(""),
                                  ReadFile(dir.File("b.txt")).value_or("")}) {
    const Lines lines = Parse(ShiftLocations(text), OneInsertionLine());
    EXPECT_EQ(lines.broken.size(), 0u) << "first broken line: " << lines.broken.front();
    for (const auto& [thread, numbers] : lines.byThread) {
      EXPECT_LT(thread, 3);
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "thread " << thread;
      arrived += numbers.size();
      lastLines[thread] += static_cast<int>(std::count(numbers.begin(), numbers.end(), 20000));
    }
  }
  EXPECT_GT(arrived, 0u);
  // Each thread's line written after the switching reaches standard output.
  EXPECT_EQ(lastLines, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
}

}  // namespace
