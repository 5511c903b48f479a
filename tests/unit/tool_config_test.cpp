// kelmattrace decides from the environment, before it loads the library,
// whether a line would be written, and shows the reasons: its reading must be
// the library's for every value, name and level.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KelMatTrace.h"
#include "KelMatTraceGate.h"
#include "KelMatTraceToolConfig.h"
#include "TraceEnvironment.h"

namespace {

using namespace KelMatTraceConst;
using kelmat_test::ScopedTracing;

// Quotes make an empty value or a trailing space visible in a failure message, and keep "" apart
// from a variable that is not set at all.
std::string Shown(const char* value) {
  return value != nullptr ? "\"" + std::string(value) + "\"" : "(unset)";
}

// Every pair of values below, the library reloaded from them (as a control
// call does) against the program's own reading of the same environment.
TEST(ToolConfig, DecidesAsTheLibraryDoes) {
  // No expected result is listed: the library itself gives the answer, so a value can be added
  // here alone. The odd ones probe how words are split and matched: doubled, leading and trailing
  // spaces, a tab, a carriage return, another case, a repeated name.
  const char* const names[] = {nullptr,
                               "",
                               " ",
                               "1",
                               "off",
                               "MAT_VISU",
                               "MAT_CACHE MAT_VISU",
                               "MAT_CACHE  MAT_VISU",
                               "MAT_VISU MAT_VISU bogus",
                               "UNKNOWN",
                               "UNKNOWN MAT_LUMT",
                               "MAT_VISU ",
                               " MAT_APPLY",
                               "mat_visu",
                               "MAT_VISU\tMAT_CACHE",
                               "MAT_BROWSER\r",
                               "Material KelMatNewModel MAT_COMMAND MAT_QRVN"};
  const char* const levels[] = {nullptr, "",        "VERBOSE", "INFO",  "WARNING",
                                "ERROR", "warning", "Error",   "INFO ", "2"};
  ScopedTracing tracing;
  for (const char* n : names) {
    for (const char* l : levels) {
      // This must come before FromEnvironment(): it puts the pair into the environment and reloads
      // the library, so both sides read the same values.
      tracing.Set(n, l);
      const KelMatTraceToolConfig config = KelMatTraceToolConfig::FromEnvironment();
      // The loops rely on the enumerators running without gaps from MAT_CACHE to UNKNOWN and from
      // VERBOSE to ERROR. A name or level added outside those ends would not be compared.
      for (int name = MAT_CACHE; name <= UNKNOWN; ++name) {
        for (int level = VERBOSE; level <= ERROR; ++level) {
          EXPECT_EQ(config.IsWanted(static_cast<Name>(name), static_cast<Level>(level)),
                    KelMatTraceGate::IsWanted(static_cast<Name>(name), static_cast<Level>(level)))
              << "KelMatTrace " << Shown(n) << ", KelMatTraceLvl " << Shown(l) << ": "
              << Name_ToStr(static_cast<Name>(name)) << " "
              << Level_ToStr(static_cast<Level>(level));
        }
      }
    }
  }
}

// What --show-config reports beside the decision: the words, which of them
// are names, and whether the level was one.
TEST(ToolConfig, KeepsTheWordsAndWhatEachIs) {
  struct Case {
    const char* names;
    const char* level;
    std::vector<std::string> words;
    std::vector<Name> active;
    Level threshold;
    bool levelKnown;
  };
  // Words are kept as written, repeats included, while a name is active once: "MAT_VISU MAT_VISU
  // bogus" gives three words and one active name. The word UNKNOWN activates nothing. A level that
  // is unset or in the wrong case leaves the threshold at VERBOSE with levelKnown false.
  const Case cases[] = {
      {"MAT_VISU MAT_VISU bogus",
       "INFO",
       {"MAT_VISU", "MAT_VISU", "bogus"},
       {MAT_VISU},
       INFO,
       true},
      {"MAT_CACHE  MAT_VISU ",
       nullptr,
       {"MAT_CACHE", "MAT_VISU"},
       {MAT_CACHE, MAT_VISU},
       VERBOSE,
       false},
      {" ", "warning", {}, {}, VERBOSE, false},
      {"UNKNOWN 1", "VERBOSE", {"UNKNOWN", "1"}, {}, VERBOSE, true},
      {"KelMatNewModel Material",
       "ERROR",
       {"KelMatNewModel", "Material"},
       {KelMatNewModel, Material},
       ERROR,
       true},
  };
  for (const Case& c : cases) {
    // From() is given the values directly, so these cases need neither the environment nor a
    // reload of the library.
    const KelMatTraceToolConfig config =
        KelMatTraceToolConfig::From(c.names, c.level, nullptr, nullptr, false);
    // Tracing counts as enabled in every row, even for " ", which holds no word at all.
    EXPECT_TRUE(config.enabled) << c.names;
    std::vector<std::string> words;
    for (const KelMatTraceToolConfig::Word& word : config.words) {
      words.push_back(word.text);
      // The expected name comes from the library's own conversion, so a word such as "bogus" must
      // map to whatever Name_ToEnum gives for it.
      EXPECT_EQ(word.name, Name_ToEnum(word.text.c_str())) << c.names;
    }
    EXPECT_EQ(words, c.words) << c.names;
    EXPECT_EQ(config.activeNames, c.active) << c.names;
    EXPECT_EQ(config.threshold, c.threshold) << c.names;
    EXPECT_EQ(config.levelKnown, c.levelKnown) << c.names;
  }
}

TEST(ToolConfig, OutputTimeStampAndFlush) {
  using Flush = KelMatTraceToolConfig::Flush;
  struct Case {
    const char* names;
    const char* output;
    const char* flush;
    bool toFile;
    Flush mode;
    Level from;  // for Flush::FromLevel
  };
  // A file is used when both the names and the output are non-empty. For the flush value, null and
  // "" mean buffered, INFO and WARNING give a starting level, and other text, "0" and "yes"
  // included, means each line. "Error" falls in that last group because levels are matched by
  // exact case.
  const Case cases[] = {
      {"1", "trace.log", nullptr, true, Flush::Buffered, ERROR},
      {"1", "", "", false, Flush::Buffered, ERROR},
      {"1", nullptr, "1", false, Flush::EachLine, ERROR},
      {"1", "trace.log", "0", true, Flush::EachLine, ERROR},         // set: on
      {nullptr, "trace.log", "yes", false, Flush::EachLine, ERROR},  // tracing off: no file
      {"", "trace.log", nullptr, false, Flush::Buffered, ERROR},
      {"1", "trace.log", "WARNING", true, Flush::FromLevel, WARNING},
      {"1", "trace.log", "INFO", true, Flush::FromLevel, INFO},
      {"1", "trace.log", "VERBOSE", true, Flush::EachLine, ERROR},  // every level
      {"1", "trace.log", "Error", true, Flush::EachLine, ERROR},
  };
  for (const Case& c : cases) {
    const KelMatTraceToolConfig config =
        KelMatTraceToolConfig::From(c.names, nullptr, c.output, c.flush, true);
    EXPECT_EQ(config.ToFile(), c.toFile) << Shown(c.names) << " " << Shown(c.output);
    EXPECT_EQ(config.flush, c.mode) << Shown(c.flush);
    // flushLevel has a meaning in this mode alone; the ERROR in the other rows is not compared.
    if (c.mode == Flush::FromLevel) {
      EXPECT_EQ(config.flushLevel, c.from) << Shown(c.flush);
    }
    EXPECT_EQ(config.FlushEachLine(), c.mode == Flush::EachLine) << Shown(c.flush);
    EXPECT_TRUE(config.noTime);
  }
}

// KelMatTraceFlush, KelMatTraceHeader and KelMatTraceAppend, the library
// reloaded from each value against the program's reading of it: which levels
// are written out at once, which fields the header has, whether a trace file
// is continued.
TEST(ToolConfig, ReadsTheOtherVariablesAsTheLibraryDoes) {
  // Each value goes to all three variables at once, so a word meant for one, such as "thread" for
  // the header, is also tried as a stray value for the other two.
  const char* const values[] = {nullptr,        "",        " ",        "1",       "0",
                                "off",          "VERBOSE", "INFO",     "WARNING", "ERROR",
                                "error",        "ERROR ",  "thread",   "ms",      "ms thread",
                                " thread  ms ", "Thread",  "thread,ms"};
  ScopedTracing tracing;
  kelmat_test::TempDir dir;
  const std::string file = dir.File("trace.log");
  for (const char* value : values) {
    // The three variables are set before tracing.Set() below, because the library takes them in
    // when it reloads. Set later, the program would read the new value while the library still
    // followed the previous one.
    const kelmat_test::ScopedEnvVar flush("KelMatTraceFlush", value);
    const kelmat_test::ScopedEnvVar header("KelMatTraceHeader", value);
    const kelmat_test::ScopedEnvVar append("KelMatTraceAppend", value);
    {
      // Truncating removes the lines of the previous value, whose level tags would otherwise be
      // found again below. The inner block closes the stream, so the text is on disk before the
      // library opens the file.
      std::ofstream earlier(file, std::ios::binary | std::ios::trunc);
      earlier << "earlier\n";
    }
    tracing.Set("1", nullptr, file.c_str());
    const KelMatTraceToolConfig config = KelMatTraceToolConfig::FromEnvironment();
    for (int level = VERBOSE; level <= ERROR; ++level) {
      // For "WARNING", VERBOSE and INFO lines are expected to stay in the buffer, and WARNING and
      // ERROR lines to be in the file as soon as they end.
      const bool atOnce =
          config.flush == KelMatTraceToolConfig::Flush::EachLine ||
          (config.flush == KelMatTraceToolConfig::Flush::FromLevel && level >= config.flushLevel);
      // The trace's own level stays VERBOSE, so every line passes the threshold; the level given
      // to Log() is the one that decides whether the line is written out at once.
      KelMatTrace(MAT_VISU, VERBOSE).Log(static_cast<Level>(level), "A.cpp", 1)
          << "line" << std::endl;
      const std::string text = kelmat_test::ReadFile(file).value_or("");
      EXPECT_EQ(text.find("[" + std::string(Level_ToStr(static_cast<Level>(level))) + "]") !=
                    std::string::npos,
                atOnce)
          << "KelMatTraceFlush " << Shown(value) << ", " << Level_ToStr(static_cast<Level>(level));
      // rfind with position 0 can match at the start alone, so this asks whether the file still
      // begins with the earlier text.
      EXPECT_EQ(text.rfind("earlier\n", 0) == 0, config.Appends())
          << "KelMatTraceAppend " << Shown(value);
    }
    kelmat_test::CoutCapture out;
    // With no output given, the trace leaves the file and goes to std::cout, where the capture
    // sees it.
    tracing.Set("1");
    KelMatTrace(MAT_VISU, INFO) << "x" << std::endl;
    const std::string line = out.TakeMasked();
    EXPECT_EQ(line.find("[TIME.mmm]") == 0, config.millisecondsField) << Shown(value) << line;
    // The line is written without Log(), so it has no file part; a bracket straight after the name
    // can then only open the thread field.
    EXPECT_EQ(line.find("[MAT_VISU][") != std::string::npos, config.threadField)
        << Shown(value) << line;
  }
}

// The environment's near misses: a name the library does not read, in
// another case or at most two letters away from one it reads.
TEST(ToolConfig, NamesTheVariablesSetUnderNamesTheLibraryDoesNotRead) {
  struct Case {
    const char* name;
    const char* meant;  // null: no note
  };
  // Letters are counted without regard to case: "KELMATTRACEAPEND" lacks one letter and is noted.
  // "KelMatTraceLevel" is two letters from KelMatTraceLvl and is noted too, while
  // "KelMatTraceOutput" is three from KelMatTraceOut and is not. A name spelled exactly right
  // gives no note.
  const Case cases[] = {
      {"KelMatTraceLevel", "KelMatTraceLvl"},
      {"KELMATTRACEOUT", "KelMatTraceOut"},
      {"kelmatTrace", "KelMatTrace"},
      {"KelMatTraces", "KelMatTrace"},
      {"KelMatTraceFlsh", "KelMatTraceFlush"},
      {"MAT_NO_TIME", nullptr},
      {"mat_no_time_trace", "MAT_NO_TIME_TRACE"},
      {"KelMatTraceHeaders", "KelMatTraceHeader"},
      {"KELMATTRACEAPEND", "KelMatTraceAppend"},
      {"KelMatTraceOutput", nullptr},
      {"KelMatTrace", nullptr},
      {"KelMatTraceLvl", nullptr},
      {"PATH", nullptr},
      {"KelMatTraceOutFile", nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<KelMatTraceToolConfig::NearMiss> misses =
        KelMatTraceToolConfig::NearMisses({c.name});
    if (c.meant == nullptr) {
      // The message is evaluated only when the check fails, that is when misses has an element, so
      // front() is never called on an empty vector.
      EXPECT_TRUE(misses.empty()) << c.name << " taken for " << misses.front().meant;
      continue;
    }
    // ASSERT leaves the test here on a wrong count, before misses[0] is read.
    ASSERT_EQ(misses.size(), 1u) << c.name;
    EXPECT_EQ(misses[0].name, c.name);
    EXPECT_STREQ(misses[0].meant, c.meant) << c.name;
  }
}

// Case is ignored but the whole text must match: "off " with its space, "of" and "00" are not off
// words, and neither is the empty string.
TEST(ToolConfig, TellsTheWordsThatReadAsOff) {
  for (const char* off : {"0", "off", "OFF", "Off", "no", "false", "none"}) {
    EXPECT_TRUE(KelMatTraceToolConfig::OffWord(off)) << off;
  }
  for (const char* on : {"1", "", "of", "off ", "MAT_VISU", "00", "nope"}) {
    EXPECT_FALSE(KelMatTraceToolConfig::OffWord(on)) << on;
  }
}

// Whether the output can be opened, found without creating, emptying or
// writing anything.
TEST(ToolConfig, ProbesTheOutputWithoutChangingIt) {
  kelmat_test::TempDir dir;
  const std::string existing = dir.File("existing.log");
  {
    // Binary mode keeps the line feed a single byte on Windows too, which the size of 8 expected
    // below depends on.
    std::ofstream earlier(existing, std::ios::binary);
    earlier << "earlier\n";
  }
  struct Case {
    std::string path;
    bool openable;
    bool exists;
    long long size;
    const char* reason;  // its start
  };
  // A file that does not exist yet is openable if its directory does, and a directory exists
  // without being openable. Sizes other than the existing file's are 0.
  const Case cases[] = {
    {existing, true, true, 8, ""},
    {dir.File("new.log"), true, false, 0, ""},
    {dir.Path(), false, true, 0, "it is a directory"},
    {dir.File("missing/new.log"), false, false, 0, "its directory "},
    {existing + "/below", false, false, 0, ""},  // the directory is a file
#if !defined(_WIN32)
    {"/dev/null", true, true, 0, ""},
#endif
  };
  for (const Case& c : cases) {
    const KelMatTraceOutputProbe probe = KelMatTraceOutputProbe::Of(c.path);
    EXPECT_EQ(probe.openable, c.openable) << c.path << ": " << probe.reason;
    EXPECT_EQ(probe.exists, c.exists) << c.path;
    EXPECT_EQ(probe.size, c.size) << c.path;
    // An empty expected start matches any reason, so for the path below a file it is the next
    // check that demands some reason be given.
    EXPECT_EQ(probe.reason.rfind(c.reason, 0), 0u) << c.path << ": " << probe.reason;
    EXPECT_EQ(probe.openable, probe.reason.empty()) << c.path << ": " << probe.reason;
  }
  EXPECT_EQ(kelmat_test::ReadFile(existing), "earlier\n");
  // No value means there is no such file: probing new.log as openable did not create it.
  EXPECT_FALSE(kelmat_test::ReadFile(dir.File("new.log")).has_value());
}

}  // namespace
