// What a real host process does to the library: it cancels threads that
// trace, lets the pipe its output goes to fill up, survives SIGINT, and
// installs crash handlers of its own before and after loading the library.
// Each scenario runs many times, each run in a child of host_driver, which
// kills a child that is still there after 20 seconds and reports it as hung;
// the test counts the runs that went wrong.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

#if !defined(_WIN32)
namespace {

using kelmat_test::ReadFile;

// What one run left behind.
struct RunResult {
  std::string status;  // "exit N", "signal N" or "hung", with a line feed
  std::string said;
  std::string trace;
};

// Runs `scenario` of host_driver `runs` times.
std::vector<RunResult> RunScenario(const std::string& scenario, int runs) {
  kelmat_test::TempDir dir;
  // AddressSanitizer, in the sanitizer build, would take the faults itself.
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string sanitizer =
      std::string(given != nullptr ? given : "") + ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
  const auto r = kelmat_test::RunChild(
      HOST_DRIVER_PATH, {KELMATLOGGER_PATH, scenario, std::to_string(runs), dir.Path()},
      {{"ASAN_OPTIONS", sanitizer}});
  EXPECT_EQ(r.exitCode, 0) << scenario;
  // Where a terminate() or a sanitizer would have said something: its first
  // line tells enough.
  EXPECT_TRUE(r.err.empty()) << scenario << " wrote to standard error, first: "
                             << r.err.substr(0, r.err.find('\n'));
  std::vector<RunResult> result;
  for (int k = 0; k < runs; ++k) {
    const std::string run = dir.File(std::to_string(k)) + "/";
    result.push_back({ReadFile(run + "status").value_or("missing\n"),
                      ReadFile(run + "said").value_or(""), ReadFile(run + "trace").value_or("")});
  }
  return result;
}

// Counts the runs of `scenario` for which `check` finds something wrong, and
// reports the first.
template <typename Check>
void ExpectEveryRun(const std::string& scenario, int runs, Check check) {
  int failed = 0;
  const std::vector<RunResult> results = RunScenario(scenario, runs);
  for (size_t k = 0; k < results.size(); ++k) {
    const std::string wrong = check(results[k]);
    if (!wrong.empty() && failed++ == 0) {
      ADD_FAILURE() << scenario << ", run " << k << ": " << wrong;
    }
  }
  EXPECT_EQ(failed, 0) << scenario << ": " << failed << " failed runs of " << runs;
}

std::string Status(const char* how, int number) {
  return std::string(how) + " " + std::to_string(number) + "\n";
}

const char kFiller[] = " abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// What a cancellation run must leave: the cancelled thread's lines
// "t=0 i=I <filler>" from 0 on, each once, whole and in order, then at most
// its open line, ended; thread 1's lines likewise, as many as it counted; the
// main thread's line once.
std::string CheckCancelled(const RunResult& run) {
  if (run.status != "exit 0\n") return "ended: " + run.status;
  int besideLines = -1;
  if (run.said != "cancelled\n" &&
      std::sscanf(run.said.c_str(), "cancelled\nbeside: %d lines\n", &besideLines) != 1) {
    return "said " + run.said;
  }
  if (!run.trace.empty() && run.trace.back() != '\n') return "no line feed at the end";
  const std::string headers[] = {"[TIME][INFO][MAT_VISU] : t=0 i=",
                                 "[TIME][ERROR][MAT_VISU] : t=1 i="};
  int next[2] = {0, 0};
  bool openLine = false;
  int mainLines = 0;
  std::istringstream in(kelmat_test::MaskTimes(run.trace));
  for (std::string line; std::getline(in, line);) {
    if (line == "[TIME][WARNING][MAT_VISU] : main: after the cancel") {
      ++mainLines;
      continue;
    }
    const int t = line.rfind(headers[0], 0) == 0 ? 0 : line.rfind(headers[1], 0) == 0 ? 1 : -1;
    if (t < 0 || (t == 0 && openLine)) return "a line out of place: " + line;
    const std::string whole = headers[t] + std::to_string(next[t]);
    if (line == whole + kFiller) {
      ++next[t];
    } else if (t == 0 && line == whole) {
      openLine = true;
    } else {
      return "a line out of place: " + line;
    }
  }
  if (next[0] == 0) return "no line of the cancelled thread";
  if (besideLines >= 0 && next[1] != besideLines) {
    return std::to_string(next[1]) + " lines of thread 1 of " + std::to_string(besideLines);
  }
  if (mainLines != 1) return std::to_string(mainLines) + " lines of the main thread";
  return "";
}

TEST(Threads, ACancelledTracingThreadNeitherEndsTheProcessNorBreaksALine) {
  // Deferred cancellation, at a different moment in each run, of a thread
  // that traces with a line open or between lines: into a trace file, into
  // one written out at each line (a write per line), into a FIFO read slowly
  // (the write blocks), and beside a thread that goes on tracing.
  for (const char* scenario : {"cancel", "cancel-each-line", "cancel-fifo", "cancel-beside"}) {
    ExpectEveryRun(scenario, 200, &CheckCancelled);
  }
}

TEST(HostProcess, AFatalSignalEndsTheProcessWhileItsOutputIsAFullPipe) {
  // Nobody reads the output: standard output as a pipe, or a FIFO as the
  // trace file. Once it is full, the writing thread waits for room, outside
  // the library's lock; a fault in another thread, or SIGTERM, must still end
  // the process, within the handler's one deadline of two seconds.
  struct Row {
    const char* scenario;
    int signal;
  };
  const Row rows[] = {
      {"full-stdout-SIGSEGV", SIGSEGV}, {"full-stdout-SIGTERM", SIGTERM},
      {"full-fifo-SIGSEGV", SIGSEGV},   {"full-fifo-SIGTERM-threads", SIGTERM},
      {"full-fifo-SIGTERM", SIGTERM},  // the writing thread is the only one
  };
  for (const Row& row : rows) {
    ExpectEveryRun(row.scenario, 20, [&row](const RunResult& run) {
      return run.status == Status("signal", row.signal) ? "" : "ended: " + run.status;
    });
  }
}

std::string Line(const std::string& text) { return "[][INFO][MAT_VISU] : " + text + "\n"; }

std::string SignalLine(const std::string& name, int number) {
  return "[][ERROR][MAT_VISU] : signal " + name + " (" + std::to_string(number) + ")\n";
}

// The trace without the crash reports that follow the signal lines (the
// crash tests check those): the thread, or the fault address and the thread,
// then one line per frame and one per module.
std::string WithoutReports(const std::string& trace) {
  static const std::regex report(
      R"(\[\]\[ERROR\]\[MAT_VISU\] : ((fault address 0x[0-9a-fA-F]+, )?thread \d+|#\d\d .*|module .*)\n)");
  return std::regex_replace(trace, report, "");
}

// A scenario whose every run must end the same way, byte for byte, the crash
// reports left out.
struct Exact {
  const char* scenario;
  std::string said;
  std::string status;
  std::string trace;
};

void ExpectExactRuns(const Exact& row) {
  ExpectEveryRun(row.scenario, 100, [&row](const RunResult& run) -> std::string {
    if (run.status != row.status) return "ended: " + run.status;
    if (run.said != row.said) return "said " + run.said;
    if (WithoutReports(run.trace) != row.trace) return "left the trace\n" + run.trace;
    return "";
  });
}

TEST(HostProcess, ASignalTheApplicationSurvivesLeavesTheLibraryArmedForTheNext) {
  // The application's SIGINT or SIGTERM handler, installed before the
  // library was loaded, returns: every signal gets its line after the lines
  // ended before it, and the fatal one at the end writes the lines ended
  // since and the line started after the second signal, whole.
  const auto trace = [](const std::string& name, int number) {
    return Line("line 1") + Line("line 2") + SignalLine(name, number) + Line("line 3") +
           SignalLine(name, number) + Line("line 4") + Line("started after the second signal") +
           SignalLine("SIGSEGV", SIGSEGV);
  };
  const std::string twiceSigint = "application handler: SIGINT\napplication handler: SIGINT\n";
  const Exact rows[] = {
      {"survive-SIGINT", twiceSigint, Status("signal", SIGSEGV), trace("SIGINT", SIGINT)},
      {"survive-SIGTERM", "application handler: SIGTERM\napplication handler: SIGTERM\n",
       Status("signal", SIGSEGV), trace("SIGTERM", SIGTERM)},
      // Sent to a process of two threads: either may take it.
      {"survive-SIGINT-threads", twiceSigint, Status("signal", SIGSEGV), trace("SIGINT", SIGINT)},
  };
  for (const Exact& row : rows) ExpectExactRuns(row);
}

TEST(HostProcess, AnApplicationHandlerInstalledAfterTheLibraryWritesTheTraceItself) {
  // Its SIGSEGV handler replaces the library's and calls
  // WriteTraceFileFromHandler(), then leaves by _exit(3) or dies of the
  // signal: the ended lines and the open line, ended, and no signal line.
  const std::string trace = Line("line 1") + Line("line 2") + Line("left open");
  const Exact rows[] = {
      {"after-exit", "application handler\n", Status("exit", 3), trace},
      {"after-raise", "application handler\n", Status("signal", SIGSEGV), trace},
      // With a second thread the lines are collected and the lock is taken.
      {"after-exit-threads", "application handler\n", Status("exit", 3), trace},
      {"after-raise-threads", "application handler\n", Status("signal", SIGSEGV), trace},
  };
  for (const Exact& row : rows) ExpectExactRuns(row);
}

TEST(HostProcess, EachSignalReachesTheHandlerItHadBeforeTheLibrary) {
  // The application has a handler of its own for SIGSEGV, SIGBUS, SIGFPE,
  // SIGABRT and SIGTERM from before the library; each says which signal it
  // was installed for and which it got. At the signal, and when the library
  // disarms (tracing switched off, or unloaded), each signal gets its own
  // back; a handler installed over the library's (SIGSEGV) stays.
  struct Fatal {
    const char* scenario;
    const char* name;
    int number;
  };
  const Fatal fatal[] = {{"own-SIGSEGV", "SIGSEGV", SIGSEGV},
                         {"own-SIGBUS", "SIGBUS", SIGBUS},
                         {"own-SIGFPE", "SIGFPE", SIGFPE},
                         {"own-SIGABRT", "SIGABRT", SIGABRT},
                         {"own-SIGTERM", "SIGTERM", SIGTERM}};
  std::vector<Exact> rows;
  for (const Fatal& f : fatal) {
    rows.push_back({f.scenario, std::string("handler of ") + f.name + " got " + f.name + "\n",
                    Status("signal", f.number),
                    Line("line 1") + Line("left open") + SignalLine(f.name, f.number)});
  }
  const std::string disarmed =
      "after the disarm: SIGSEGV=after SIGBUS=own SIGFPE=own SIGILL=default SIGABRT=own "
      "SIGTERM=own SIGINT=default\nhandler of SIGFPE got SIGFPE\n";
  rows.push_back({"disarm-off", disarmed, Status("signal", SIGFPE), Line("line 1")});
  rows.push_back({"disarm-unload", disarmed, Status("signal", SIGFPE), Line("line 1")});
  for (const Exact& row : rows) ExpectExactRuns(row);
}

TEST(HostProcess, AReadInterruptedBySigintIsRestartedAsTheApplicationAsked) {
  // The application's SIGINT handler, from before the library, with
  // SA_RESTART or without; a thread blocked in read() takes SIGINT and the
  // byte comes after the handler ran. The library's handler in between
  // must not change what read() does.
  const std::string trace = Line("line 1") + SignalLine("SIGINT", SIGINT) + Line("line 2");
  const Exact rows[] = {
      {"restart", "application handler: SIGINT\nread: 1 byte\n", Status("exit", 0), trace},
      {"no-restart", "application handler: SIGINT\nread: EINTR\n", Status("exit", 0), trace},
  };
  for (const Exact& row : rows) ExpectExactRuns(row);
}

}  // namespace
#endif
