// The time stamp on Windows: local time through localtime_s, written without
// strftime's %D and %T, which the C runtime (msvcrt) does not know; and a
// zone set while the process runs, which the runtime would not see.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "KelMatTrace.h"
#include "TraceEnvironment.h"

namespace {

TEST(WindowsTime, StampIsTheLocalTimeWhenTheLineStarts) {
  // A fixed zone far from UTC, so a UTC stamp would not pass.
  kelmat_test::ScopedZone zone("IST-05:30");
  kelmat_test::ScopedTracing tracing("1");
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  for (int attempt = 0; attempt < 5; ++attempt) {
    kelmat_test::CoutCapture out;
    const std::time_t before = std::time(nullptr);
    trace.Log("A.cpp", 1) << "x" << std::endl;
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;  // the second turned during the line: try again
    std::tm local{};
    ASSERT_EQ(localtime_s(&local, &before), 0);
    std::tm utc{};
    ASSERT_EQ(gmtime_s(&utc, &before), 0);
    ASSERT_NE(local.tm_min, utc.tm_min) << "the zone was not applied";
    char expected[64];
    ASSERT_GT(std::strftime(expected, sizeof expected,
                            "[%m/%d/%y@%H:%M:%S][INFO][MAT_VISU][A.cpp:1] : x\n", &local),
              0u);
    ASSERT_EQ(out.Text(), expected);
    return;
  }
  FAIL() << "the clock kept turning";
}

TEST(WindowsTime, StampFollowsAZoneSetWhileRunning) {
  // The C runtime reads TZ once; the library applies a later change itself.
  kelmat_test::ScopedZone zone("IST-05:30");
  kelmat_test::ScopedTracing tracing("1");
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  {
    kelmat_test::CoutCapture first;
    trace.Log("A.cpp", 1) << "x" << std::endl;
  }
  ASSERT_EQ(_putenv_s("TZ", "ABC+07:00"), 0);  // no _tzset() here
  for (int attempt = 0; attempt < 5; ++attempt) {
    kelmat_test::CoutCapture out;
    const std::time_t before = std::time(nullptr);
    trace.Log("A.cpp", 2) << "y" << std::endl;
    if (std::time(nullptr) != before) continue;  // the second turned: try again
    _tzset();
    std::tm local{};
    ASSERT_EQ(localtime_s(&local, &before), 0);
    char expected[64];
    ASSERT_GT(std::strftime(expected, sizeof expected,
                            "[%m/%d/%y@%H:%M:%S][INFO][MAT_VISU][A.cpp:2] : y\n", &local),
              0u);
    ASSERT_EQ(out.Text(), expected);
    return;
  }
  FAIL() << "the clock kept turning";
}

}  // namespace
#endif
