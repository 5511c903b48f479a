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

}  // namespace
#endif
