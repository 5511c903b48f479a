// Loading and freeing the DLL at run time, as the host does with its modules:
// each load reads the environment and builds the four traces, each unload
// ends the open line before the trace file is closed.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"

namespace {

using kelmat_test::RunChild;
using kelmat_test::TempDir;

const kelmat_test::EnvChanges kTracing{{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}};

std::string OpenLine(int round) {
  return "[][INFO][MAT_VISU] : open line " + std::to_string(round) + "\n";
}

TEST(WindowsLoad, EachUnloadEndsTheOpenLineInThatLoadsFile) {
  TempDir dir;
  const auto r = RunChild(WINDOWS_LOAD_DRIVER_PATH, {KELMATLOGGER_PATH, "3", dir.Path()}, kTracing);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "round 0 unloaded\nround 1 unloaded\nround 2 unloaded\n");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(kelmat_test::ReadFile(dir.File("trace-" + std::to_string(round) + ".txt")),
              OpenLine(round))
        << "round " << round;
  }
}

TEST(WindowsLoad, EachUnloadEndsTheOpenLineOnStandardOutput) {
  const auto r = RunChild(WINDOWS_LOAD_DRIVER_PATH, {KELMATLOGGER_PATH, "3"}, kTracing);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, OpenLine(0) + "round 0 unloaded\n" + OpenLine(1) + "round 1 unloaded\n" +
                       OpenLine(2) + "round 2 unloaded\n");
}

TEST(WindowsLoad, ThreadsRunningWhenTheLibraryLoadsCount) {
  // Threads started before the load never tell the library of themselves: it
  // counts them as it loads. With any, a line is collected and goes out when
  // it ends, after the text the program wrote to standard output meanwhile.
  struct Case {
    const char* threads;
    std::string expected;
  };
  const Case cases[] = {
      {"0", "[][INFO][MAT_VISU] : loaded beside 0 threads (cout)\n"},
      {"1", "cout[][INFO][MAT_VISU] : loaded beside 1 threads ()\n"},
      {"4", "cout[][INFO][MAT_VISU] : loaded beside 4 threads ()\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.threads) + " threads");
    const auto r =
        RunChild(WINDOWS_LOAD_DRIVER_PATH, {KELMATLOGGER_PATH, "threads", c.threads}, kTracing);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.expected);
  }
}

}  // namespace
#endif
