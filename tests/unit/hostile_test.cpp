// Outputs that fail or cannot be opened, huge and odd input, and storms of
// control calls: each in a process of its own that must exit normally and
// leave exactly the expected text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TraceModel.h"

namespace {

using kelmat_test::EnvChanges;
using kelmat_test::ReadFile;
using kelmat_test::RunChild;
using kelmat_test::TempDir;

const EnvChanges kTracing{{"KelMatTrace", "1"}, {"MAT_NO_TIME_TRACE", "1"}};
const std::string kBefore = "[][INFO][MAT_VISU][Hostile.cpp:1] : before\n";
const std::string kRecovered = "[][INFO][MAT_VISU][Hostile.cpp:3] : recovered\n";

std::string ErrorLine(const std::string& path) {
  return "Error initializing KelMatTrace, invalid output file : " + path + "\n";
}

std::string AfterLines() {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "[][INFO][MAT_VISU][Hostile.cpp:2] : after " + std::to_string(i) + "\n";
  }
  return text;
}

// The output switched to a path that fails in some way: each run gives the
// error line when the path cannot be opened, and nothing else on standard
// output; the path then holds what its row says, and a good file named
// afterwards gets the next line.
TEST(HostileOutput, BadPathsGiveTheErrorLineOrFailQuietlyAndTracingRecovers) {
  namespace fs = std::filesystem;
  TempDir dir;
  // The driver may give up root, and must still create its recovery file.
  fs::permissions(dir.Path(), fs::perms::all);
  const std::string kNotRead = "(not read)";  // a directory, or a device that never ends
  struct Case {
    const char* what;
    std::string path;
    std::string out;
    std::string afterwards;      // what the path holds then; "(none)": nothing to read
    const char* kept = nullptr;  // the content of a read-only file made beforehand
  };
  const std::string nonUtf8 = dir.File("trace-\xff\xfe\x80.txt");
  const std::string readOnly = dir.File("read-only.txt");
  std::vector<Case> cases = {
    {"a directory", dir.Path(), kBefore + ErrorLine(dir.Path()), kNotRead},
    {"a missing parent directory", dir.File("missing/trace.txt"),
     kBefore + ErrorLine(dir.File("missing/trace.txt")), "(none)"},
    {"a 10 KB long path", dir.Path() + "/" + std::string(10240, 'x'),
     kBefore + ErrorLine(dir.Path() + "/" + std::string(10240, 'x')), "(none)"},
    {"bytes that are not UTF-8, used as given", nonUtf8, kBefore, AfterLines()},
#if !defined(_WIN32)
    {"a full device: every write fails silently", "/dev/full", kBefore, kNotRead},
    // Given up root before naming the file: root writes through permission
    // bits, so only another user sees a read-only file as such.
    {"a read-only file, left as it was", readOnly, kBefore + ErrorLine(readOnly), "kept", "kept"},
#endif
  };
  int run = 0;
  for (const Case& c : cases) {
    const std::string recovery = dir.File("recovery-" + std::to_string(++run) + ".txt");
    if (c.kept != nullptr) {
      { std::ofstream(c.path) << c.kept; }
      fs::permissions(c.path,
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const std::string asNobody = c.kept != nullptr ? "1" : "0";
    const auto r = RunChild(HOSTILE_DRIVER_PATH, {"switch", c.path, recovery, asNobody}, kTracing);
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    if (c.afterwards != kNotRead) {
      EXPECT_EQ(ReadFile(c.path).value_or("(none)"), c.afterwards) << c.what;
    }
    EXPECT_EQ(ReadFile(recovery), kRecovered) << c.what;
  }
}

#if !defined(_WIN32)
TEST(HostileOutput, ThrowingStandardOutputNeverLetsAnExceptionOut) {
  // The application set std::cout's exception mask and its standard output
  // is full: neither the error line nor trace lines may throw out of the
  // library; the trace stream records the failure in its own state.
  TempDir dir;
  const std::string bad = dir.File("missing/trace.txt");
  const auto r = RunChild(HOSTILE_DRIVER_PATH, {"throwing-cout", bad}, kTracing);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "survived, trace bad=1\n");
}
#endif

TEST(HostileOutput, ErrorLineIsOnStandardOutputBeforeAQuickExit) {
  // std::_Exit() flushes no stream: the line must have been flushed with it.
  TempDir dir;
  const std::string bad = dir.File("missing/trace.txt");
  const auto r = RunChild(HOSTILE_DRIVER_PATH, {"error-then-_exit", bad}, kTracing);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, ErrorLine(bad));
}

TEST(HostileInput, HugeNameListWithGarbageIsParsedCorrectly) {
#if defined(_WIN32)
  GTEST_SKIP() << "a Windows environment variable holds at most 32767 characters";
#endif
  const auto r = RunChild(HOSTILE_DRIVER_PATH, {"names-1mib"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "MAT_QRVN INFO=0\nMAT_QRVN WARNING=1\n"
            "Material INFO=0\nMaterial WARNING=1\n"
            "MAT_VISU INFO=0\nMAT_VISU WARNING=0\n"
            "MAT_CACHE INFO=0\nMAT_CACHE WARNING=0\n");
}

TEST(HostileInput, EveryByteValueReachesTheFileIntact) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  EnvChanges env = kTracing;
  env["KelMatTraceOut"] = file;
  const auto r = RunChild(HOSTILE_DRIVER_PATH, {"bytes"}, env);
  EXPECT_EQ(r.exitCode, 0);
  std::string all;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n') all += static_cast<char>(b);
  }
  std::string expected;
  for (int line = 1; line <= 3; ++line) {
    expected += "[][INFO][MAT_VISU][Bytes.cpp:" + std::to_string(line) + "] : " + all + "\n";
  }
  EXPECT_EQ(ReadFile(file), expected);
}

TEST(HostileInput, FiftyMegabyteLineWithoutLineFeedIsEndedAtExit) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  EnvChanges env = kTracing;
  env["KelMatTraceOut"] = file;
  const auto r = RunChild(HOSTILE_DRIVER_PATH, {"long-line", "50"}, env);
  EXPECT_EQ(r.exitCode, 0);
  const std::string header = "[][INFO][MAT_VISU][Long.cpp:1] : ";
  const std::string text = ReadFile(file).value_or("");
  ASSERT_EQ(text.size(), header.size() + (50u << 20) + 1);
  EXPECT_EQ(text.compare(0, header.size(), header), 0);
  EXPECT_EQ(text.back(), '\n');
  size_t wrong = 0;
  for (size_t i = 0; i < (50u << 20); ++i) {
    wrong += text[header.size() + i] != static_cast<char>('a' + i % (1u << 20) % 26);
  }
  EXPECT_EQ(wrong, 0u);
}

// What the storm driver leaves on standard output and in the file, as the
// reference model predicts it: the same calls in the same order, the traces'
// bindings kept or renewed as the driver keeps or renews them.
struct StormOutputs {
  std::string out;
  std::string file;
};

StormOutputs PredictStorm(const std::string& file, const std::string& bad, bool withLog) {
  using namespace KelMatTraceConst;
  using namespace kelmat_model;
  struct Trace {
    NamedTraceModel named;
    LineModel line;
    Output target;
  };
  RouterModel router;
  router.settings = {"1", "", file};
  router.Reload(false, true);  // at load
  bool opens = true;
  const auto control = [&](bool keepSamePath) { router.Reload(keepSamePath, opens); };
  const auto bind = [&](Trace& t) {
    t.target = router.TargetFor(t.named.defaultName, t.named.defaultLevel);
  };
  const auto write = [&](Trace& t, const std::string& bytes) {
    t.line.Write(
        bytes, t.target != Output::None, [&] { return t.named.Header(""); },
        [&](const std::string& text) { router.Write(t.target, text); });
  };
  Trace info{NamedTraceModel(MAT_VISU, INFO), {}, Output::None};
  bind(info);
  Trace late{NamedTraceModel(MAT_VISU, ERROR), {}, Output::None};
  for (int i = 0; i < 10000; ++i) {
    switch (i % 6) {
      case 0:
      case 1:
      case 2:
        router.settings.path = i % 6 == 0 ? file : i % 6 == 1 ? "" : bad;
        opens = i % 6 != 2;
        control(false);
        break;
      case 3:
        router.settings.names = NamesValue(0, {});
        control(true);
        break;
      case 4:
        router.settings.names = NamesValue(1, {MAT_VISU, MAT_CACHE});
        control(true);
        break;
      case 5:
        router.settings.level = LevelText(i % 4 == 1 ? ERROR : INFO);
        control(true);
        break;
    }
    if (i % 7 == 0) {
      late = Trace{NamedTraceModel(MAT_VISU, ERROR), {}, Output::None};
      bind(late);
    }
    if (withLog) {
      info.named.Log("Storm.cpp", i);
      bind(info);
      late.named.Log("Storm.cpp", i);
      bind(late);
    }
    write(info, "storm " + std::to_string(i) + "\n");
    write(late, "late storm " + std::to_string(i) + "\n");
  }
  return {router.cout, router.files[file]};
}

TEST(HostileControl, StormOfControlCallsWhileTracing) {
  TempDir dir;
  const std::string file = dir.File("trace.txt");
  const std::string bad = dir.File("missing/trace.txt");
  for (const char* mode : {"log", "no-log"}) {
    EnvChanges env = kTracing;
    env["KelMatTraceOut"] = file;
    const auto r = RunChild(HOSTILE_DRIVER_PATH, {"storm", file, bad, mode}, env);
    EXPECT_EQ(r.exitCode, 0) << mode;
    EXPECT_EQ(r.err, "") << mode;
    // Every line where it belongs, byte for byte.
    const StormOutputs expected = PredictStorm(file, bad, std::string(mode) == "log");
    EXPECT_EQ(r.out, expected.out) << mode;
    EXPECT_EQ(ReadFile(file).value_or("(none)"), expected.file) << mode;
    // The prediction is no empty one: both traces reach an output, the file
    // gets lines and standard output the error lines.
    const std::string both = expected.out + expected.file;
    EXPECT_NE(both.find("] : storm "), std::string::npos) << mode;
    EXPECT_NE(both.find("] : late storm "), std::string::npos) << mode;
    EXPECT_NE(expected.file.find("storm "), std::string::npos) << mode;
    EXPECT_NE(expected.out.find(ErrorLine(bad)), std::string::npos) << mode;
  }
}

}  // namespace
