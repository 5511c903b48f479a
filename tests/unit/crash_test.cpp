// A process that dies while a trace file is open keeps its trace: the text
// still buffered, the open line (ended) and one line naming the signal reach
// the file, then the crash report, and the process then ends exactly as it
// would have without the library. Every case runs in a child process of its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "ChildProcess.h"

namespace {

using kelmat_test::EnvChanges;
using kelmat_test::ReadFile;
using kelmat_test::RunChild;

// AddressSanitizer, in the sanitizer build, catches SIGSEGV, SIGBUS and SIGFPE
// itself, reports and exits with a status of its own: the child must die of
// the signal as a plain program does, with the library's handler as the only
// one.
std::string ChildSanitizerOptions() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string(given != nullptr ? given : "") +
         ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
}

EnvChanges TraceTo(const std::string& file) {
  return {{"KelMatTrace", "1"},
          {"MAT_NO_TIME_TRACE", "1"},
          {"KelMatTraceOut", file},
          {"ASAN_OPTIONS", ChildSanitizerOptions()}};
}

// What crash_driver writes before it dies: `lines` ended lines, then one
// left open.
std::string DriverLines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "[][INFO][MAT_VISU][Crash.cpp:" + std::to_string(i + 1) + "] : line " +
            std::to_string(i) + "\n";
  }
  return text + "[][INFO][MAT_VISU][Crash.cpp] : left open";
}

std::string SignalLine(const std::string& name, int number) {
  return "[][ERROR][MAT_VISU] : signal " + name + " (" + std::to_string(number) + ")\n";
}

// What dlopen_crash_driver and windows_crash_driver write before they die.
const char kLoadingDriverLines[] =
    "[][INFO][MAT_VISU] : line 1\n[][INFO][MAT_VISU] : line 2\n[][INFO][MAT_VISU] : left open\n";

// A trace file after a crash: the text up to the end of the signal (or
// exception) line, and the lines after it with that line's header taken off.
// A line after it without the same header, time stamp included, or without
// a line feed, is kept whole in `foreign`.
struct Crashed {
  bool signalLine = false;
  std::string head;
  std::vector<std::string> report;
  std::vector<std::string> foreign;
};

Crashed ReadCrashed(const std::string& text) {
  // By hand, line by line: a regular expression searched through the
  // megabytes of a busy run takes minutes under the sanitizers.
  static const std::string kTail = "][ERROR][MAT_VISU] : ";
  Crashed crashed;
  std::string header;
  size_t end = std::string::npos;
  for (size_t at = 0; at < text.size() && end == std::string::npos;) {
    const size_t feed = text.find('\n', at);
    if (feed == std::string::npos) break;
    const size_t close = text.find(']', at);
    if (text[at] == '[' && close < feed && text.compare(close, kTail.size(), kTail) == 0) {
      const size_t body = close + kTail.size();
      if (text.compare(body, 7, "signal ") == 0 || text.compare(body, 10, "exception ") == 0) {
        header = text.substr(at, body - at);
        end = feed + 1;
      }
    }
    at = feed + 1;
  }
  if (end == std::string::npos) {
    crashed.head = text;
    return crashed;
  }
  crashed.signalLine = true;
  crashed.head = text.substr(0, end);
  for (size_t at = end; at < text.size();) {
    const size_t feed = text.find('\n', at);
    const std::string line = text.substr(at, feed == std::string::npos ? feed : feed - at);
    if (feed != std::string::npos && line.rfind(header, 0) == 0) {
      crashed.report.push_back(line.substr(header.size()));
    } else {
      crashed.foreign.push_back(line);
    }
    at = feed == std::string::npos ? text.size() : feed + 1;
  }
  return crashed;
}

enum class Fault { kAddress, kNone };

// What is wrong with a report, or nothing: the thread line, after the fault
// address when the kernel gave one, then one line a frame numbered from #00,
// innermost first, at least one and at most 32, then on Linux one line for
// each module they name.
std::string ReportProblem(const std::vector<std::string>& report, Fault fault) {
  static const std::regex withAddress(R"(fault address 0x[0-9a-f]{16}, thread [0-9]+)");
  static const std::regex threadOnly(R"(thread [0-9]+)");
  static const std::regex frame(R"(#([0-9]{2}) 0x[0-9a-f]{16}( [^ ].*)?)");
  static const std::regex module(R"(module [/[].* base 0x[0-9a-f]{16})");
  if (report.size() < 2) return "no frame line";
  if (!std::regex_match(report[0], fault == Fault::kAddress ? withAddress : threadOnly)) {
    return "fault line: " + report[0];
  }
  std::smatch m;
  size_t i = 1;
  for (; i < report.size() && report[i].rfind("module ", 0) != 0; ++i) {
    if (!std::regex_match(report[i], m, frame) || std::stoul(m[1]) != i - 1) {
      return "frame line: " + report[i];
    }
  }
  if (i == 1) return "no frame line";
  if (i > 33) return std::to_string(i - 1) + " frame lines";
  for (; i < report.size(); ++i) {
    if (!std::regex_match(report[i], module)) return "module line: " + report[i];
  }
  return "";
}

// The file holds `expected` and nothing else; if that ends with a signal
// line, after it a report in that line's header.
void ExpectTraceAndReport(const std::string& file, const std::string& expected, Fault fault,
                          const std::string& where) {
  if (!ReadCrashed(expected).signalLine) {
    EXPECT_EQ(ReadFile(file).value_or(""), expected) << where;
    return;
  }
  const Crashed crashed = ReadCrashed(ReadFile(file).value_or(""));
  EXPECT_EQ(crashed.head, expected) << where;
  EXPECT_EQ(ReportProblem(crashed.report, fault), "") << where;
  EXPECT_TRUE(crashed.foreign.empty())
      << where << ": " << (crashed.foreign.empty() ? "" : crashed.foreign.front());
}

#if !defined(_WIN32)

struct CrashCase {
  const char* how;
  int lines;
  int signal;
  const char* name;
  Fault fault;
};

TEST(Crash, EachFatalSignalLeavesEveryLineTheOpenLineAndASignalLine) {
  // A fault the kernel raised has an address; the same signal raised by the
  // program has none.
  const CrashCase cases[] = {
      {"null", 3, SIGSEGV, "SIGSEGV", Fault::kAddress},
      // More than the file buffer holds: part of the text is on disk already.
      {"null", 400, SIGSEGV, "SIGSEGV", Fault::kAddress},
      {"divide", 3, SIGFPE, "SIGFPE", Fault::kAddress},
      {"abort", 3, SIGABRT, "SIGABRT", Fault::kNone},
      {"throw", 3, SIGABRT, "SIGABRT", Fault::kNone},  // std::terminate aborts
      {"raise-SIGBUS", 3, SIGBUS, "SIGBUS", Fault::kNone},
      {"raise-SIGFPE", 3, SIGFPE, "SIGFPE", Fault::kNone},
      {"raise-SIGILL", 3, SIGILL, "SIGILL", Fault::kNone},
      {"raise-SIGSEGV", 0, SIGSEGV, "SIGSEGV", Fault::kNone},
      // Both threads fault; one signal line.
      {"threads", 3, SIGSEGV, "SIGSEGV", Fault::kAddress},
      // A line open on another target stays out of the trace file.
      {"elsewhere", 3, SIGSEGV, "SIGSEGV", Fault::kAddress},
  };
  for (const CrashCase& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = RunChild(CRASH_DRIVER_PATH, {c.how, std::to_string(c.lines)}, TraceTo(file));
    const std::string where = std::string(c.how) + " after " + std::to_string(c.lines) + " lines";
    EXPECT_EQ(r.signal, c.signal) << where;
    EXPECT_EQ(r.exitCode, -1) << where;
    ExpectTraceAndReport(file, DriverLines(c.lines) + "\n" + SignalLine(c.name, c.signal), c.fault,
                         where);
  }
}

TEST(Crash, SignalsSentByTheParentLeaveTheTraceToo) {
  // A fault's signal sent by kill() met no address: the report names the
  // thread alone.
  const CrashCase cases[] = {{"wait", 5, SIGTERM, "SIGTERM", Fault::kNone},
                             {"wait", 5, SIGINT, "SIGINT", Fault::kNone},
                             {"wait", 5, SIGSEGV, "SIGSEGV", Fault::kNone}};
  for (const CrashCase& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = kelmat_test::RunChildAndSignal(
        CRASH_DRIVER_PATH, {c.how, std::to_string(c.lines)}, TraceTo(file), c.signal);
    EXPECT_EQ(r.signal, c.signal) << c.name;
    EXPECT_EQ(r.out, "ready\n") << c.name;
    ExpectTraceAndReport(file, DriverLines(c.lines) + "\n" + SignalLine(c.name, c.signal), c.fault,
                         c.name);
  }
}

// What a trace file holds after a crash under load, line by line: for each
// thread, its ended lines "t=T i=I <filler>" numbered from 0 with none
// doubled or missing; at most one open line (the crashing thread's), ended;
// the signal line; and after it only the report.
struct UnderLoad {
  int doubled = 0;           // a line number of a thread seen again, or out of order
  int torn = 0;              // a line that is no whole line, an open line excepted
  int afterSignal = 0;       // lines after the signal line that are not the report's
  std::string report;        // what is wrong with the report, or nothing
  std::string first;         // the first line doubled or torn, for the failure message
  std::map<int, int> lines;  // how many whole lines of each thread, in order
  bool signalLine = false;
};

// The number that `text` holds from `at` on, up to `stop`; -1 when that is
// no number.
int NumberAt(const std::string& text, size_t at, size_t stop) {
  if (stop == std::string::npos || stop == at || stop - at > 9) return -1;
  int value = 0;
  for (size_t i = at; i < stop; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

UnderLoad ReadUnderLoad(const std::string& text, const std::string& signalLine, Fault fault) {
  // By hand: regular expressions over every line of a busy run take minutes
  // under the sanitizers.
  static const std::string kLine = "[][INFO][MAT_VISU][Busy.cpp] : t=";
  static const std::string kFiller =
      " abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const std::string kOpen = "[][INFO][MAT_VISU]";
  UnderLoad result;
  std::map<int, int>& next = result.lines;
  int openLines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (result.signalLine) break;
    // "t=T i=I <filler>", whole.
    int thread = -1;
    int number = -1;
    if (line.compare(0, kLine.size(), kLine) == 0) {
      const size_t i = line.find(" i=", kLine.size());
      thread = NumberAt(line, kLine.size(), i);
      if (thread >= 0) {
        const size_t space = line.find(' ', i + 3);
        number = NumberAt(line, i + 3, space);
        if (number >= 0 && line.compare(space, std::string::npos, kFiller) != 0) number = -1;
      }
    }
    if (line + "\n" == signalLine) {
      result.signalLine = true;
    } else if (thread >= 0 && number >= 0) {
      if (number != next[thread]++ && result.doubled++ == 0 && result.torn == 0) {
        result.first = "doubled: " + line.substr(0, 120);
      }
    } else if (line.compare(0, kOpen.size(), kOpen) == 0 &&
               (line.compare(kOpen.size(), 3, " : ") == 0 ||
                line.compare(kOpen.size(), 13, "[Busy.cpp] : ") == 0) &&
               openLines++ == 0) {
      // The open line of the thread the signal was taken on.
    } else if (result.torn++ == 0 && result.doubled == 0) {
      result.first = "torn: " + line.substr(0, 120);
    }
  }
  if (result.signalLine) {
    const Crashed crashed = ReadCrashed(text);
    result.afterSignal = static_cast<int>(crashed.foreign.size());
    result.report = ReportProblem(crashed.report, fault);
  }
  return result;
}

TEST(Crash, UnderLoadEveryEndedLineArrivesOnceAndOnlyTheReportAfterTheSignalLine) {
  // A busy single-threaded writer sent SIGTERM at a different moment each
  // run; four busy threads sent SIGTERM, or one of which writes through a
  // null pointer; and
  // a signal that lands right after the kernel took a write of the buffer.
  struct Scenario {
    const char* what;
    int signal;
    std::vector<std::string> (*args)(int run);
  };
  const Scenario scenarios[] = {
      {"one thread, SIGTERM", SIGTERM,
       [](int run) -> std::vector<std::string> {
         return {"busy", "-1", "1", std::to_string(50 + run * 37 % 3000)};
       }},
      // Sent to the process: a thread that is not writing the file takes it,
      // and waits for the one that is.
      {"four threads, SIGTERM", SIGTERM,
       [](int run) -> std::vector<std::string> {
         return {"busy", "-1", "4", std::to_string(50 + run * 37 % 3000)};
       }},
      {"four threads, a fault in one", SIGSEGV,
       [](int) -> std::vector<std::string> {
         return {"busy", "2", "4", "-1"};
       }},
      {"SIGTERM inside a flush", SIGTERM,
       [](int run) -> std::vector<std::string> {
         return {"flush-signal", std::to_string(1 + run % 40)};
       }},
      // As kill() would send it: abort() is never called there.
      {"SIGABRT inside a flush", SIGABRT,
       [](int run) -> std::vector<std::string> {
         return {"flush-signal", std::to_string(1 + run % 40), std::to_string(SIGABRT)};
       }},
  };
  const int kRuns = 200;
  for (const Scenario& scenario : scenarios) {
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
      kelmat_test::TempDir dir;
      const std::string file = dir.File("trace.txt");
      const std::string endedFile = dir.File("ended");
      EnvChanges env = TraceTo(file);
      env["ASAN_OPTIONS"] = ChildSanitizerOptions();
      env["KELMAT_TEST_ENDED_LINES"] = endedFile;
      const std::vector<std::string> args = scenario.args(run);
      // Lines that end from now on may come after the signal, and be left out.
      const auto stopCounting = [&endedFile] {
        const long long stop = 1;
        const int fd = open(endedFile.c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, &stop, sizeof stop, 16 * sizeof stop) != sizeof stop) {
          ADD_FAILURE() << "cannot stop the count in " << endedFile;
        }
        if (fd >= 0) close(fd);
      };
      const auto r = args[0] == "busy" && args[1] == "-1"
                         ? kelmat_test::RunChildAndSignal(CRASH_DRIVER_PATH, args, env, SIGTERM,
                                                          "ready\n", stopCounting)
                         : RunChild(CRASH_DRIVER_PATH, args, env);
      const bool fault = scenario.signal == SIGSEGV;
      const UnderLoad load = ReadUnderLoad(ReadFile(file).value_or(""),
                                           SignalLine(fault                        ? "SIGSEGV"
                                                      : scenario.signal == SIGABRT ? "SIGABRT"
                                                                                   : "SIGTERM",
                                                      scenario.signal),
                                           fault ? Fault::kAddress : Fault::kNone);
      // Every line whose std::endl had returned is in the file.
      const std::string ended = ReadFile(endedFile).value_or("");
      long long lost = 0;
      for (size_t t = 0; t < 16 && (t + 1) * sizeof(long long) <= ended.size(); ++t) {
        long long count = 0;
        std::memcpy(&count, ended.data() + t * sizeof count, sizeof count);
        const auto seen = load.lines.find(static_cast<int>(t));
        lost += std::max(0LL, count - (seen == load.lines.end() ? 0 : seen->second));
      }
      const bool ok = r.signal == scenario.signal && load.signalLine && load.doubled == 0 &&
                      load.torn == 0 && lost == 0 && load.afterSignal == 0 && load.report.empty();
      if (!ok && failed++ == 0) {
        ADD_FAILURE() << scenario.what << ", run " << run << ": signal " << r.signal
                      << ", signal line " << load.signalLine << ", doubled " << load.doubled
                      << ", torn " << load.torn << ", ended but lost " << lost
                      << ", after the signal line " << load.afterSignal << ", report "
                      << load.report << ", first " << load.first
                      << ", child's standard error: " << r.err.substr(0, 2000);
      }
    }
    EXPECT_EQ(failed, 0) << scenario.what << ": failed runs of " << kRuns;
  }
}

TEST(Crash, EverySignalThatEndsTheProcessAtItsDefaultActionLeavesTheTrace) {
  // Each signal whose default action ends the process, left at that action
  // by the application: the lines, the open line and the signal line, and
  // the process ends by that signal.
  const std::pair<const char*, int> signals[] = {
      {"SIGHUP", SIGHUP},       {"SIGQUIT", SIGQUIT}, {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM},
      {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2}, {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},
      {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGSYS", SIGSYS},   {"SIGTRAP", SIGTRAP},
      {"SIGTERM", SIGTERM},     {"SIGINT", SIGINT},
  };
  std::string lines;
  for (int i = 0; i < 3; ++i) {
    lines += "[][INFO][MAT_VISU][Raise.cpp:" + std::to_string(i + 1) + "] : line " +
             std::to_string(i) + "\n";
  }
  lines += "[][INFO][MAT_VISU][Raise.cpp] : left open\n";
  for (const auto& [name, number] : signals) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = RunChild(HANDOFF_DRIVER_PATH, {"raise", name}, TraceTo(file));
    EXPECT_EQ(r.signal, number) << name;
    ExpectTraceAndReport(file, lines + SignalLine(name, number), Fault::kNone, name);
  }
}

TEST(Crash, AnOpenLineAcrossASurvivedSignalIsWrittenOnceAndItsRestGetsAHeader) {
  // The application's SIGTERM handler returns while a line is open: the
  // signal leaves the open line, ended, and the signal line; the rest of the
  // line then starts a line of its own, with a header. The handler runs with
  // the library's lock given back: it may trace, or wait for a thread that
  // traces.
  struct Case {
    const char* threads;
    const char* handler;
    const char* handlerLine;  // what the handler adds, before the rest
  };
  const Case cases[] = {
      {"1", "plain", ""},
      {"2", "plain", ""},
      {"1", "traces", "[][INFO][MAT_VISU][H.cpp:1] : in the handler"},
      {"2", "traces", "[][INFO][MAT_VISU][H.cpp:1] : in the handler"},
      {"2", "waits", "[][INFO][MAT_VISU][W.cpp:1] : worker saw the signal"},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.threads) + " thread(s), handler " + c.handler;
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = RunChild(HANDOFF_DRIVER_PATH, {"survive", c.threads, c.handler}, TraceTo(file));
    EXPECT_EQ(r.exitCode, 0) << where;
    EXPECT_EQ(r.out, "handler runs 1\n") << where;
    EXPECT_EQ(r.err, "") << where;
    const Crashed crashed = ReadCrashed(ReadFile(file).value_or(""));
    EXPECT_EQ(crashed.head,
              "[][INFO][MAT_VISU][v.cpp:1] : before\n"
              "[][INFO][MAT_VISU][v.cpp:2] : progress: step A \n" +
                  SignalLine("SIGTERM", SIGTERM))
        << where;
    EXPECT_EQ(ReportProblem(crashed.report, Fault::kNone), "") << where;
    std::vector<std::string> after;
    if (*c.handlerLine != '\0') after.push_back(c.handlerLine);
    after.push_back("[][INFO][MAT_VISU] : step B done");
    EXPECT_EQ(crashed.foreign, after) << where;
  }
}

TEST(Crash, AnApplicationHandlerThatResetsItselfRunsOnceAndTheNextSignalEndsTheProcess) {
  // Installed with SA_RESETHAND before the library's: the first SIGTERM
  // leaves the signal line and reaches that handler once; the second takes
  // the default action, as it would without the library.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(HANDOFF_DRIVER_PATH, {"reset-hand"}, TraceTo(file));
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "handler ran\n");
  ExpectTraceAndReport(
      file, "[][INFO][MAT_VISU][Reset.cpp:1] : before\n" + SignalLine("SIGTERM", SIGTERM),
      Fault::kNone, "reset-hand");
}

TEST(Crash, ALineHandedOverWhileTheHandlerWaitsForTheLockIsWrittenBeforeTheSignalLine) {
  // SIGTERM reaches the main thread while another thread holds the lock,
  // inside a write to a stream of the application's; before it lets the lock
  // go, that thread hands a line over to the trace file. The handler, once
  // it has the lock, writes that line, then the signal line.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(HANDOFF_DRIVER_PATH, {"handler-waits"}, TraceTo(file));
  EXPECT_EQ(r.signal, SIGTERM);
  ExpectTraceAndReport(file,
                       "[][INFO][MAT_VISU][Wait.cpp:1] : before\n"
                       "[][INFO][MAT_VISU][Wait.cpp:2] : handed over while the handler waits\n" +
                           SignalLine("SIGTERM", SIGTERM),
                       Fault::kNone, "handler-waits");
}

TEST(Crash, AnApplicationHandlerThatTracesBesideControlCallsGoesOn) {
  // The application's SIGTERM handler, which the library calls in place
  // after its own, traces a line at each of 1,000 signals sent to a thread
  // that traces, while another traces too and a third sets the level again
  // and again; the environment is long, so the signals mostly land while a
  // header reads TZ. Such a signal waits for the reading's end: a handler run
  // inside it would wait for the lock of a control call, which waits for that
  // reading to end.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(THREAD_DRIVER_PATH, {"signalled", "2", "1000", file},
                          {{"KelMatTrace", "1"}, {"KelMatTraceOut", file}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "handled=1000\n");
}

TEST(Crash, WriteTraceFileFromHandlerGivesTheLockBack) {
  // The application's own handler writes the trace and returns; a line
  // another thread traces afterwards must not wait for the lock.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(HANDOFF_DRIVER_PATH, {"from-handler"}, TraceTo(file));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "traced\n");
  EXPECT_EQ(ReadFile(file).value_or(""),
            "[][INFO][MAT_VISU][Handler.cpp:1] : before the handler\n"
            "[][INFO][MAT_VISU][Handler.cpp:2] : after the handler\n");
}

TEST(Crash, TheCrashingThreadsOpenLineIsFoundHoweverManyOthersAreOpen) {
  // Hundreds of lines open on another thread's traces, or one on each of
  // hundreds of threads: the crashing thread's own open line still arrives,
  // and the others, not ended, do not.
  const std::vector<std::string> cases[] = {{"300", "objects"}, {"200", "threads"}};
  for (const auto& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    std::vector<std::string> args{"beside"};
    args.insert(args.end(), c.begin(), c.end());
    const auto r = RunChild(HANDOFF_DRIVER_PATH, args, TraceTo(file));
    EXPECT_EQ(r.signal, SIGSEGV) << c[1];
    ExpectTraceAndReport(file,
                         "[][INFO][MAT_VISU][Main.cpp:1] : ended\n"
                         "[][INFO][MAT_VISU][Main.cpp:2] : the crashing thread's line\n" +
                             SignalLine("SIGSEGV", SIGSEGV),
                         Fault::kAddress, c[1]);
  }
}

TEST(Crash, AProcessThatEndsNormallyWritesNoSignalLine) {
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(CRASH_DRIVER_PATH, {"exit", "3"}, TraceTo(file));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(ReadFile(file).value_or(""), DriverLines(3) + "\n");
}

// "MM/DD/YY@HH:MM:SS" as seconds since 2000, for comparing two stamps.
long long StampSeconds(const std::string& stamp) {
  const auto field = [&](size_t at) { return std::stoi(stamp.substr(at, 2)); };
  const int month = field(0), day = field(3), year = 2000 + field(6);
  static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  long long days = (year - 2000) * 365LL + (year - 1997) / 4 + kDaysBefore[month - 1] + day;
  if (month > 2 && year % 4 == 0) ++days;
  return ((days * 24 + field(9)) * 60 + field(12)) * 60 + field(15);
}

TEST(Crash, TheSignalLineHasTheLocalTimeOfTheHeaders) {
  // A zone far from UTC, and given by its rule so that no zone file is needed:
  // the handler cannot convert, it adds the offset the headers used.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  EnvChanges env = TraceTo(file);
  env["MAT_NO_TIME_TRACE"] = std::nullopt;
  env["TZ"] = "XST-5:30";
  const auto r = RunChild(CRASH_DRIVER_PATH, {"null", "1"}, env);
  EXPECT_EQ(r.signal, SIGSEGV);
  // The report's lines carry the signal line's header, time stamp included.
  const Crashed crashed = ReadCrashed(ReadFile(file).value_or(""));
  EXPECT_EQ(ReportProblem(crashed.report, Fault::kAddress), "");
  EXPECT_TRUE(crashed.foreign.empty());
  static const std::regex shape(
      R"(\[(\d\d/\d\d/\d\d@\d\d:\d\d:\d\d)\]\[INFO\]\[MAT_VISU\]\[Crash\.cpp:1\] : line 0\n)"
      R"(\[\d\d/\d\d/\d\d@\d\d:\d\d:\d\d\]\[INFO\]\[MAT_VISU\]\[Crash\.cpp\] : left open\n)"
      R"(\[(\d\d/\d\d/\d\d@\d\d:\d\d:\d\d)\]\[ERROR\]\[MAT_VISU\] : signal SIGSEGV \(11\)\n)");
  std::smatch stamps;
  ASSERT_TRUE(std::regex_match(crashed.head, stamps, shape)) << crashed.head;
  const long long elapsed = StampSeconds(stamps[2]) - StampSeconds(stamps[1]);
  EXPECT_GE(elapsed, 0) << crashed.head;
  EXPECT_LE(elapsed, 5) << crashed.head;
}

TEST(Crash, HandlersAreInstalledOnlyWhileATraceFileIsOpen) {
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto all = [](const char* when, const char* who) {
    std::string line = when;
    for (const char* name :
         {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT", "SIGTERM", "SIGINT"}) {
      line += std::string(" ") + name + "=" + who;
    }
    return line + "\n";
  };
  struct Case {
    const char* situation;
    EnvChanges env;
    std::string expected;
  };
  const Case cases[] = {
      // A control call that names a file does not switch tracing on.
      {"tracing off",
       {},
       all("load:", "default") + all("file:", "default") + all("stdout:", "default")},
      {"standard output at load",
       {{"KelMatTrace", "1"}},
       all("load:", "default") + all("file:", "handler") + all("stdout:", "default")},
      {"a file at load",
       {{"KelMatTrace", "1"}, {"KelMatTraceOut", dir.File("at-load.txt")}},
       all("load:", "handler") + all("file:", "handler") + all("stdout:", "default")},
  };
  for (const Case& c : cases) {
    EnvChanges env = c.env;
    env["ASAN_OPTIONS"] = ChildSanitizerOptions();
    const auto r = RunChild(CRASH_DRIVER_PATH, {"handlers", file}, env);
    EXPECT_EQ(r.exitCode, 0) << c.situation;
    EXPECT_EQ(r.out, c.expected) << c.situation;
  }
}

// Runs one scenario of the driver that loads the library itself: it must die
// of SIGSEGV having said `said`, and leave `trace` in its trace file, then a
// report if `trace` ends with the signal line.
void ExpectDlopenCrash(const char* scenario, const std::string& said, const std::string& trace) {
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(DLOPEN_CRASH_DRIVER_PATH, {KELMATLOGGER_PATH, scenario, file},
                          {{"ASAN_OPTIONS", ChildSanitizerOptions()}});
  EXPECT_EQ(r.out, said) << scenario;
  EXPECT_EQ(r.signal, SIGSEGV) << scenario;
  ExpectTraceAndReport(file, trace, Fault::kAddress, scenario);
}

TEST(Crash, AnApplicationHandlerInstalledBeforeTheLibraryStillRuns) {
  struct Case {
    const char* scenario;
    const char* said;
  };
  const Case cases[] = {
      {"chain-siginfo", "application handler (siginfo): SIGSEGV, fault at address 0\n"},
      {"chain-plain", "application handler (plain): SIGSEGV\n"},
  };
  for (const Case& c : cases) {
    ExpectDlopenCrash(c.scenario, c.said, kLoadingDriverLines + SignalLine("SIGSEGV", SIGSEGV));
  }
}

TEST(Crash, UnloadingGivesBackThePreviousHandlersUnlessChainedOver) {
  // dlclose() unloads the library and gives every handler back, with or
  // without a trace file; the crash afterwards meets the default action and
  // the file is as the unload left it. An application that installs its own
  // handler over the library's and calls it keeps the library loaded, as the
  // documentation says, and its chained call writes the trace.
  const std::string lines = kLoadingDriverLines;
  struct Case {
    const char* scenario;
    const char* said;
    std::string file;
  };
  const Case cases[] = {
      {"unload", "loaded: SIGSEGV watched\nunloaded: gone, 7 of 7 handlers as before\n", lines},
      {"unload-off", "loaded: SIGSEGV untouched\nunloaded: gone, 7 of 7 handlers as before\n", ""},
      {"chained-unload", "unloaded: still loaded\napplication handler (chaining)\n",
       lines + SignalLine("SIGSEGV", SIGSEGV)},
  };
  for (const Case& c : cases) ExpectDlopenCrash(c.scenario, c.said, c.file);
}

TEST(Crash, AnIgnoredSignalStaysIgnored) {
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(DLOPEN_CRASH_DRIVER_PATH, {KELMATLOGGER_PATH, "ignored", file});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "SIGINT still ignored\nsurvived\n");
  EXPECT_EQ(ReadFile(file).value_or(""), kLoadingDriverLines);
}

#else  // _WIN32

TEST(Crash, EachFatalExceptionAndAbortLeaveEveryLineTheOpenLineAndAFinalLine) {
  struct Case {
    const char* how;
    unsigned long exitCode;
    std::string last;
    Fault fault;
  };
  // An access violation gives the address it tried, other exceptions the
  // instruction's; abort() has no address.
  const Case cases[] = {
      {"null", 0xC0000005UL,
       "[][ERROR][MAT_VISU] : exception EXCEPTION_ACCESS_VIOLATION (0xC0000005)\n",
       Fault::kAddress},
      {"divide", 0xC0000094UL,
       "[][ERROR][MAT_VISU] : exception EXCEPTION_INT_DIVIDE_BY_ZERO (0xC0000094)\n",
       Fault::kAddress},
      // The C runtime's abort() ends the process with status 3.
      {"abort", 3, SignalLine("SIGABRT", SIGABRT), Fault::kNone},
      {"throw", 3, SignalLine("SIGABRT", SIGABRT), Fault::kNone},
  };
  for (const Case& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = RunChild(CRASH_DRIVER_PATH, {c.how, "3"}, TraceTo(file));
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned int>(r.exitCode)), c.exitCode)
        << c.how;
    ExpectTraceAndReport(file, DriverLines(3) + "\n" + c.last, c.fault, c.how);
  }
}

TEST(Crash, TheApplicationFilterStillRunsAndIsBackAfterTheUnload) {
  const std::string lines = kLoadingDriverLines;
  struct Case {
    const char* scenario;
    std::string said;
    std::string file;
  };
  const Case cases[] = {
      {"chain", "application filter\n",
       lines + "[][ERROR][MAT_VISU] : exception EXCEPTION_ACCESS_VIOLATION (0xC0000005)\n"},
      // After the unload the crash meets the application's filter alone.
      {"unload",
       "loaded: filter watched, SIGABRT watched\nunloaded: filter as before, SIGABRT as before\n"
       "application filter\n",
       lines},
  };
  for (const Case& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = RunChild(WINDOWS_CRASH_DRIVER_PATH, {KELMATLOGGER_PATH, c.scenario, file});
    EXPECT_EQ(static_cast<unsigned int>(r.exitCode), 0xC0000005U) << c.scenario;
    // Wine's debugger adds its crash report to standard output afterwards.
    EXPECT_EQ(r.out.substr(0, c.said.size()), c.said) << c.scenario;
    ExpectTraceAndReport(file, c.file, Fault::kAddress, c.scenario);
  }
}

TEST(Crash, AProcessThatEndsNormallyWritesNoFinalLine) {
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(CRASH_DRIVER_PATH, {"exit", "3"}, TraceTo(file));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(file).value_or(""), DriverLines(3) + "\n");
}

#endif

// The report after the signal line says where the crash was: the address the
// program wrote to, in the thread that did; frame #00 at the faulting
// instruction, in the exported function of that name, and frame #01 in its
// caller. Windows names the module and the offset alone.
TEST(Crash, TheReportNamesTheFaultAddressTheThreadAndTheCrashingFunction) {
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(CRASH_DRIVER_PATH, {"known", "2"}, TraceTo(file));
#if !defined(_WIN32)
  EXPECT_EQ(r.signal, SIGSEGV);
  const std::string last = SignalLine("SIGSEGV", SIGSEGV);
#else
  EXPECT_EQ(static_cast<unsigned int>(r.exitCode), 0xC0000005U);
  const std::string last =
      "[][ERROR][MAT_VISU] : exception EXCEPTION_ACCESS_VIOLATION (0xC0000005)\n";
#endif
  std::istringstream said(r.out);
  std::string word;
  std::uintptr_t function = 0;
  std::uintptr_t address = 0;
  std::string thread;
  said >> word >> std::hex >> function >> address >> thread;
  ASSERT_EQ(word, "fault-at") << r.out;

  const Crashed crashed = ReadCrashed(ReadFile(file).value_or(""));
  EXPECT_EQ(crashed.head, DriverLines(2) + "\n" + last);
  ASSERT_EQ(ReportProblem(crashed.report, Fault::kAddress), "");
  char fault[64];
  std::snprintf(fault, sizeof fault, "fault address 0x%016llx, thread ",
                static_cast<unsigned long long>(address));
  EXPECT_EQ(crashed.report[0], fault + thread);
  // "#00 0x" and 16 digits.
  const std::uintptr_t interrupted = std::stoull(crashed.report[1].substr(6, 16), nullptr, 16);
  EXPECT_GE(interrupted, function) << crashed.report[1];
  EXPECT_LT(interrupted, function + 0x100) << crashed.report[1];
#if !defined(_WIN32)
  EXPECT_NE(crashed.report[1].find(" crash_driver(KelMatCrashDriverFaultAt+0x"), std::string::npos)
      << crashed.report[1];
  EXPECT_NE(crashed.report[2].find(" crash_driver(KelMatCrashDriverCallFaultAt+0x"),
            std::string::npos)
      << crashed.report[2];
#else
  for (int i : {1, 2}) {
    EXPECT_NE(crashed.report[i].find(" crash_driver.exe+0x"), std::string::npos)
        << crashed.report[i];
  }
#endif
}

TEST(Crash, TwoProcessesOnOneFileLeaveNoHole) {
  // The child empties the file the parent is writing; the parent's next line
  // goes after the child's text, not at the parent's old offset.
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(CRASH_DRIVER_PATH, {"append", CRASH_DRIVER_PATH}, TraceTo(file));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(file).value_or(""),
            DriverLines(0) + "\n[][INFO][MAT_VISU][Parent.cpp:2] : parent, second\n");
}

}  // namespace
