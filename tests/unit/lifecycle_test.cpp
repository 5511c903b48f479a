// The library as a process sees it: the environment read at load, the four
// ready-made traces, the output chosen at load, and the order at exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "ChildProcess.h"

namespace {

using kelmat_test::EnvChanges;
using kelmat_test::RunChild;
using kelmat_test::TempDir;

// What the write-all scenario leaves when every trace is let through and the time stamp is off:
// the stamp's brackets stay, empty, at the head of each line. The ERROR line has no source field.
// Many rows below reuse this text, and the stamped and millisecond variants are derived from it.
const std::string kAllFour =
    "[][VERBOSE][MAT_VISU][Out.cpp:1] : out line\n"
    "[][INFO][MAT_VISU][Info.cpp:2] : info line\n"
    "[][WARNING][MAT_VISU][Warning.cpp:3] : warning line\n"
    "[][ERROR][MAT_VISU] : error line\n";

// The pattern "[][" occurs once per line, at its head, because the other brackets there are never
// empty. So "[][INFO][MAT_VISU]" becomes "[TIME][INFO][MAT_VISU]", the form MaskTimes gives a real
// stamp. It must stay below kAllFour, since globals of one source file are initialized in order.
const std::string kAllFourStamped =
    std::regex_replace(kAllFour, std::regex(R"(\[\]\[)"), "[TIME][");

// "@dir" in a row stands for a fresh directory, and "@dir/trace.txt" is the
// trace file whose content the row expects.
std::string InDir(std::string text, const std::string& dir) {
  for (size_t at = text.find("@dir"); at != std::string::npos; at = text.find("@dir", at)) {
    text.replace(at, 4, dir);
    // Resumes the search behind the inserted path, so the loop ends even if the directory's own
    // name contains "@dir".
    at += dir.size();
  }
  return text;
}

// Each run of the driver must exit normally, write nothing to standard error
// and leave exactly the standard output (time stamps masked) and trace file
// its row gives.
TEST(Lifecycle, EachRunLeavesItsOutputAndTraceFile) {
  // An aggregate, so a row may leave out the trailing stale. For file, {} means no file at all,
  // while "" would mean a file that exists and is empty.
  struct Case {
    const char* what;
    const char* scenario;
    EnvChanges env;
    std::string out;
    std::optional<std::string> file;  // std::nullopt: the file is never created
    const char* stale = nullptr;      // the file's content before the run
  };
  const EnvChanges noTime{{"MAT_NO_TIME_TRACE", "1"}};
  // Takes the row's map by value and adds the time switch to that copy. insert() keeps an existing
  // key, so a value a row gave for the switch itself would win.
  const auto with = [&noTime](EnvChanges env) {
    env.insert(noTime.begin(), noTime.end());
    return env;
  };
  // The "@dir" stays unexpanded here because the directory does not exist yet: each row gets its
  // own inside the loop below.
  const EnvChanges toFile = with({{"KelMatTrace", "1"}, {"KelMatTraceOut", "@dir/trace.txt"}});
  const Case cases[] = {
      {"tracing unset", "write-all", with({}), "", {}},
      {"tracing empty", "write-all", with({{"KelMatTrace", ""}}), "", {}},
      {"every name", "write-all", with({{"KelMatTrace", "1"}}), kAllFour, {}},
      {"level WARNING",
       "write-all",
       with({{"KelMatTrace", "1"}, {"KelMatTraceLvl", "WARNING"}}),
       "[][WARNING][MAT_VISU][Warning.cpp:3] : warning line\n"
       "[][ERROR][MAT_VISU] : error line\n",
       {}},
      {"level in lower case lets all through",
       "write-all",
       with({{"KelMatTrace", "1"}, {"KelMatTraceLvl", "warning"}}),
       kAllFour,
       {}},
      {"another name only", "write-all", with({{"KelMatTrace", "MAT_CACHE"}}), "", {}},
      {"the traces' name",
       "write-all",
       with({{"KelMatTrace", "MAT_CACHE MAT_VISU"}}),
       kAllFour,
       {}},
      {"level without tracing", "write-all", with({{"KelMatTraceLvl", "ERROR"}}), "", {}},
      {"activity follows each trace's level",
       "active",
       {{"KelMatTrace", "MAT_VISU"}, {"KelMatTraceLvl", "WARNING"}},
       "out=0 info=0 warning=1 error=1\n",
       {}},
      {"an empty time switch is present too",
       "write-all",
       {{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", ""}},
       kAllFour,
       {}},
      {"time switch removed after load: still no stamp",
       "time-switch-changed",
       with({{"KelMatTrace", "1"}}),
       kAllFour,
       {}},
      {"time switch set after load: still stamped",
       "time-switch-changed",
       {{"KelMatTrace", "1"}},
       kAllFourStamped,
       {}},
      {"the file is emptied at load and gets the lines", "write-all", toFile, "", kAllFour,
       "stale content of an earlier run\n"},
      {"tracing off creates no file", "write-all", {{"KelMatTraceOut", "@dir/trace.txt"}}, "", {}},
      {"the output is a directory",
       "write-all",
       {{"KelMatTrace", "1"}, {"KelMatTraceOut", "@dir"}},
       "Error initializing KelMatTrace, invalid output file : @dir\n",
       {}},
      {"the output's parent is missing",
       "write-all",
       {{"KelMatTrace", "1"}, {"KelMatTraceOut", "@dir/missing/parent/trace.txt"}},
       "Error initializing KelMatTrace, invalid output file : @dir/missing/parent/trace.txt\n",
       {}},
      {"an open line is ended before the file closes", "open-line", toFile, "",
       "[][INFO][MAT_VISU][Open.cpp:9] : never ended by the caller\n"},
      {"an open line is ended on standard output",
       "open-line",
       with({{"KelMatTrace", "1"}}),
       "[][INFO][MAT_VISU][Open.cpp:9] : never ended by the caller\n",
       {}},
      {"a level change continues the file opened at load", "level-change", toFile, "",
       kAllFour + "[][ERROR][MAT_VISU] : error line\n"},
      {"milliseconds after the seconds",
       "write-all",
       {{"KelMatTrace", "1"}, {"KelMatTraceHeader", "ms"}},
       std::regex_replace(kAllFour, std::regex(R"(\[\]\[)"), "[TIME.mmm]["),
       {}},
      {"no time stamp, no milliseconds",
       "write-all",
       with({{"KelMatTrace", "1"}, {"KelMatTraceHeader", "ms"}}),
       kAllFour,
       {}},
      {"header words in another case, or unknown, change nothing",
       "write-all",
       with({{"KelMatTrace", "1"}, {"KelMatTraceHeader", "MS Thread pid"}}),
       kAllFour,
       {}},
      {"KelMatTraceAppend: the file opened at load keeps its content", "write-all",
       with({{"KelMatTrace", "1"},
             {"KelMatTraceOut", "@dir/trace.txt"},
             {"KelMatTraceAppend", "1"}}),
       "", "content of an earlier run\n" + kAllFour, "content of an earlier run\n"},
      {"KelMatTraceAppend empty: emptied", "write-all",
       with(
           {{"KelMatTrace", "1"}, {"KelMatTraceOut", "@dir/trace.txt"}, {"KelMatTraceAppend", ""}}),
       "", kAllFour, "content of an earlier run\n"},
      {"KelMatTraceAppend creates a missing file", "write-all",
       with({{"KelMatTrace", "1"},
             {"KelMatTraceOut", "@dir/trace.txt"},
             {"KelMatTraceAppend", "1"}}),
       "", kAllFour},
      {"the marker", "marker", {}, "marker=1\n", {}},
  };
  for (const Case& c : cases) {
    // Made anew for each row and kept until the end of its pass, so a trace file found after the
    // run comes from this row's stale content or its child, not from an earlier row.
    TempDir dir;
    const std::string file = dir.File("trace.txt");
    // The old content is written in binary mode, so line feeds stay as they are, and the file is
    // closed before the child starts, so the child finds it complete.
    if (c.stale != nullptr) {
      std::FILE* f = std::fopen(file.c_str(), "wb");
      // A fatal check: it leaves the test at once, so fputs never gets a null pointer, but the
      // remaining rows do not run either.
      ASSERT_NE(f, nullptr);
      std::fputs(c.stale, f);
      std::fclose(f);
    }
    EnvChanges env;
    for (const auto& [name, value] : c.env) {
      // Expands "@dir" in values only, never in names; an entry without a value is passed on as
      // std::nullopt rather than as an empty string, which is a different case for the library.
      env[name] = value ? std::optional<std::string>(InDir(*value, dir.Path())) : std::nullopt;
    }
    const auto r = RunChild(TRACE_DRIVER_PATH, {c.scenario}, env);
    EXPECT_EQ(r.exitCode, 0) << c.what;
    // The expected text is expanded too, because the invalid output file message quotes the path:
    // "@dir/missing/parent/trace.txt" must match the real directory.
    EXPECT_EQ(kelmat_test::MaskTimes(r.out), InDir(c.out, dir.Path())) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    const std::optional<std::string> written = kelmat_test::ReadFile(file);
    // Compares optionals, not strings, so a missing file and an empty one are told apart. Masking
    // is applied only when there is content.
    EXPECT_EQ(written ? std::optional<std::string>(kelmat_test::MaskTimes(*written)) : std::nullopt,
              c.file)
        << c.what;
  }
}

// "thread" in KelMatTraceHeader at load: every header shows the kernel's id
// of the thread that wrote it, after the name.
TEST(Lifecycle, TheThreadFieldShowsEachWritingThread) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  const auto r = RunChild(TRACE_DRIVER_PATH, {"two-threads"},
                          {{"KelMatTrace", "1"},
                           {"KelMatTraceOut", file},
                           {"KelMatTraceHeader", "thread"},
                           {"MAT_NO_TIME_TRACE", "1"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  unsigned long mainId = 0;
  unsigned long secondId = 0;
  // sscanf returns the number of values it converted, so 2 means both ids were read. The check is
  // fatal because the expected file content below is built from them.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "main=%lu second=%lu", &mainId, &secondId), 2) << r.out;
  // Equal ids would let the comparison below pass even if each header showed one id for the whole
  // process.
  EXPECT_NE(mainId, secondId);
  // The main thread's line must come first, as the whole file is compared. A file that was not
  // created reads as "" and fails the comparison.
  EXPECT_EQ(kelmat_test::ReadFile(file).value_or(""),
            "[][INFO][MAT_VISU][" + std::to_string(mainId) + "][Main.cpp:1] : main thread\n" +
                "[][WARNING][MAT_CACHE][" + std::to_string(secondId) +
                "][Second.cpp:2] : second thread\n");
}

TEST(Lifecycle, WithoutTheTimeSwitchEveryHeaderIsStamped) {
  const auto on = RunChild(TRACE_DRIVER_PATH, {"write-all"}, {{"KelMatTrace", "1"}});
  // Checks the stamp's shape on the raw text, before masking: digits as in "[01/02/03@04:05:06]",
  // without checking their ranges. The ".*" takes in the source field, which the ERROR line lacks.
  const std::regex line(
      R"(\[\d\d/\d\d/\d\d@\d\d:\d\d:\d\d\]\[(VERBOSE|INFO|WARNING|ERROR)\]\[MAT_VISU\].* : \w+ line)");
  std::istringstream lines(on.out);
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  // Without this count, a run that printed nothing would pass, since the loop would never check a
  // line.
  EXPECT_EQ(count, 4);
  // Settles what the pattern leaves open, namely the order of the levels and the exact text: four
  // INFO lines would match the pattern but fail here.
  EXPECT_EQ(kelmat_test::MaskTimes(on.out), kAllFourStamped);
}

#if !defined(_WIN32)
TEST(Lifecycle, TimeStampFollowsTheZoneSetAndUnsetWhileRunning) {
  // Started without TZ: the zone the system gives by default, then another
  // one set by the program, then none again.
  const auto r = RunChild(TRACE_DRIVER_PATH, {"zone-set-then-unset"},
                          {{"KelMatTrace", "1"}, {"TZ", std::nullopt}});
  EXPECT_EQ(r.exitCode, 0);
  // The driver does the comparing itself and prints a verdict for each step, so no zone or clock
  // time appears in this test.
  EXPECT_EQ(r.out, "TZ set: same\nTZ unset: same\n");
  EXPECT_EQ(r.err, "");
}
#endif

}  // namespace
