// Behaviours a caller can rely on that the other tests leave out: headers
// that hold a line feed, a trace stream as another one's target, how blocks
// keep or end a line, what a header consumes, the trace file after a control
// call, and a time zone changed while the process runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "KelMatTrace.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"
#include "TraceEnvironment.h"
#include "WithinOneSecond.h"

namespace {

using namespace KelMatTraceConst;
using kelmat_test::CoutCapture;
using kelmat_test::ScopedTracing;

TEST(Conformance, FixedHeaderLayouts) {
  struct Case {
    const char* what;
    const char* header;
    const char* outerHeader;  // null: the stream writes to the string itself
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      // A header is written as a block: its line feed starts no line and no
      // header of its own, and is not dropped as an empty line.
      {"line feed in the header", "A\nB", nullptr, "x\n\ny", "A\nBx\nA\nBy\n"},
      {"header that is a line feed", "\n", nullptr, "x\ny", "\nx\n\ny\n"},
      // A trace stream as the target: the outer stream sees the inner header
      // and text as ordinary characters and prefixes its own lines.
      {"trace stream as target", "I:", "O:", "x\n\ny", "O:I:x\nO:I:y\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    {
      KelMatTraceFixedHeader outer(&out, c.outerHeader);
      std::ostream* const target = &out;
      KelMatTraceFixedHeader inner(c.outerHeader != nullptr ? &outer : target, c.header);
      inner << c.input;
    }  // inner ends its open line first, through outer when chained
    EXPECT_EQ(out.str(), c.output) << c.what;
  }
}

class ConformanceTrace : public ::testing::Test {
 protected:
  CoutCapture out;
  ScopedTracing tracing{"1"};
};

TEST_F(ConformanceTrace, BlocksAndPendingHeaders) {
  struct Case {
    const char* what;
    std::function<void(KelMatTrace&)> write;
    const char* output;
  };
  const Case cases[] = {
      {"closing an inner block keeps the open line",
       [](KelMatTrace& t) {
         t.Log("A.cpp", 1);
         t.BeginMultiLine();
         t << "a\n";
         t.BeginMultiLine();
         t << "b";
         t.EndMultiLine();
         t << "c\n";
         t.EndMultiLine();
       },
       "[TIME][INFO][MAT_VISU][A.cpp:1] : a\n"
       "        bc\n"},
      {"an indentation header consumes the per-call name and level",
       [](KelMatTrace& t) {
         t.BeginMultiLine();
         t << "a\n";
         t.Log(MAT_CACHE, ERROR, "B.cpp", 2) << "b\n";
         t.EndMultiLine();
         t << "c\n";
       },
       "[TIME][INFO][MAT_VISU] : a\n"
       "    b\n"
       "[TIME][INFO][MAT_VISU] : c\n"},
      {"a block's first line needs a character, not a Begin call",
       [](KelMatTrace& t) {
         t.BeginMultiLine();
         t.BeginMultiLine();
         t << "\na\nb\n";
         t.EndMultiLine();
         t << "c\n";
         t.EndMultiLine();
         t.BeginMultiLine();
         t.EndMultiLine();
         t << "d\n";
       },
       "[TIME][INFO][MAT_VISU] : a\n"
       "        b\n"
       "    c\n"
       "[TIME][INFO][MAT_VISU] : d\n"},
      {"a header asked for directly consumes the pending location",
       [](KelMatTrace& t) {
         t.Log(MAT_CACHE, ERROR, "C.cpp", 3);
         std::cout << t.GetLineHeader().ConvertToChar() << "|\n";
         t << "next\n";
       },
       "[TIME][ERROR][MAT_CACHE][C.cpp:3] : |\n"
       "[TIME][INFO][MAT_VISU] : next\n"},
  };
  for (const Case& c : cases) {
    {
      KelMatTrace t(MAT_VISU, INFO);
      c.write(t);
    }
    EXPECT_EQ(out.TakeMasked(), c.output) << c.what;
  }
}

// A control call that keeps the trace file open leaves on disk every line
// written before it, as closing the file would.
TEST_F(ConformanceTrace, ControlCallsLeaveTheTraceFileComplete) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"tracing off", [] { KelMatTracePrivate::SetActiveTraceNames(0); }},
      {"names changed", [] { KelMatTracePrivate::SetActiveTraceNames(1, {MAT_VISU}); }},
      {"level changed", [] { KelMatTracePrivate::SetActiveTraceLevel(INFO); }},
  };
  for (const Case& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    tracing.Set("1", nullptr, file.c_str());
    KelMatTrace t(MAT_VISU, INFO);
    t.Log("A.cpp", 1) << "before the change" << std::endl;
    c.change();
    EXPECT_EQ(kelmat_test::MaskTimes(kelmat_test::ReadFile(file).value_or("(none)")),
              "[TIME][INFO][MAT_VISU][A.cpp:1] : before the change\n")
        << c.what;
    tracing.Set(nullptr);  // closes the file before the directory goes
  }
}

#if !defined(_WIN32)
// localtime() re-reads TZ at every call, so a zone set while the process runs
// counts from the next header on, even without a tzset() call.
TEST_F(ConformanceTrace, TimeStampFollowsAZoneSetWhileRunning) {
  kelmat_test::ScopedEnvVar tz("TZ", std::getenv("TZ"));
  KelMatTrace t(MAT_VISU, INFO);
  t.Log("A.cpp", 1) << "the zone in use is read here" << std::endl;
  for (const char* zone : {"Asia/Kolkata", "America/St_Johns", "UTC"}) {
    tz.Set(zone);  // no tzset(): the library must notice by itself
    std::string written;
    const std::optional<std::time_t> at = kelmat_test::WithinOneSecond([&] {
      out.TakeMasked();
      t.Log("A.cpp", 2) << "x" << std::endl;
      written = out.Text();
    });
    ASSERT_TRUE(at) << "the clock kept turning";
    char expected[64];
    std::strftime(expected, sizeof expected, "[%D@%T][INFO][MAT_VISU][A.cpp:2] : x\n",
                  std::localtime(&*at));
    EXPECT_EQ(written, expected) << zone;
  }
}
#endif

}  // namespace
