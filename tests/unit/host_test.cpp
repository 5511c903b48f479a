/*
 * Tests a string class that counts its bytes, a pair of functions that set and read environment
 * variables, and a path class's file name extraction, by calling them directly. The string checks
 * go through two helpers that take the text by its stated length, so a wrong length shows as well
 * as a wrong character. Larger sets of inputs sit in tables, and a failing row prints the format
 * or path it used. The environment tests change the real environment of the test process, so each
 * first creates a ScopedEnvVar for its variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "KelEnv.h"
#include "KelUnicodeString.h"
#include "PymSysPath.h"
#include "TraceEnvironment.h"

namespace {

std::string Text(const KelUnicodeString& s) {
  return std::string(s.ConvertToChar(), static_cast<size_t>(s.GetLengthInByte()));
}

// The text by its length, marked when no zero byte ends it there. Compared
// through ConvertToChar() alone, a string that kept stale bytes after a zero,
// or claims more length than it holds, would still look right.
std::string Exact(const KelUnicodeString& s) {
  // Reads the byte just past the counted text, so the class must keep a zero there even when the
  // text itself contains zeros.
  return Text(s) + (s.ConvertToChar()[s.GetLengthInByte()] == '\0' ? "" : "(not terminated)");
}

TEST(KelUnicodeString, ConstructionGivesTheTextOrEmpty) {
  EXPECT_TRUE(KelUnicodeString().IsNull());
  EXPECT_TRUE(KelUnicodeString(nullptr).IsNull());
  EXPECT_TRUE(KelUnicodeString("").IsNull());
  // A given length outranks the pointer: 0 drops the text, and a null pointer with length 5 is
  // still an empty string.
  EXPECT_TRUE(KelUnicodeString("abc", 0).IsNull());
  EXPECT_TRUE(KelUnicodeString(nullptr, 5).IsNull());
  EXPECT_FALSE(KelUnicodeString("x").IsNull());
  EXPECT_STREQ(KelUnicodeString(nullptr).ConvertToChar(), "");  // never a null pointer

  const KelUnicodeString cut("14:07:42 and more", 8);
  EXPECT_EQ(Text(cut), "14:07:42");
  EXPECT_EQ(cut.GetLengthInByte(), 8);
  EXPECT_STREQ(cut.CastToCharPtr(), "14:07:42");  // terminated after exactly 8 bytes
  // With an explicit length the zero is an ordinary byte: 'a', zero and 'b' count as 3, where
  // strlen() would stop at 1.
  const KelUnicodeString withZero("a\0b", 3);
  EXPECT_EQ(withZero.GetLengthInByte(), 3);

  // From a std::string, implicitly, as a control function's argument is.
  const std::string standard("trace\0.log", 10);
  const KelUnicodeString fromStandard = standard;
  EXPECT_EQ(Text(fromStandard), standard);
  EXPECT_TRUE(KelUnicodeString(std::string()).IsNull());
  const std::string longer(200, 'p');  // past the inline storage
  EXPECT_EQ(Text(KelUnicodeString(longer)), longer);
}

TEST(KelUnicodeString, HasValueSemantics) {
  KelUnicodeString a("first");
  KelUnicodeString b(a);
  b = "second";
  EXPECT_EQ(Exact(a), "first");
  a = b;
  // Changing b after a = b shows that the two do not share text: a must still read "second".
  b.Append(KelUnicodeString("!"));
  EXPECT_EQ(Exact(a), "second");
  EXPECT_EQ(Exact(b), "second!");
  // On two char pointers EXPECT_EQ compares addresses, so the conversion must return the same
  // buffer as ConvertToChar(), not a copy.
  EXPECT_EQ(static_cast<const char*>(b), b.ConvertToChar());
  a = a;  // self-assignment keeps the text
  EXPECT_EQ(Exact(a), "second");
}

TEST(KelUnicodeString, ComparesTextsNotPointers) {
  const KelUnicodeString s("MAT_VISU");
  // An array has its own address, so equality here can only come from comparing characters.
  char copy[] = "MAT_VISU";
  EXPECT_TRUE(s == copy);
  EXPECT_TRUE("MAT_VISU" == s);
  // One text is a character shorter and one a character longer, which a comparison of the common
  // prefix alone would accept.
  EXPECT_TRUE(s != "MAT_VIS");
  EXPECT_TRUE(s != "MAT_VISUX");
  EXPECT_TRUE(KelUnicodeString() == nullptr);
  EXPECT_TRUE(KelUnicodeString() == "");
  EXPECT_FALSE(s == nullptr);
  EXPECT_TRUE(s == KelUnicodeString(copy));
  EXPECT_FALSE(KelUnicodeString("a\0b", 3) == "a");  // the length counts
}

TEST(KelUnicodeString, AppendChainsAndGrowsPastInlineStorage) {
  KelUnicodeString s;
  s.Append("[").Append("INFO").Append("]");
  EXPECT_EQ(Exact(s), "[INFO]");
  std::string expected = "[INFO]";
  for (int i = 0; i < 200; ++i) {
    s.Append(KelUnicodeString("0123456789"));
    expected += "0123456789";
  }
  EXPECT_EQ(Text(s), expected);
  // The string holds 6 + 200 * 10 = 2006 bytes and must reach 4012. Source and target are one
  // object, so growth must not release the old bytes before they are copied.
  s.Append(s);  // appending itself while growing
  EXPECT_EQ(Text(s), expected + expected);
  KelUnicodeString moved(std::move(s));
  EXPECT_EQ(Text(moved), expected + expected);
}

TEST(KelUnicodeString, BuildFromNumReplacesTheContent) {
  struct Case {
    int value;
    const char* format;
    const char* expected;
  };
  // The smallest int is written as a subtraction because 2147483648 does not fit an int.
  const Case cases[] = {
      {120, "%d", "120"},
      {0, "%d", "0"},
      {-7, "%d", "-7"},
      {2147483647, "%d", "2147483647"},
      {-2147483647 - 1, "%d", "-2147483648"},
      {255, "%04x", "00ff"},
      {42, "line %d%%", "line 42%"},
      {5, "%s", "5"},     // not an integer format: not trusted, %d is used
      {5, "%d %d", "5"},  // two conversions would read a missing argument
      {5, nullptr, "5"},
  };
  for (const Case& c : cases) {
    // Starting from other text makes a call that appended instead of replacing fail.
    KelUnicodeString s("previous content");
    s.BuildFromNum(c.value, c.format);
    EXPECT_EQ(Exact(s), c.expected) << (c.format ? c.format : "(null)");
  }
}

TEST(KelUnicodeString, SearchAndSubStringUseCharacterPositions) {
  // The spaces are at 9, 10 and 19 and the second word starts at 11. All characters are ASCII, so
  // character and byte positions agree here.
  const KelUnicodeString s("MAT_CACHE  MAT_VISU ");
  const KelUnicodeString space(" ");
  EXPECT_EQ(s.GetLengthInChar(), 20);
  EXPECT_EQ(s.SearchSubString(space, 0, KelForwardSearch), 9);
  EXPECT_EQ(s.SearchSubString(space, 10, KelForwardSearch), 10);
  EXPECT_EQ(s.SearchSubString(space, 11, KelForwardSearch), 19);
  EXPECT_EQ(s.SearchSubString(space, 20, KelForwardSearch), -1);
  EXPECT_EQ(s.SearchSubString(KelUnicodeString("VISU"), 0, KelForwardSearch), 15);
  EXPECT_EQ(s.SearchSubString(KelUnicodeString("NONE"), 0, KelForwardSearch), -1);
  EXPECT_EQ(s.SearchSubString(space, -1, KelForwardSearch), -1);
  // A backward search returns the nearest match at or before the start: from 18 the space at 10,
  // and from 19 the "MAT_" at 11, not the one at 0.
  EXPECT_EQ(s.SearchSubString(space, 18, KelBackwardSearch), 10);
  EXPECT_EQ(s.SearchSubString(KelUnicodeString("MAT_"), 19, KelBackwardSearch), 11);
  EXPECT_EQ(s.SearchSubString(KelUnicodeString("MAT_C"), 19, KelBackwardSearch), 0);  // at 0
  EXPECT_EQ(s.SearchSubString(KelUnicodeString("M"), 0, KelBackwardSearch), 0);
  EXPECT_EQ(s.SearchSubString(KelUnicodeString("X"), 19, KelBackwardSearch), -1);

  EXPECT_EQ(Exact(s.SubString(0, 9)), "MAT_CACHE");
  EXPECT_EQ(Exact(s.SubString(10, 0)), "");
  // The second argument is a length, not an end position: 8 characters from 11 are positions 11 to
  // 18.
  EXPECT_EQ(Exact(s.SubString(11, 8)), "MAT_VISU");
  EXPECT_EQ(Exact(s.SubString(15, 100)), "VISU ");  // clipped to the string
  EXPECT_EQ(Exact(s.SubString(25, 3)), "");
}

TEST(KelEnv, PutEnvCopiesItsArgument) {
  const kelmat_test::ScopedEnvVar restored("KELMAT_TEST_VAR", nullptr);
  {
    // POSIX putenv() keeps the caller's pointer, so passing this buffer straight on would expose
    // the later overwrite and the end of its life at the closing brace.
    std::string assignment = "KELMAT_TEST_VAR=copied value";
    ASSERT_EQ(KelPutEnv(assignment.c_str()), 0);
    assignment.assign(assignment.size(), 'X');  // the caller's text changes and goes away
  }
  ASSERT_NE(KelGetEnv("KELMAT_TEST_VAR"), nullptr);
  EXPECT_STREQ(KelGetEnv("KELMAT_TEST_VAR"), "copied value");
}

TEST(KelEnv, EmptyValueRemovesAndBadAssignmentsAreRefused) {
  const kelmat_test::ScopedEnvVar restored("KELMAT_TEST_VAR", nullptr);
  // The split is at the first '=', which leaves "a=b" as the value.
  ASSERT_EQ(KelPutEnv("KELMAT_TEST_VAR=a=b"), 0);  // the value may hold '='
  EXPECT_STREQ(KelGetEnv("KELMAT_TEST_VAR"), "a=b");
  ASSERT_EQ(KelPutEnv("KELMAT_TEST_VAR="), 0);
  // A removed variable reads as a null pointer, not as an empty string.
  EXPECT_EQ(KelGetEnv("KELMAT_TEST_VAR"), nullptr);
  EXPECT_EQ(KelPutEnv("NO_EQUALS_SIGN"), -1);
  EXPECT_EQ(KelPutEnv("=value"), -1);
  EXPECT_EQ(KelPutEnv(nullptr), -1);
  EXPECT_EQ(KelGetEnv(nullptr), nullptr);
  EXPECT_EQ(KelGetEnv("KELMAT_SURELY_NOT_SET_ANYWHERE"), nullptr);
}

TEST(PymSysPath, GetNameTakesTheLastComponentAfterEitherSeparator) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Both separators count on every platform, even mixed in one path; a path that ends in one has
  // an empty name.
  const Case cases[] = {
      {"/src/material/Shading.cpp", "Shading.cpp"},
      {"C:\\build\\material\\Shading.cpp", "Shading.cpp"},
      {"C:\\build/mixed\\dir/Cache.cpp", "Cache.cpp"},
      {"Shading", "Shading"},
      {"dir/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Starts at a value other than 0, so the check below proves that GetName() wrote the status,
    // for an empty path too.
    long status = -1;
    const PymSysPath name = PymSysPath(KelUnicodeString(c.path)).GetName(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Exact(name.ToString(nullptr)), c.name) << c.path;
  }
}

}  // namespace
