#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "KelMatTraceConst.h"

using namespace KelMatTraceConst;

namespace {

// The table's texts in value order: the ten names, then the four levels.
const char* const kNameTexts[] = {"MAT_CACHE",   "MAT_APPLY",   "MAT_LUMT", "MAT_QRVN",
                                  "MAT_VISU",    "MAT_BROWSER", "Material", "KelMatNewModel",
                                  "MAT_COMMAND", "UNKNOWN"};
const char* const kLevelTexts[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
constexpr int kNameCount = sizeof kNameTexts / sizeof kNameTexts[0];
constexpr int kLevelCount = sizeof kLevelTexts / sizeof kLevelTexts[0];

}  // namespace

// Each text is read as a name and as a level: a text of one kind is no text
// of the other, and neither lookup trims, folds case or takes a prefix.
TEST(TraceTexts, TextToValueIsExact) {
  struct Case {
    const char* text;
    Name name;
    Level level;
  };
  const Case cases[] = {
      {"MAT_CACHE", MAT_CACHE, VERBOSE},
      {"MAT_APPLY", MAT_APPLY, VERBOSE},
      {"MAT_LUMT", MAT_LUMT, VERBOSE},
      {"MAT_QRVN", MAT_QRVN, VERBOSE},
      {"MAT_VISU", MAT_VISU, VERBOSE},
      {"MAT_BROWSER", MAT_BROWSER, VERBOSE},
      {"Material", Material, VERBOSE},
      {"KelMatNewModel", KelMatNewModel, VERBOSE},
      {"MAT_COMMAND", MAT_COMMAND, VERBOSE},
      {"UNKNOWN", UNKNOWN, VERBOSE},  // the name fallback's own text
      {"VERBOSE", UNKNOWN, VERBOSE},
      {"INFO", UNKNOWN, INFO},
      {"WARNING", UNKNOWN, WARNING},
      {"ERROR", UNKNOWN, ERROR},
      {"mat_visu", UNKNOWN, VERBOSE},
      {"MAT_VISU ", UNKNOWN, VERBOSE},
      {" MAT_VISU", UNKNOWN, VERBOSE},
      {"MAT_VIS", UNKNOWN, VERBOSE},
      {"MAT_VISUX", UNKNOWN, VERBOSE},
      {"material", UNKNOWN, VERBOSE},
      {"Error", UNKNOWN, VERBOSE},
      {"error", UNKNOWN, VERBOSE},
      {"ERROR ", UNKNOWN, VERBOSE},
      {"ERRO", UNKNOWN, VERBOSE},
      {"", UNKNOWN, VERBOSE},
      {nullptr, UNKNOWN, VERBOSE},
  };
  for (const Case& c : cases) {
    const char* const shown = c.text != nullptr ? c.text : "(null)";
    EXPECT_EQ(Name_ToEnum(c.text), c.name) << shown;
    EXPECT_EQ(Level_ToEnum(c.text), c.level) << shown;
  }
}

// Every value, inside the enumerations and on both sides of them: the names
// lie just before the levels in one table, so a missing bound on either
// side would show another kind's text.
TEST(TraceTexts, ValueToTextRoundTripsAndNeverLeavesTheTable) {
  for (int v :
       {INT_MIN, -1000, -10, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 1000, INT_MAX}) {
    const bool name = v >= 0 && v < kNameCount;
    const bool level = v >= 0 && v < kLevelCount;
    EXPECT_STREQ(Name_ToStr(static_cast<Name>(v)), name ? kNameTexts[v] : "UNKNOWN") << v;
    EXPECT_STREQ(Level_ToStr(static_cast<Level>(v)), level ? kLevelTexts[v] : "UNKNOWN") << v;
    if (name) {
      EXPECT_EQ(Name_ToEnum(Name_ToStr(static_cast<Name>(v))), static_cast<Name>(v));
    }
    if (level) {
      EXPECT_EQ(Level_ToEnum(Level_ToStr(static_cast<Level>(v))), static_cast<Level>(v));
    }
  }
}

// A caller may keep the texts of several calls at once: each result is the
// table's own text, the same pointer at every call, never a buffer that the
// next call rewrites (which would give every value one pointer) nor a fresh
// copy (which would give a new pointer each time).
TEST(TraceTexts, EachTextIsTheTablesOwnAndStaysValid) {
  const char* names[kNameCount];
  for (int v = 0; v < kNameCount; ++v) names[v] = Name_ToStr(static_cast<Name>(v));
  const char* levels[kLevelCount];
  for (int v = 0; v < kLevelCount; ++v) levels[v] = Level_ToStr(static_cast<Level>(v));
  Name_ToStr(static_cast<Name>(42));
  Level_ToStr(static_cast<Level>(42));

  std::set<const char*> distinct;
  for (int v = 0; v < kNameCount; ++v) {
    EXPECT_STREQ(names[v], kNameTexts[v]) << v;
    EXPECT_EQ(Name_ToStr(static_cast<Name>(v)), names[v]) << v;
    distinct.insert(names[v]);
  }
  for (int v = 0; v < kLevelCount; ++v) {
    EXPECT_STREQ(levels[v], kLevelTexts[v]) << v;
    EXPECT_EQ(Level_ToStr(static_cast<Level>(v)), levels[v]) << v;
    distinct.insert(levels[v]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNameCount + kLevelCount));
}
