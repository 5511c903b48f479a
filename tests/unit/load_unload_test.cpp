// Loading and unloading the library many times in one process: every load
// reads the environment anew, every unload ends the open line before the file
// closes, and nothing is left behind (the sanitizer build checks for leaks
// when the driver exits).
#include <gtest/gtest.h>

#include "ChildProcess.h"

#if !defined(_WIN32)
namespace {

TEST(LoadUnload, TwoHundredRoundsEachEndTheOpenLine) {
  kelmat_test::TempDir dir;
  const auto r = kelmat_test::RunChild(DLOPEN_DRIVER_PATH, {KELMATLOGGER_PATH, "200", dir.Path()},
                                       {{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "loaded=200 unloaded=200 ended=200\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
#endif
