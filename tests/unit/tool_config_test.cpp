// kelmattrace decides from the environment, before it loads the library,
// whether a line would be written, and shows the reasons: its reading must be
// the library's for every value, name and level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelMatTraceGate.h"
#include "KelMatTraceToolConfig.h"
#include "TraceEnvironment.h"

namespace {

using namespace KelMatTraceConst;
using kelmat_test::ScopedTracing;

// Keeps an unset variable apart from an empty one in failure messages: null gives (unset), ""
// gives a pair of quotes. The null test also matters because std::string must not be built from a
// null pointer.
std::string Shown(const char* value) {
  return value != nullptr ? "\"" + std::string(value) + "\"" : "(unset)";
}

// Every pair of values below, the library reloaded from them (as a control
// call does) against the program's own reading of the same environment.
TEST(ToolConfig, DecidesAsTheLibraryDoes) {
  // Null and "" turn tracing off. " " turns it on with no words, and an empty list of active names
  // means that every name is on. Only a space splits words, so the tab and the carriage return
  // stay inside theirs.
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
  // The level is matched as a whole, without trimming or splitting, so "INFO " goes to
  // Level_ToEnum() with its space.
  const char* const levels[] = {nullptr, "",        "VERBOSE", "INFO",  "WARNING",
                                "ERROR", "warning", "Error",   "INFO ", "2"};
  ScopedTracing tracing;
  for (const char* n : names) {
    for (const char* l : levels) {
      // Must come before both readings: FromEnvironment() calls getenv at this moment, and the
      // config it returns does not follow later changes.
      tracing.Set(n, l);
      const KelMatTraceToolConfig config = KelMatTraceToolConfig::FromEnvironment();
      // UNKNOWN is included on purpose. It never enters activeNames, so it is on only while that
      // list is empty: on for "UNKNOWN" alone, off for "UNKNOWN MAT_LUMT". The loop walks the enum
      // by value, so a name outside this range would go unchecked.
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
  // In "MAT_CACHE  MAT_VISU " the spaces are at 9, 10 and 19. The words start at 0, 10 and 11; the
  // one at 10 is empty and skipped, and the next start, 20, equals the size and ends the loop.
  // VERBOSE is the threshold both when asked for and after a miss, so only levelKnown separates
  // the two.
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
    // The values are passed in directly, so this test neither reads nor changes the environment.
    const KelMatTraceToolConfig config =
        KelMatTraceToolConfig::From(c.names, c.level, nullptr, nullptr, false);
    EXPECT_TRUE(config.enabled) << c.names;
    std::vector<std::string> words;
    for (const KelMatTraceToolConfig::Word& word : config.words) {
      words.push_back(word.text);
      EXPECT_EQ(word.name, Name_ToEnum(word.text.c_str())) << c.names;
    }
    EXPECT_EQ(words, c.words) << c.names;
    // The order counts too: activeNames holds each name once, where it first appeared.
    EXPECT_EQ(config.activeNames, c.active) << c.names;
    EXPECT_EQ(config.threshold, c.threshold) << c.names;
    EXPECT_EQ(config.levelKnown, c.levelKnown) << c.names;
  }
}

TEST(ToolConfig, OutputTimeStampAndFlush) {
  struct Case {
    const char* names;
    const char* output;
    const char* flush;
    bool toFile;
    bool flushEachLine;
  };
  // An empty output value means no file, while flush goes by presence alone, so "0" still turns it
  // on, even with tracing off.
  const Case cases[] = {
      {"1", "trace.log", nullptr, true, false},   {"1", "", "", false, false},
      {"1", nullptr, "1", false, true},           {"1", "trace.log", "0", true, true},  // set: on
      {nullptr, "trace.log", "yes", false, true},  // tracing off: no file
      {"", "trace.log", nullptr, false, false},
  };
  for (const Case& c : cases) {
    const KelMatTraceToolConfig config =
        KelMatTraceToolConfig::From(c.names, nullptr, c.output, c.flush, true);
    EXPECT_EQ(config.ToFile(), c.toFile) << Shown(c.names) << " " << Shown(c.output);
    EXPECT_EQ(config.FlushEachLine(), c.flushEachLine) << Shown(c.flush);
    // Holds for the rows with tracing off as well, because From() stores noTime before it returns
    // early.
    EXPECT_TRUE(config.noTime);
  }
}

}  // namespace
