// The time stamp on Windows: local time through localtime_s, written without
// strftime's %D and %T, which the C runtime (msvcrt) does not know; and a
// zone set while the process runs, which the runtime would not see.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "KelMatTrace.h"
#include "TraceEnvironment.h"
#include "WithinOneSecond.h"

namespace {

// One line through `trace` at `line`, written within one second of the clock
// (tried again when the second turns meanwhile): what it put on std::cout,
// and that second. False when the clock kept turning.
bool WriteInOneSecond(KelMatTrace& trace, int line, const char* text, std::string& written,
                      std::time_t& at) {
  const std::optional<std::time_t> second = kelmat_test::WithinOneSecond([&] {
    kelmat_test::CoutCapture out;
    trace.Log("A.cpp", line) << text << std::endl;
    written = out.Text();
  });
  if (!second) return false;
  at = *second;
  return true;
}

// The line a trace writes at `at`, with the C runtime's own local time.
std::string Expected(std::time_t at, int line, const char* text) {
  std::tm local{};
  if (localtime_s(&local, &at) != 0) return "(no local time)";
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%m/%d/%y@%H:%M:%S]", &local);
  return std::string(stamp) + "[INFO][MAT_VISU][A.cpp:" + std::to_string(line) + "] : " + text +
         "\n";
}

TEST(WindowsTime, StampIsTheLocalTimeWhenTheLineStarts) {
  // A fixed zone far from UTC, so a UTC stamp would not pass.
  kelmat_test::ScopedZone zone("IST-05:30");
  kelmat_test::ScopedTracing tracing("1");
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  std::string written;
  std::time_t at = 0;
  ASSERT_TRUE(WriteInOneSecond(trace, 1, "x", written, at)) << "the clock kept turning";
  std::tm local{};
  ASSERT_EQ(localtime_s(&local, &at), 0);
  std::tm utc{};
  ASSERT_EQ(gmtime_s(&utc, &at), 0);
  ASSERT_NE(local.tm_min, utc.tm_min) << "the zone was not applied";
  EXPECT_EQ(written, Expected(at, 1, "x"));
}

TEST(WindowsTime, StampFollowsAZoneSetWhileRunning) {
  // The C runtime reads TZ once; the library applies a later change itself.
  kelmat_test::ScopedZone zone("IST-05:30");
  kelmat_test::ScopedTracing tracing("1");
  KelMatTrace trace(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
  std::string written;
  std::time_t at = 0;
  ASSERT_TRUE(WriteInOneSecond(trace, 1, "x", written, at));
  ASSERT_EQ(_putenv_s("TZ", "ABC+07:00"), 0);  // no _tzset() here
  ASSERT_TRUE(WriteInOneSecond(trace, 2, "y", written, at)) << "the clock kept turning";
  _tzset();
  EXPECT_EQ(written, Expected(at, 2, "y"));
}

}  // namespace
#endif
