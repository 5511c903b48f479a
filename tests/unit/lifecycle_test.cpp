// The library as a process sees it: the environment read at load, the four
// ready-made traces, the output chosen at load, and the order at exit.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "ChildProcess.h"

namespace {

using kelmat_test::EnvChanges;
using kelmat_test::RunChild;
using kelmat_test::TempDir;

const std::string kAllFour =
    "[][VERBOSE][MAT_VISU][Out.cpp:1] : out line\n"
    "[][INFO][MAT_VISU][Info.cpp:2] : info line\n"
    "[][WARNING][MAT_VISU][Warning.cpp:3] : warning line\n"
    "[][ERROR][MAT_VISU] : error line\n";

TEST(Lifecycle, EnvironmentAtLoadBindsTheFourTraces) {
  struct Case {
    const char* what;
    EnvChanges env;
    std::string out;
  };
  const Case cases[] = {
      {"tracing unset", {}, ""},
      {"tracing empty", {{"KelMatTrace", ""}}, ""},
      {"every name", {{"KelMatTrace", "1"}}, kAllFour},
      {"level WARNING",
       {{"KelMatTrace", "1"}, {"KelMatTraceLvl", "WARNING"}},
       "[][WARNING][MAT_VISU][Warning.cpp:3] : warning line\n"
       "[][ERROR][MAT_VISU] : error line\n"},
      {"level in lower case lets all through",
       {{"KelMatTrace", "1"}, {"KelMatTraceLvl", "warning"}},
       kAllFour},
      {"another name only", {{"KelMatTrace", "MAT_CACHE"}}, ""},
      {"the traces' name", {{"KelMatTrace", "MAT_CACHE MAT_VISU"}}, kAllFour},
      {"level without tracing", {{"KelMatTraceLvl", "ERROR"}}, ""},
  };
  for (const Case& c : cases) {
    EnvChanges env = c.env;
    env["MAT_NO_TIME_TRACE"] = "1";
    const auto r = RunChild(TRACE_DRIVER_PATH, {"write-all"}, env);
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

TEST(Lifecycle, ActivityFollowsEachTracesLevel) {
  const auto r = RunChild(TRACE_DRIVER_PATH, {"active"},
                          {{"KelMatTrace", "MAT_VISU"}, {"KelMatTraceLvl", "WARNING"}});
  EXPECT_EQ(r.out, "out=0 info=0 warning=1 error=1\n");
}

TEST(Lifecycle, TimeStampPresenceIsReadOnceAtLoad) {
  // Only presence counts: an empty value switches the time stamp off too.
  const auto off =
      RunChild(TRACE_DRIVER_PATH, {"write-all"}, {{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", ""}});
  EXPECT_EQ(off.out, kAllFour);

  const auto on = RunChild(TRACE_DRIVER_PATH, {"write-all"}, {{"KelMatTrace", "1"}});
  const std::regex line(
      R"(\[\d\d/\d\d/\d\d@\d\d:\d\d:\d\d\]\[(VERBOSE|INFO|WARNING|ERROR)\]\[MAT_VISU\].* : \w+ line)");
  std::istringstream lines(on.out);
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  EXPECT_EQ(count, 4);
  EXPECT_EQ(kelmat_test::MaskTimes(on.out),
            std::regex_replace(kAllFour, std::regex(R"(\[\]\[)"), "[TIME]["));
}

TEST(Lifecycle, TimeStampSwitchChangedAfterLoadChangesNothing) {
  // Removed after load: the headers still have no time stamp.
  const auto removed = RunChild(TRACE_DRIVER_PATH, {"time-switch-changed"},
                                {{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}});
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.out, kAllFour);
  // Set after load: the headers keep their time stamp.
  const auto set = RunChild(TRACE_DRIVER_PATH, {"time-switch-changed"}, {{"KelMatTrace", "1"}});
  EXPECT_EQ(set.exitCode, 0);
  EXPECT_EQ(kelmat_test::MaskTimes(set.out),
            std::regex_replace(kAllFour, std::regex(R"(\[\]\[)"), "[TIME]["));
}

#if !defined(_WIN32)
TEST(Lifecycle, TimeStampFollowsTheZoneSetAndUnsetWhileRunning) {
  // Started without TZ: the zone the system gives by default, then another
  // one set by the program, then none again.
  const auto r = RunChild(TRACE_DRIVER_PATH, {"zone-set-then-unset"},
                          {{"KelMatTrace", "1"}, {"TZ", std::nullopt}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "TZ set: same\nTZ unset: same\n");
  EXPECT_EQ(r.err, "");
}
#endif

TEST(Lifecycle, TraceFileIsTruncatedAtLoadAndGetsTheLines) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("stale content of an earlier run\n", f);
    std::fclose(f);
  }
  const auto r =
      RunChild(TRACE_DRIVER_PATH, {"write-all"},
               {{"KelMatTrace", "1"}, {"KelMatTraceOut", file}, {"MAT_NO_TIME_TRACE", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kelmat_test::ReadFile(file), kAllFour);
}

TEST(Lifecycle, TracingOffCreatesNoFile) {
  TempDir dir;
  const std::string file = dir.File("never.txt");
  const auto r = RunChild(TRACE_DRIVER_PATH, {"write-all"}, {{"KelMatTraceOut", file}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(kelmat_test::ReadFile(file).has_value());
}

TEST(Lifecycle, UnopenableFileGivesOneErrorLineAtLoad) {
  TempDir dir;
  for (const std::string& path : {dir.Path(), dir.File("missing/parent/trace.txt")}) {
    const auto r = RunChild(TRACE_DRIVER_PATH, {"write-all"},
                            {{"KelMatTrace", "1"}, {"KelMatTraceOut", path}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Error initializing KelMatTrace, invalid output file : " + path + "\n");
  }
}

TEST(Lifecycle, OpenLineIsEndedBeforeTheFileCloses) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  const EnvChanges toFile{
      {"KelMatTrace", "1"}, {"KelMatTraceOut", file}, {"MAT_NO_TIME_TRACE", "1"}};
  const auto r = RunChild(TRACE_DRIVER_PATH, {"open-line"}, toFile);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(kelmat_test::ReadFile(file),
            "[][INFO][MAT_VISU][Open.cpp:9] : never ended by the caller\n");

  const auto toStdout = RunChild(TRACE_DRIVER_PATH, {"open-line"},
                                 {{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}});
  EXPECT_EQ(toStdout.out, "[][INFO][MAT_VISU][Open.cpp:9] : never ended by the caller\n");
}

TEST(Lifecycle, LevelChangeContinuesTheFileOpenedAtLoad) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r =
      RunChild(TRACE_DRIVER_PATH, {"level-change"},
               {{"KelMatTrace", "1"}, {"KelMatTraceOut", file}, {"MAT_NO_TIME_TRACE", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(kelmat_test::ReadFile(file), kAllFour + "[][ERROR][MAT_VISU] : error line\n");
}

TEST(Lifecycle, MarkerReturnsOne) {
  const auto r = RunChild(TRACE_DRIVER_PATH, {"marker"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "marker=1\n");
}

}  // namespace
