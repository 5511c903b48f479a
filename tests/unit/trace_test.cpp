// The named trace: header layout, the per-call name and level, the decision
// taken at binding, and multi-line blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "KelMatTrace.h"
#include "TraceEnvironment.h"
#include "WithinOneSecond.h"

namespace {

using namespace KelMatTraceConst;
using kelmat_test::CoutCapture;
using kelmat_test::ScopedTracing;

class NamedTrace : public ::testing::Test {
 protected:
  CoutCapture out;
  ScopedTracing tracing{"1"};
};

// A class derived from the named trace with headers of its own: the named
// trace's header in angle brackets, its requests counted.
class BracketedTrace : public KelMatTrace {
 public:
  using KelMatTrace::KelMatTrace;
  KelUnicodeString GetLineHeader() override {
    ++calls;
    KelUnicodeString header("<");
    header.Append(KelMatTrace::GetLineHeader()).Append(">");
    return header;
  }
  int calls = 0;
};

std::string Text(const KelUnicodeString& s) {
  return std::string(s.ConvertToChar(), static_cast<size_t>(s.GetLengthInByte()));
}

TEST_F(NamedTrace, LocationIsShownOnTheFirstLineOnly) {
  KelMatTrace t(MAT_VISU, WARNING);
  t.Log("/home/build/material/Shading.cpp", 7) << "first\nsecond" << std::endl;
  EXPECT_EQ(out.TakeMasked(),
            "[TIME][WARNING][MAT_VISU][Shading.cpp:7] : first\n"
            "[TIME][WARNING][MAT_VISU] : second\n");
}

TEST_F(NamedTrace, FilePartFollowsTheFileAndLine) {
  struct Case {
    const char* file;
    int line;
    const char* header;
  };
  const Case cases[] = {
      {"Shading", 120, "[TIME][INFO][MAT_CACHE][Shading:120] : "},
      {"C:\\material\\Cache.cpp", 1, "[TIME][INFO][MAT_CACHE][Cache.cpp:1] : "},
      {"Cache.cpp", 0, "[TIME][INFO][MAT_CACHE][Cache.cpp] : "},
      {"Cache.cpp", -5, "[TIME][INFO][MAT_CACHE][Cache.cpp] : "},
      {"", 12, "[TIME][INFO][MAT_CACHE] : "},
      {nullptr, 12, "[TIME][INFO][MAT_CACHE] : "},
      {"dir/", 3, "[TIME][INFO][MAT_CACHE][:3] : "},
  };
  for (const Case& c : cases) {
    KelMatTrace t(MAT_CACHE, INFO);
    t.Log(c.file, c.line) << "x" << std::endl;
    EXPECT_EQ(out.TakeMasked(), std::string(c.header) + "x\n") << (c.file ? c.file : "(null)");
  }
}

TEST_F(NamedTrace, PerCallNameAndLevelAreShownOnce) {
  KelMatTrace t(MAT_VISU, ERROR);
  t.Log(INFO, "A.cpp", 1) << "as info\nback to error\n";
  t.Log(MAT_COMMAND, WARNING, "B.cpp", 2) << "as command\nback to visu\n";
  EXPECT_EQ(out.TakeMasked(),
            "[TIME][INFO][MAT_VISU][A.cpp:1] : as info\n"
            "[TIME][ERROR][MAT_VISU] : back to error\n"
            "[TIME][WARNING][MAT_COMMAND][B.cpp:2] : as command\n"
            "[TIME][ERROR][MAT_VISU] : back to visu\n");
}

TEST_F(NamedTrace, DecisionUsesTheTracesOwnLevelAtTheLastBinding) {
  tracing.Set("1", "WARNING");
  KelMatTrace t(MAT_VISU, INFO);
  t.Log(ERROR, "A.cpp", 1) << "dropped: the trace's own level is INFO" << std::endl;
  EXPECT_EQ(out.TakeMasked(), "");
  t.SetLog(ERROR);
  EXPECT_FALSE(t.IsActive());  // SetLog alone does not re-bind
  t.Log("A.cpp", 2) << "written" << std::endl;
  EXPECT_EQ(out.TakeMasked(), "[TIME][ERROR][MAT_VISU][A.cpp:2] : written\n");

  t.SetLog(MAT_CACHE, WARNING);
  tracing.Set("MAT_VISU", "WARNING");
  t.Log("A.cpp", 3) << "dropped: MAT_CACHE is off" << std::endl;
  EXPECT_EQ(out.TakeMasked(), "");
}

TEST_F(NamedTrace, PerCallLevelWaitsOnAnInactiveTrace) {
  tracing.Set("MAT_CACHE");
  KelMatTrace t(MAT_VISU, INFO);
  t.Log(ERROR, "A.cpp", 1) << "dropped" << std::endl;
  tracing.Set("1");
  t.Log("B.cpp", 2) << "shows the level given while inactive" << std::endl;
  EXPECT_EQ(out.TakeMasked(),
            "[TIME][ERROR][MAT_VISU][B.cpp:2] : shows the level given while inactive\n");
}

TEST_F(NamedTrace, LogOnAnOpenLineContinuesIt) {
  KelMatTrace t(MAT_VISU, INFO);
  t.Log("A.cpp", 1) << "open";
  t.Log("B.cpp", 2) << " continued\nnext";
  t << std::endl;
  EXPECT_EQ(out.TakeMasked(),
            "[TIME][INFO][MAT_VISU][A.cpp:1] : open continued\n"
            "[TIME][INFO][MAT_VISU][B.cpp:2] : next\n");
}

TEST_F(NamedTrace, BlocksIndentTheirFollowingLines) {
  KelMatTrace t(MAT_LUMT, INFO);
  t.Log("A.cpp", 1) << "before";
  t.BeginMultiLine();  // ends the open line
  t << "one\ntwo\n";
  t.BeginMultiLine();
  t << "nested\n";
  t.Log("Lost.cpp", 5) << "location never shown\n";
  t.EndMultiLine();
  t << "three";
  t.EndMultiLine();  // ends the open line
  t << "after\n";
  t.EndMultiLine();  // no block and no open line: nothing
  t << "open";
  t.EndMultiLine();  // no block: only ends the open line
  t << "last\n";
  EXPECT_EQ(out.TakeMasked(),
            "[TIME][INFO][MAT_LUMT][A.cpp:1] : before\n"
            "[TIME][INFO][MAT_LUMT] : one\n"
            "    two\n"
            "        nested\n"
            "        location never shown\n"
            "    three\n"
            "[TIME][INFO][MAT_LUMT] : after\n"
            "[TIME][INFO][MAT_LUMT] : open\n"
            "[TIME][INFO][MAT_LUMT] : last\n");
}

TEST_F(NamedTrace, InactiveTraceWritesNothingAndKeepsItsLocation) {
  tracing.Set(nullptr);
  KelMatTrace t(MAT_VISU, ERROR);
  EXPECT_FALSE(t.IsActive());
  t.Log(INFO, "A.cpp", 1) << "nothing" << 42 << std::endl;
  t.BeginMultiLine();
  t << "nothing either\n";
  t.EndMultiLine();
  EXPECT_TRUE(t.good());
  EXPECT_EQ(out.Text(), "");
  // No header was built, so the location and the per-call level are still
  // pending: re-bound without a Log() call, the next line shows them.
  std::ostringstream bound;
  static_cast<KelMatTraceStream&>(t) = KelMatTraceStream(&bound);
  t << "now bound\nnext\n";
  EXPECT_EQ(kelmat_test::MaskTimes(bound.str()),
            "[TIME][INFO][MAT_VISU][A.cpp:1] : now bound\n"
            "[TIME][ERROR][MAT_VISU] : next\n");
}

TEST_F(NamedTrace, DerivedClassGivesItsOwnHeaders) {
  // The library assembles the named trace's header itself, but a derived
  // class's GetLineHeader() must still be asked, on every path a line takes.
  BracketedTrace t(MAT_VISU, INFO);
  t.Log("A.cpp", 1) << "first\nsecond" << std::endl;
  t.BeginMultiLine();
  t << "in a block\nindented\n";
  t.EndMultiLine();
  const int line = __LINE__ + 1;
  KELMAT_TRACE(t) << "gated" << std::endl;
  EXPECT_EQ(out.TakeMasked(),
            "<[TIME][INFO][MAT_VISU][A.cpp:1] : >first\n"
            "<[TIME][INFO][MAT_VISU] : >second\n"
            "<[TIME][INFO][MAT_VISU] : >in a block\n"
            "<    >indented\n"
            "<[TIME][INFO][MAT_VISU][trace_test.cpp:" +
                std::to_string(line) + "] : >gated\n");
  EXPECT_EQ(t.calls, 5);
}

// Headers around the 256 bytes kept on the stack for one: last components of
// 190 to 230 bytes, line numbers of one to ten digits, the shortest and the
// longest level and name texts. Each header is whole, whether the stream
// writes it, GetLineHeader() gives it or a derived class asks for it; in the
// sanitizer build AddressSanitizer watches the buffers on the stack.
TEST_F(NamedTrace, HeadersAroundTheRoomOnTheStackAreWhole) {
  struct Texts {
    Name name;
    Level level;
    const char* start;
  };
  const Texts texts[] = {{MAT_LUMT, INFO, "[TIME][INFO][MAT_LUMT]"},
                         {KelMatNewModel, WARNING, "[TIME][WARNING][KelMatNewModel]"}};
  for (const Texts& x : texts) {
    for (size_t length = 190; length <= 230; ++length) {
      std::string component;
      while (component.size() < length) component += static_cast<char>('a' + component.size() % 26);
      const std::string file = "/src/material/" + component;
      int line = 0;
      for (int digits = 1; digits <= 10; ++digits) {
        line = line * 10 + digits % 10;  // 1, 12, ... 1234567890
        const std::string where = component.substr(0, 3) + "... (" + std::to_string(length) +
                                  " bytes):" + std::to_string(line);
        const std::string header =
            std::string(x.start) + "[" + component + ":" + std::to_string(line) + "] : ";
        KelMatTrace t(x.name, x.level);
        t.Log(file.c_str(), line) << "x\n";
        EXPECT_EQ(out.TakeMasked(), header + "x\n") << where;
        t.Log(file.c_str(), line);
        EXPECT_EQ(kelmat_test::MaskTimes(Text(t.GetLineHeader())), header) << where;
        BracketedTrace derived(x.name, x.level);
        derived.Log(file.c_str(), line) << "x\n";
        EXPECT_EQ(out.TakeMasked(), "<" + header + ">x\n") << where;
      }
    }
  }
}

#if !defined(_WIN32)
TEST(NamedTraceTime, StampIsTheLocalTimeWhenTheLineStarts) {
  // A fixed zone far from UTC, so a UTC stamp would not pass.
  kelmat_test::ScopedZone zone("Asia/Kolkata");
  ScopedTracing tracing("1");
  KelMatTrace t(MAT_VISU, INFO);
  std::string written;
  const std::optional<std::time_t> at = kelmat_test::WithinOneSecond([&] {
    CoutCapture out;
    t.Log("A.cpp", 1) << "x" << std::endl;
    written = out.Text();
  });
  ASSERT_TRUE(at) << "the clock kept turning";
  std::tm local{};
  localtime_r(&*at, &local);
  char expected[64];
  std::strftime(expected, sizeof expected, "[%D@%T][INFO][MAT_VISU][A.cpp:1] : x\n", &local);
  EXPECT_EQ(written, expected);
}
#endif

}  // namespace
