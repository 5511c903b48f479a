// Settings, output routing and the control functions, seen through the
// library's exported interface in one process.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <list>
#include <string>

#include "ChildProcess.h"
#include "KelEnv.h"
#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"
#include "TraceEnvironment.h"

#if defined(_WIN32)
#include "platform/KelMatTraceWindows.h"
#else
#include <unistd.h>
#endif

namespace {

using namespace KelMatTraceConst;
using kelmat_test::CoutCapture;
using kelmat_test::ReadFile;
using kelmat_test::ScopedTracing;
using kelmat_test::TempDir;

// Whether the settings want a line of `name` and `level`, as a trace is told
// in each of the ways it is bound: when built, at Log(), and by the table
// that KELMAT_TRACE reads inline. All three must agree.
bool Wanted(Name name, Level level) {
  KelMatTrace trace(name, level);
  const bool built = trace.IsActive();
  const bool logged = trace.Log("A.cpp", 1).IsActive();
  bool gated = false;
  KELMAT_TRACE(trace) << [&gated] {
    gated = true;
    return "";
  }();
  EXPECT_EQ(logged, built) << "Log() of name " << static_cast<int>(name) << ", level "
                           << static_cast<int>(level);
  EXPECT_EQ(gated, built) << "KELMAT_TRACE of name " << static_cast<int>(name) << ", level "
                          << static_cast<int>(level);
  return built;
}

std::string Env(const char* name) {
  const char* value = KelGetEnv(name);
  return value != nullptr ? value : "(unset)";
}

TEST(Settings, NamesAndLevelFromTheEnvironment) {
  struct Case {
    const char* names;
    const char* level;
    Name name;
    Level lvl;
    bool wanted;
  };
  const Case cases[] = {
      {nullptr, nullptr, MAT_VISU, ERROR, false},
      {nullptr, "VERBOSE", MAT_VISU, ERROR, false},  // a level alone switches nothing on
      {"MAT_CACHE MAT_VISU", nullptr, MAT_VISU, INFO, true},
      {"MAT_CACHE MAT_VISU", nullptr, MAT_CACHE, VERBOSE, true},
      {"MAT_CACHE MAT_VISU", nullptr, MAT_APPLY, INFO, false},
      {"MAT_CACHE  MAT_VISU", nullptr, MAT_VISU, INFO, true},  // empty token skipped
      {"MAT_CACHE  MAT_VISU", nullptr, MAT_APPLY, INFO, false},
      {"MAT_VISU MAT_VISU bogus", nullptr, MAT_VISU, INFO, true},
      {"MAT_VISU MAT_VISU bogus", nullptr, MAT_LUMT, INFO, false},
      {"MAT_VISU ", nullptr, MAT_VISU, INFO, true},  // trailing space
      {"MAT_VISU ", nullptr, MAT_CACHE, INFO, false},
      {"1", nullptr, MAT_APPLY, VERBOSE, true},  // no name: every name
      {"UNKNOWN", nullptr, KelMatNewModel, INFO, true},
      {" ", nullptr, Material, INFO, true},            // only an empty token
      {"mat_visu", nullptr, MAT_COMMAND, INFO, true},  // no recognised name
      {"Material KelMatNewModel", nullptr, KelMatNewModel, ERROR, true},
      {"Material KelMatNewModel", nullptr, MAT_VISU, ERROR, false},
      {"1", "WARNING", MAT_APPLY, INFO, false},
      {"1", "WARNING", MAT_APPLY, VERBOSE, false},
      {"1", "WARNING", MAT_APPLY, WARNING, true},
      {"1", "WARNING", MAT_APPLY, ERROR, true},
      {"1", "warning", MAT_APPLY, VERBOSE, true},  // case matters
      {"1", "ERROR", MAT_VISU, WARNING, false},
      {"1", "ERROR", MAT_VISU, ERROR, true},
      {"1", "INFO", MAT_VISU, VERBOSE, false},
      {"1", "INFO", MAT_VISU, INFO, true},
      {"MAT_VISU", "ERROR", MAT_CACHE, ERROR, false},
      // Names outside the enumeration are in no list: wanted exactly while
      // every name is. Levels outside it are never wanted.
      {"1", nullptr, static_cast<Name>(42), INFO, true},
      {"1", nullptr, static_cast<Name>(10), VERBOSE, true},
      {"1", nullptr, static_cast<Name>(-1), ERROR, true},
      {"1", nullptr, static_cast<Name>(INT_MIN), ERROR, true},
      {"1", nullptr, static_cast<Name>(INT_MAX), INFO, true},
      {"UNKNOWN", nullptr, static_cast<Name>(42), INFO, true},
      {"1", "WARNING", static_cast<Name>(42), INFO, false},
      {"1", "WARNING", static_cast<Name>(42), WARNING, true},
      {"MAT_CACHE", nullptr, static_cast<Name>(42), ERROR, false},
      {"MAT_CACHE", nullptr, static_cast<Name>(-1), ERROR, false},
      {nullptr, nullptr, static_cast<Name>(42), ERROR, false},
      {"1", nullptr, MAT_VISU, static_cast<Level>(4), false},
      {"1", nullptr, MAT_VISU, static_cast<Level>(-1), false},
      {"1", nullptr, static_cast<Name>(42), static_cast<Level>(42), false},
  };
  ScopedTracing tracing;
  for (const Case& c : cases) {
    tracing.Set(c.names, c.level);
    EXPECT_EQ(Wanted(c.name, c.lvl), c.wanted)
        << (c.names ? c.names : "(unset)") << " / " << (c.level ? c.level : "(unset)") << " / "
        << Name_ToStr(c.name) << " (" << static_cast<int>(c.name) << ") " << Level_ToStr(c.lvl)
        << " (" << static_cast<int>(c.lvl) << ")";
  }
}

TEST(Settings, ManyTokensAndGarbageStayCorrect) {
  std::string names;
  for (int i = 0; i < 20000; ++i) names += (i % 7 == 0 ? "MAT_QRVN " : "garbage\x01\xff ");
  ScopedTracing tracing(names.c_str());
  EXPECT_TRUE(Wanted(MAT_QRVN, VERBOSE));
  EXPECT_FALSE(Wanted(MAT_VISU, ERROR));
}

// KelMatTraceHeader: "thread" adds the kernel's id of the writing thread
// after the name, "ms" the milliseconds after the seconds, in exact case;
// other words are ignored. Read at every control call.
TEST(Settings, KelMatTraceHeaderAddsTheThreadAndTheMilliseconds) {
  struct Case {
    const char* header;
    bool timeOff;
    std::string line;  // "@tid" stands for this thread's id
  };
  const std::string plain = "[TIME][INFO][MAT_VISU][A.cpp:1] : x\n";
  const Case cases[] = {
      {nullptr, false, plain},
      {"", false, plain},
      {"thread", false, "[TIME][INFO][MAT_VISU][@tid][A.cpp:1] : x\n"},
      {"ms", false, "[TIME.mmm][INFO][MAT_VISU][A.cpp:1] : x\n"},
      {"ms thread", false, "[TIME.mmm][INFO][MAT_VISU][@tid][A.cpp:1] : x\n"},
      {" thread  ms thread ", false, "[TIME.mmm][INFO][MAT_VISU][@tid][A.cpp:1] : x\n"},
      {"ms", true, "[][INFO][MAT_VISU][A.cpp:1] : x\n"},
      {"thread", true, "[][INFO][MAT_VISU][@tid][A.cpp:1] : x\n"},
      {"Thread MS", false, plain},
      {"threads millis", false, plain},
      {"thread,ms", false, plain},
  };
  CoutCapture out;
  ScopedTracing tracing;
#if defined(_WIN32)
  const std::string tid = std::to_string(GetCurrentThreadId());
#else
  const std::string tid = std::to_string(gettid());
#endif
  for (const Case& c : cases) {
    const kelmat_test::ScopedEnvVar variable("KelMatTraceHeader", c.header);
    tracing.Set("1");
    const kelmat_test::ScopedTimeStampOff stamps(c.timeOff);
    KelMatTrace(MAT_VISU, INFO).Log("A.cpp", 1) << "x" << std::endl;
    std::string expected = c.line;
    if (const size_t at = expected.find("@tid"); at != std::string::npos) {
      expected.replace(at, 4, tid);
    }
    EXPECT_EQ(out.TakeMasked(), expected) << (c.header != nullptr ? c.header : "(unset)");
  }
}

TEST(ControlFunctions, WriteTheVariablesExactly) {
  ScopedTracing tracing;
  EXPECT_EQ(KelMatTracePrivate::SetActiveTraceNames(1), 0);
  EXPECT_EQ(Env("KelMatTrace"), "1");
  EXPECT_EQ(KelMatTracePrivate::SetActiveTraceNames(0), 0);
  EXPECT_EQ(Env("KelMatTrace"), "(unset)");

  struct Case {
    unsigned char enable;
    std::list<Name> names;
    const char* value;
  };
  const Case cases[] = {
      {1, {}, "1"},
      {1, {MAT_CACHE, MAT_VISU}, "MAT_CACHE MAT_VISU "},
      {1, {MAT_VISU, MAT_VISU}, "MAT_VISU MAT_VISU "},
      {1, {UNKNOWN}, "UNKNOWN "},
      {1, {static_cast<Name>(77)}, "UNKNOWN "},
      {0, {MAT_CACHE}, "(unset)"},
      {2, {Material}, "Material "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KelMatTracePrivate::SetActiveTraceNames(c.enable, c.names), 0);
    EXPECT_EQ(Env("KelMatTrace"), c.value);
  }

  EXPECT_EQ(KelMatTracePrivate::SetActiveTraceLevel(WARNING), 0);
  EXPECT_EQ(Env("KelMatTraceLvl"), "WARNING");
  KelMatTracePrivate::SetActiveTraceNames(0);  // no file is opened, so the path need not exist
  EXPECT_EQ(KelMatTracePrivate::SetTraceOutputFile("some/file.txt"), 0);
  EXPECT_EQ(Env("KelMatTraceOut"), "some/file.txt");
  EXPECT_EQ(KelMatTracePrivate::SetTraceOutputFile(""), 0);
  EXPECT_EQ(Env("KelMatTraceOut"), "(unset)");
}

// -1 only when, after the reload, tracing is on, a file is named and it could
// not be opened; the error line is written then, and only then.
TEST(ControlFunctions, ReportAFileThatCannotBeOpened) {
  TempDir dir;
  CoutCapture out;
  ScopedTracing tracing;
  const std::string good = dir.File("trace.txt");
  const std::string bad = dir.File("missing/trace.txt");
  const std::string error = "Error initializing KelMatTrace, invalid output file : " + bad + "\n";
  using KelMatTracePrivate::SetActiveTraceLevel;
  using KelMatTracePrivate::SetActiveTraceNames;
  using KelMatTracePrivate::SetTraceOutputFile;  // given std::string paths here
  struct Case {
    const char* what;
    std::function<long()> call;
    long result;
    bool errorLine;
  };
  const Case cases[] = {
      {"bad file, tracing off", [&] { return SetTraceOutputFile(bad); }, 0, false},
      {"tracing on with the bad file", [&] { return SetActiveTraceNames(1); }, -1, true},
      {"names, bad file", [&] { return SetActiveTraceNames(1, {MAT_VISU}); }, -1, true},
      {"level, bad file", [&] { return SetActiveTraceLevel(ERROR); }, -1, true},
      {"the bad file named again", [&] { return SetTraceOutputFile(bad); }, -1, true},
      {"tracing off again", [&] { return SetActiveTraceNames(0, {MAT_VISU}); }, 0, false},
      {"level while off", [&] { return SetActiveTraceLevel(INFO); }, 0, false},
      {"tracing on, good file", [&] { return SetTraceOutputFile(good); }, 0, false},
      {"tracing on", [&] { return SetActiveTraceNames(1); }, 0, false},
      {"level, good file kept", [&] { return SetActiveTraceLevel(WARNING); }, 0, false},
      {"standard output", [&] { return SetTraceOutputFile(""); }, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(out.TakeMasked(), c.errorLine ? error : "") << c.what;
  }
}

TEST(ControlFunctions, TakeEffectThroughTheSettings) {
  ScopedTracing tracing;
  KelMatTracePrivate::SetActiveTraceNames(1, {MAT_VISU, MAT_VISU});
  EXPECT_TRUE(Wanted(MAT_VISU, VERBOSE));
  EXPECT_FALSE(Wanted(MAT_CACHE, VERBOSE));
  KelMatTracePrivate::SetActiveTraceNames(1, {UNKNOWN});
  EXPECT_TRUE(Wanted(MAT_CACHE, VERBOSE));
  KelMatTracePrivate::SetActiveTraceNames(1, {});
  EXPECT_TRUE(Wanted(MAT_BROWSER, INFO));
  KelMatTracePrivate::SetActiveTraceNames(0, {MAT_CACHE});
  EXPECT_FALSE(Wanted(MAT_CACHE, ERROR));
  KelMatTracePrivate::SetActiveTraceLevel(ERROR);  // tracing is still off
  EXPECT_EQ(Env("KelMatTraceLvl"), "ERROR");
  EXPECT_FALSE(Wanted(MAT_VISU, ERROR));
  KelMatTracePrivate::SetActiveTraceNames(1);
  EXPECT_TRUE(Wanted(MAT_VISU, ERROR));
  EXPECT_FALSE(Wanted(MAT_VISU, WARNING));
}

TEST(ControlFunctions, ExistingTracesFollowAtTheirNextLog) {
  CoutCapture out;
  ScopedTracing tracing("1");
  KelMatTrace t(MAT_VISU, INFO);
  KelMatTracePrivate::SetActiveTraceNames(0);
  t << "still bound to standard output\n";
  t.Log("A.cpp", 1) << "dropped after Log\n";
  KelMatTracePrivate::SetActiveTraceNames(1);
  t << "still unbound\n";
  t.Log("A.cpp", 2) << "bound again\n";
  EXPECT_EQ(out.TakeMasked(),
            "[TIME][INFO][MAT_VISU] : still bound to standard output\n"
            "[TIME][INFO][MAT_VISU][A.cpp:2] : bound again\n");
}

class Routing : public ::testing::Test {
 protected:
  TempDir dir;
  CoutCapture out;
  ScopedTracing tracing;  // closes the trace file before the directory goes
  const std::string file = dir.File("trace.txt");
  const std::string other = dir.File("other.txt");
};

TEST_F(Routing, StandardOutputWhenNoFileIsNamed) {
  tracing.Set("1");
  KelMatTrace(MAT_VISU, INFO).Log("A.cpp", 1) << "to standard output";
  EXPECT_EQ(out.TakeMasked(), "[TIME][INFO][MAT_VISU][A.cpp:1] : to standard output\n");
}

TEST_F(Routing, FileReceivesTheLinesAndIsTruncatedWhenSetAgain) {
  tracing.Set("1", nullptr, file.c_str());
  KelMatTrace t(MAT_VISU, INFO);
  t.Log("A.cpp", 1) << "first" << std::endl;
  EXPECT_EQ(out.Text(), "");
  KelMatTracePrivate::SetTraceOutputFile(file.c_str());  // same path: opened anew
  t.Log("A.cpp", 2) << "second" << std::endl;
  KelMatTracePrivate::SetTraceOutputFile(other.c_str());
  EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value()),
            "[TIME][INFO][MAT_VISU][A.cpp:2] : second\n");
  KelMatTracePrivate::SetTraceOutputFile("");  // back to standard output; other.txt closed
  t.Log("A.cpp", 3) << "third" << std::endl;
  EXPECT_EQ(ReadFile(other), "");
  EXPECT_EQ(out.TakeMasked(), "[TIME][INFO][MAT_VISU][A.cpp:3] : third\n");
}

TEST_F(Routing, LevelAndNameChangesContinueTheFile) {
  tracing.Set("1", nullptr, file.c_str());
  KelMatTrace t(MAT_VISU, ERROR);
  t.Log("A.cpp", 1) << "before" << std::endl;
  KelMatTracePrivate::SetActiveTraceLevel(WARNING);
  t.Log("A.cpp", 2) << "after the level" << std::endl;
  KelMatTracePrivate::SetActiveTraceNames(1, {MAT_VISU});
  t.Log("A.cpp", 3) << "after the names" << std::endl;
  KelMatTracePrivate::SetActiveTraceNames(0);
  t << "stale binding, tracing off: not written" << std::endl;
  t.Log("A.cpp", 4) << "unbound: not written" << std::endl;
  KelMatTracePrivate::SetActiveTraceNames(1);
  t.Log("A.cpp", 5) << "on again" << std::endl;
  KelMatTracePrivate::SetTraceOutputFile("");
  EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value()),
            "[TIME][ERROR][MAT_VISU][A.cpp:1] : before\n"
            "[TIME][ERROR][MAT_VISU][A.cpp:2] : after the level\n"
            "[TIME][ERROR][MAT_VISU][A.cpp:3] : after the names\n"
            "[TIME][ERROR][MAT_VISU][A.cpp:5] : on again\n");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(Routing, LevelChangeOpensAFileNamedMeanwhileInTheEnvironment) {
  // The environment is the source of truth: a control call reloads all three
  // variables before it decides whether the open file is kept.
  tracing.Set("1", nullptr, file.c_str());
  KelPutEnv(("KelMatTraceOut=" + other).c_str());
  EXPECT_EQ(KelMatTracePrivate::SetActiveTraceLevel(INFO), 0);
  KelMatTrace(MAT_VISU, INFO).Log("A.cpp", 1) << "to the other file" << std::endl;
  KelMatTracePrivate::SetTraceOutputFile("");
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(other).value_or("(none)")),
            "[TIME][INFO][MAT_VISU][A.cpp:1] : to the other file\n");
}

TEST_F(Routing, StaleBindingNeverWritesThroughAReplacedFile) {
  tracing.Set("1", nullptr, file.c_str());
  KelMatTrace t(MAT_VISU, INFO);
  t.Log("A.cpp", 1) << "bound to the first file";
  KelMatTracePrivate::SetTraceOutputFile(other.c_str());
  KelMatTracePrivate::SetTraceOutputFile(file.c_str());
  // No Log(): the trace still holds the binding made before both reloads,
  // to the router's file stream, which writes into the file open now. The
  // line goes on there without a header, as a re-bound line does.
  t << " and written after two reloads" << std::endl;
  KelMatTracePrivate::SetTraceOutputFile("");
  t << "the file is closed now: dropped" << std::endl;
  EXPECT_EQ(ReadFile(other), "");
  EXPECT_EQ(ReadFile(file).value_or(""), " and written after two reloads\n");
  EXPECT_EQ(out.Text(), "");
}

#if defined(__linux__)
TEST_F(Routing, AFlushThatLosesItsLinesSaysSoAndTheNextFileStartsClean) {
  // /dev/full takes nothing: the flush reports the loss, the stream stays
  // good and throws nothing; a file opened afterwards holds its own lines
  // only, with no word of the loss.
  tracing.Set("1", nullptr, "/dev/full");
  KelMatTrace t(MAT_VISU, INFO);
  t.Log("A.cpp", 1) << "lost" << std::endl;
  EXPECT_EQ(KelMatTracePrivate::FlushTraceFile(), -1);
  EXPECT_TRUE(t.good());
  EXPECT_EQ(KelMatTracePrivate::SetTraceOutputFile(file.c_str()), 0);
  t.Log("A.cpp", 2) << "kept" << std::endl;
  EXPECT_EQ(KelMatTracePrivate::FlushTraceFile(), 0);
  EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")),
            "[TIME][INFO][MAT_VISU][A.cpp:2] : kept\n");
}
#endif

TEST_F(Routing, KelMatTraceFlushWritesEachEndedLineOutAtOnce) {
  // Unset, or set and empty: ended lines wait in the buffer until a control
  // call or the unload. Set: each is in the file the moment it ends; an open
  // line waits. FlushTraceFile() writes the ended ones out on demand either
  // way.
  struct Row {
    const char* what;
    const char* flush;
    bool eachLine;
  };
  for (const Row& row :
       {Row{"unset", nullptr, false}, Row{"empty", "", false}, Row{"set", "1", true}}) {
    SCOPED_TRACE(row.what);
    const kelmat_test::ScopedEnvVar variable("KelMatTraceFlush", row.flush);
    tracing.Set("1", nullptr, file.c_str());
    KelMatTrace t(MAT_VISU, INFO);
    t.Log("A.cpp", 1) << "first" << std::endl;
    const std::string first = "[TIME][INFO][MAT_VISU][A.cpp:1] : first\n";
    EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")), row.eachLine ? first : "");
    // A line feed inside a run ends its line too; the run's rest stays open.
    t.Log("A.cpp", 2) << "second\nopen";
    const std::string ended = first + "[TIME][INFO][MAT_VISU][A.cpp:2] : second\n";
    EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")), row.eachLine ? ended : "");
    EXPECT_EQ(KelMatTracePrivate::FlushTraceFile(), 0);
    EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")), ended);
    t << std::endl;
  }
}

// KelMatTraceFlush naming a level: a line whose header shows that level or a
// more severe one is in the file the moment it ends; any other value, set and
// not empty, writes every line out ("0" and "off" too); unset or empty, none.
TEST_F(Routing, KelMatTraceFlushChoosesTheLinesWrittenOutAtOnce) {
  struct Case {
    const char* flush;
    Level shown;
    bool atOnce;
  };
  const Case cases[] = {
      {nullptr, ERROR, false},    {"", ERROR, false},         {"1", VERBOSE, true},
      {"0", INFO, true},          {"off", INFO, true},        {"ERROR", ERROR, true},
      {"ERROR", WARNING, false},  {"WARNING", WARNING, true}, {"WARNING", ERROR, true},
      {"WARNING", INFO, false},   {"INFO", VERBOSE, false},   {"INFO", INFO, true},
      {"VERBOSE", VERBOSE, true}, {"warning", INFO, true},    {"ERROR ", INFO, true},
  };
  for (const Case& c : cases) {
    const kelmat_test::ScopedEnvVar variable("KelMatTraceFlush", c.flush);
    tracing.Set("1", nullptr, file.c_str());  // reloaded; the file opened anew
    KelMatTrace t(MAT_VISU, VERBOSE);
    t.Log(c.shown, "A.cpp", 1) << "line" << std::endl;
    const std::string line =
        "[TIME][" + std::string(Level_ToStr(c.shown)) + "][MAT_VISU][A.cpp:1] : line\n";
    EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")), c.atOnce ? line : "")
        << "KelMatTraceFlush " << (c.flush != nullptr ? c.flush : "(unset)") << ", "
        << Level_ToStr(c.shown);
  }
}

// At a level: the line that asks goes out when it ends, with the ended lines
// before it, whichever way it was written; the lines after it wait again.
TEST_F(Routing, KelMatTraceFlushAtALevelWritesOutThoseLinesAsTheyEnd) {
  const kelmat_test::ScopedEnvVar variable("KelMatTraceFlush", "WARNING");
  tracing.Set("1", nullptr, file.c_str());
  KelMatTrace info(MAT_VISU, INFO);
  KelMatTrace warning(MAT_VISU, WARNING);
  const std::string h = "[TIME][INFO][MAT_VISU]";
  const std::string w = "[TIME][WARNING][MAT_VISU]";
  std::string written;
  int statementLine = 0;
  struct Step {
    const char* what;
    std::function<void()> write;
    std::string out;  // what reaches the file at once
  };
  const Step steps[] = {
      {"INFO waits", [&] { info.Log("A.cpp", 1) << "buffered" << std::endl; }, ""},
      {"an open WARNING line waits", [&] { warning.Log("A.cpp", 2) << "open"; }, ""},
      {"its end in a run takes the INFO line with it", [&] { warning << ", ended\n"; },
       h + "[A.cpp:1] : buffered\n" + w + "[A.cpp:2] : open, ended\n"},
      {"the level shown decides",
       [&] { info.Log(WARNING, "A.cpp", 4) << "shown as WARNING" << std::endl; },
       w + "[A.cpp:4] : shown as WARNING\n"},
      {"shown as INFO: waits",
       [&] { warning.Log(INFO, "A.cpp", 5) << "shown as INFO" << std::endl; }, ""},
      {"ended in a run whose rest is an INFO line",
       [&] { info.Log(ERROR, "A.cpp", 6) << "first\nsecond"; },
       h + "[A.cpp:5] : shown as INFO\n[TIME][ERROR][MAT_VISU][A.cpp:6] : first\n"},
      {"the INFO line's end waits", [&] { info << ", ended" << std::endl; }, ""},
      {"a block's lines go as its first",
       [&] {
         warning.Log("A.cpp", 8);
         warning.BeginMultiLine();
         warning << "block\n"
                 << "continued\n";
       },
       h + " : second, ended\n" + w + "[A.cpp:8] : block\n    continued\n"},
      {"and its end too", [&] { warning.EndMultiLine(); }, ""},
      {"a statement, collected",
       [&] {
         statementLine = __LINE__ + 1;
         KELMAT_TRACE_LEVEL(info, ERROR) << "statement" << std::endl;
       },
       "[TIME][ERROR][MAT_VISU][config_test.cpp:@line] : statement\n"},
      {"an INFO statement waits", [&] { KELMAT_TRACE(info) << "INFO statement" << std::endl; }, ""},
  };
  for (const Step& step : steps) {
    step.write();
    std::string atOnce = step.out;
    if (const size_t at = atOnce.find("@line"); at != std::string::npos) {
      atOnce.replace(at, 5, std::to_string(statementLine));
    }
    written += atOnce;
    EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")), written) << step.what;
  }
}

// KelMatTraceAppend set and not empty: a file opened by a control call keeps
// what it held; unset or empty, it is emptied as before.
TEST_F(Routing, KelMatTraceAppendContinuesTheFileOpened) {
  for (const char* append : {static_cast<const char*>(nullptr), "", "1", "0"}) {
    const bool appends = append != nullptr && *append != '\0';
    const kelmat_test::ScopedEnvVar variable("KelMatTraceAppend", append);
    {
      std::ofstream earlier(file, std::ios::binary | std::ios::trunc);
      earlier << "an earlier run\n";
    }
    tracing.Set("1", nullptr, file.c_str());
    KelMatTrace(MAT_VISU, INFO).Log("A.cpp", 1) << "this run" << std::endl;
    KelMatTracePrivate::SetTraceOutputFile("");
    EXPECT_EQ(kelmat_test::MaskTimes(ReadFile(file).value_or("")),
              std::string(appends ? "an earlier run\n" : "") +
                  "[TIME][INFO][MAT_VISU][A.cpp:1] : this run\n")
        << "KelMatTraceAppend " << (append != nullptr ? append : "(unset)");
  }
}

// A write that failed is reported by the next FlushTraceFile(), and by every
// one until the file is opened anew: the stream drops the lines meanwhile.
TEST_F(Routing, FlushTraceFileReportsAnEarlierFailedWrite) {
#if defined(_WIN32)
  GTEST_SKIP() << "no /dev/full";
#else
  tracing.Set("1", nullptr, "/dev/full");
  KelMatTrace t(MAT_VISU, INFO);
  EXPECT_EQ(KelMatTracePrivate::FlushTraceFile(), 0);        // nothing to write yet
  t.Log("A.cpp", 1) << std::string(2000, 'x') << std::endl;  // written at once, and lost
  t.Log("A.cpp", 2) << "dropped" << std::endl;
  EXPECT_EQ(KelMatTracePrivate::FlushTraceFile(), -1);
  EXPECT_EQ(KelMatTracePrivate::FlushTraceFile(), -1);
  KelMatTracePrivate::SetTraceOutputFile(file.c_str());
  EXPECT_EQ(KelMatTracePrivate::FlushTraceFile(), 0);
#endif
}

TEST_F(Routing, UnopenableFileGivesOneErrorLinePerReload) {
  const std::string bad = dir.File("missing/trace.txt");
  tracing.Set("1", nullptr, bad.c_str());
  const std::string error = "Error initializing KelMatTrace, invalid output file : " + bad + "\n";
  EXPECT_EQ(out.TakeMasked(), error);
  KelMatTrace t(MAT_VISU, ERROR);
  EXPECT_FALSE(t.IsActive());
  t << "nowhere\n";
  KelMatTracePrivate::SetActiveTraceLevel(ERROR);  // tries the file again
  EXPECT_EQ(out.TakeMasked(), error);
  EXPECT_FALSE(t.Log("A.cpp", 1).IsActive());
  KelMatTracePrivate::SetTraceOutputFile(file.c_str());
  EXPECT_TRUE(t.Log("A.cpp", 2).IsActive());
  EXPECT_EQ(out.Text(), "");
}

TEST_F(Routing, TracingOffCreatesNoFile) {
  tracing.Set(nullptr, nullptr, file.c_str());
  KelMatTrace(MAT_VISU, ERROR).Log("A.cpp", 1) << "dropped\n";
  KelMatTracePrivate::SetActiveTraceLevel(ERROR);
  EXPECT_FALSE(ReadFile(file).has_value());
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
