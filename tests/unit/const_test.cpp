#include <gtest/gtest.h>

#include "KelMatTraceConst.h"

using namespace KelMatTraceConst;

TEST(TraceNames, TextToValueIsExact) {
  struct Case {
    const char* text;
    Name expected;
  };
  const Case cases[] = {
      {"MAT_CACHE", MAT_CACHE},     {"MAT_APPLY", MAT_APPLY},
      {"MAT_LUMT", MAT_LUMT},       {"MAT_QRVN", MAT_QRVN},
      {"MAT_VISU", MAT_VISU},       {"MAT_BROWSER", MAT_BROWSER},
      {"Material", Material},       {"KelMatNewModel", KelMatNewModel},
      {"MAT_COMMAND", MAT_COMMAND}, {"UNKNOWN", UNKNOWN},
      {"mat_visu", UNKNOWN},        {"MAT_VISU ", UNKNOWN},
      {" MAT_VISU", UNKNOWN},       {"MAT_VIS", UNKNOWN},
      {"MAT_VISUX", UNKNOWN},       {"", UNKNOWN},
      {"material", UNKNOWN},        {nullptr, UNKNOWN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Name_ToEnum(c.text), c.expected) << (c.text ? c.text : "(null)");
  }
}

TEST(TraceLevels, TextToValueIsExactAndFallsBackToVerbose) {
  struct Case {
    const char* text;
    Level expected;
  };
  const Case cases[] = {
      {"VERBOSE", VERBOSE},  {"INFO", INFO},       {"WARNING", WARNING}, {"ERROR", ERROR},
      {"Error", VERBOSE},    {"error", VERBOSE},   {"ERROR ", VERBOSE},  {"", VERBOSE},
      {"MAT_VISU", VERBOSE}, {"UNKNOWN", VERBOSE}, {nullptr, VERBOSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Level_ToEnum(c.text), c.expected) << (c.text ? c.text : "(null)");
  }
}

TEST(TraceNames, ValueToTextRoundTripsAndNeverLeavesTheTable) {
  const char* const texts[] = {"MAT_CACHE",   "MAT_APPLY",   "MAT_LUMT", "MAT_QRVN",
                               "MAT_VISU",    "MAT_BROWSER", "Material", "KelMatNewModel",
                               "MAT_COMMAND", "UNKNOWN"};
  for (int v = 0; v < 10; ++v) {
    EXPECT_STREQ(Name_ToStr(static_cast<Name>(v)), texts[v]);
    EXPECT_EQ(Name_ToEnum(Name_ToStr(static_cast<Name>(v))), static_cast<Name>(v));
  }
  for (int v : {-1, 10, 14, 1000, -2147483647 - 1}) {
    EXPECT_STREQ(Name_ToStr(static_cast<Name>(v)), "UNKNOWN") << v;
  }
  // The same pointer every time: no copy is made.
  EXPECT_EQ(Name_ToStr(KelMatNewModel), Name_ToStr(KelMatNewModel));
}

TEST(TraceTexts, EveryTextStaysValidAndUnchangedAfterLaterCalls) {
  // A caller may keep the texts of several calls at once: each result must
  // be the table's own text, not a buffer the next call overwrites.
  const char* names[10];
  for (int v = 0; v < 10; ++v) names[v] = Name_ToStr(static_cast<Name>(v));
  const char* levels[4];
  for (int v = 0; v < 4; ++v) levels[v] = Level_ToStr(static_cast<Level>(v));
  Name_ToStr(static_cast<Name>(42));
  Level_ToStr(static_cast<Level>(42));
  const char* const nameTexts[] = {"MAT_CACHE",   "MAT_APPLY",   "MAT_LUMT", "MAT_QRVN",
                                   "MAT_VISU",    "MAT_BROWSER", "Material", "KelMatNewModel",
                                   "MAT_COMMAND", "UNKNOWN"};
  const char* const levelTexts[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
  for (int v = 0; v < 10; ++v) EXPECT_STREQ(names[v], nameTexts[v]) << v;
  for (int v = 0; v < 4; ++v) EXPECT_STREQ(levels[v], levelTexts[v]) << v;
}

TEST(TraceLevels, ValueToTextRoundTripsAndNeverLeavesTheTable) {
  const char* const texts[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
  for (int v = 0; v < 4; ++v) {
    EXPECT_STREQ(Level_ToStr(static_cast<Level>(v)), texts[v]);
    EXPECT_EQ(Level_ToEnum(Level_ToStr(static_cast<Level>(v))), static_cast<Level>(v));
  }
  // Below the table as well as above it: -1 alone would not show a missing
  // lower bound, as the name texts lie just before the level texts.
  for (int v : {-1, -2, -10, 4, 9, 10, 1000}) {
    EXPECT_STREQ(Level_ToStr(static_cast<Level>(v)), "UNKNOWN") << v;
  }
}
