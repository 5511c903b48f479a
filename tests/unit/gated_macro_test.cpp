// The gated statements KELMAT_TRACE and KELMAT_TRACE_LEVEL: a Log() call whose
// insertions run only when the trace is then bound, written as one statement.
#include <gtest/gtest.h>

#include <string>

#include "KelMatTrace.h"
#include "TraceEnvironment.h"

namespace {

using namespace KelMatTraceConst;
using kelmat_test::CoutCapture;

// Counts how often an argument of a statement was evaluated.
struct Probe {
  int evaluations = 0;
  int operator()() { return ++evaluations; }
};

class GatedTrace : public ::testing::Test {
 protected:
  CoutCapture out;
  // Before the traces below, which are bound when built.
  kelmat_test::ScopedTracing tracing{"MAT_VISU", "WARNING"};
  KelMatTrace wanted{MAT_VISU, WARNING};
  KelMatTrace belowLevel{MAT_VISU, INFO};
  KelMatTrace otherName{MAT_CACHE, ERROR};
};

TEST_F(GatedTrace, ArgumentsAreEvaluatedOnlyWhenTheTraceIsBound) {
  struct Case {
    KelMatTrace* trace;
    int evaluations;
  };
  const Case cases[] = {{&wanted, 1}, {&belowLevel, 0}, {&otherName, 0}};
  int plainLine = 0;
  int levelLine = 0;
  for (const Case& c : cases) {
    Probe probe;
    plainLine = __LINE__ + 1;
    KELMAT_TRACE(*c.trace) << "value " << probe() << std::endl;
    EXPECT_EQ(probe.evaluations, c.evaluations);
    Probe levelled;
    levelLine = __LINE__ + 1;
    KELMAT_TRACE_LEVEL(*c.trace, ERROR) << "value " << levelled() << std::endl;
    EXPECT_EQ(levelled.evaluations, c.evaluations);
  }
  EXPECT_EQ(out.TakeMasked(),
            "[TIME][WARNING][MAT_VISU][gated_macro_test.cpp:" + std::to_string(plainLine) +
                "] : value 1\n[TIME][ERROR][MAT_VISU][gated_macro_test.cpp:" +
                std::to_string(levelLine) + "] : value 1\n");
}

TEST_F(GatedTrace, SwitchedOffStatementStillRecordsTheCall) {
  // The gate is the Log() call itself: an inactive statement still leaves its
  // per-call level pending, exactly as the plain form does.
  KELMAT_TRACE_LEVEL(belowLevel, ERROR) << "dropped" << std::endl;
  tracing.Set("MAT_VISU", "INFO");
  belowLevel.Log("A.cpp", 3) << "shown" << std::endl;
  EXPECT_EQ(out.TakeMasked(), "[TIME][ERROR][MAT_VISU][A.cpp:3] : shown\n");
}

TEST_F(GatedTrace, IsOneStatementUnderIfAndElseWithoutBraces) {
  struct Case {
    bool condition;
    KelMatTrace* trace;
    int evaluations;
    int elseRuns;
  };
  const Case cases[] = {
      {true, &wanted, 1, 0},
      {true, &belowLevel, 0, 0},  // an inactive trace must not fall into the else
      {false, &wanted, 0, 1},
      {false, &belowLevel, 0, 1},
  };
  for (const Case& c : cases) {
    Probe probe;
    int elseRuns = 0;
    if (c.condition)
      KELMAT_TRACE(*c.trace) << "if " << probe() << std::endl;
    else
      ++elseRuns;
    EXPECT_EQ(probe.evaluations, c.evaluations);
    EXPECT_EQ(elseRuns, c.elseRuns);

    Probe levelled;
    int levelledElse = 0;
    if (c.condition)
      KELMAT_TRACE_LEVEL(*c.trace, ERROR) << "if " << levelled() << std::endl;
    else
      ++levelledElse;
    EXPECT_EQ(levelled.evaluations, c.evaluations);
    EXPECT_EQ(levelledElse, c.elseRuns);
  }
}

TEST_F(GatedTrace, TraceExpressionIsEvaluatedOnce) {
  int lookups = 0;
  auto lookup = [&]() -> KelMatTrace& {
    ++lookups;
    return wanted;
  };
  KELMAT_TRACE(lookup()) << "a" << std::endl;
  KELMAT_TRACE_LEVEL(lookup(), INFO) << "b" << std::endl;
  EXPECT_EQ(lookups, 2);
  const std::string text = out.TakeMasked();
  EXPECT_NE(text.find("[TIME][WARNING][MAT_VISU][gated_macro_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("] : a\n[TIME][INFO][MAT_VISU][gated_macro_test.cpp:"), std::string::npos);
}

TEST_F(GatedTrace, LevelFormShowsTheLevelButDecidesByTheTracesOwn) {
  // ERROR in the header does not let an INFO trace through.
  Probe probe;
  KELMAT_TRACE_LEVEL(belowLevel, ERROR) << probe() << std::endl;
  EXPECT_EQ(probe.evaluations, 0);
  // VERBOSE in the header does not stop a WARNING trace.
  const int line = __LINE__ + 1;
  KELMAT_TRACE_LEVEL(wanted, VERBOSE) << "shown" << std::endl;
  EXPECT_EQ(out.TakeMasked(), "[TIME][VERBOSE][MAT_VISU][gated_macro_test.cpp:" +
                                  std::to_string(line) + "] : shown\n");
}

}  // namespace
