// The trace streams take shortcuts (runs written in blocks, writes straight
// into a plain target's buffer, headers assembled in one buffer). Here random
// sequences of operations run through the real classes and through the
// reference model (TraceModel.h) done the plain way: one overflow per
// character, each character put with the target's put(), each header written
// with the target's write(), the named-trace header appended piece by piece.
// Bytes, state bits, flushes and header calls must all agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <ios>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FlushCountingBuf.h"
#include "KelMatTrace.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"
#include "KelMatTraceStream.h"
#include "RecordingBuf.h"
#include "TraceEnvironment.h"
#include "TraceModel.h"

namespace {

using kelmat_test::RecordingBuf;

// A buffered target, as files and string streams are: runs land in its put
// area, so the direct path writes through sputn into memory.
using BufferedBuf = kelmat_test::FlushCountingBuf;

// The kinds of target: each takes a different path through the buffer.
enum TargetKind {
  kBuffered,  // a derived string buffer: its own sputn()
  kString,    // the standard string buffer: runs copied into its put area
  kFile,      // the standard file buffer, with a small area: copies and direct writes
  kLimited,   // fails after a number of bytes
  kUnitbuf,
  kTied,
  kThrowing,  // fails after a number of bytes and has badbit in its exception mask
  kFailed,    // failbit set from the start
  kTargetKinds
};

// One target of each kind, with what it needs around it.
struct Target {
  explicit Target(TargetKind kind, size_t limit)
      : recording(kind == kLimited || kind == kThrowing ? limit : static_cast<size_t>(-1)),
        out(kind == kBuffered ? static_cast<std::streambuf*>(&buffered)
            : kind == kString ? static_cast<std::streambuf*>(&plain)
            : kind == kFile   ? static_cast<std::streambuf*>(&file)
                              : &recording),
        tiedTo(&tiedBuf) {
    if (kind == kFile) {
      static int files = 0;
      path = scratch.File("target" + std::to_string(files++));
      file.pubsetbuf(fileArea, sizeof fileArea);
      file.open(path, std::ios::out | std::ios::binary);
    }
    if (kind == kUnitbuf) out.setf(std::ios::unitbuf);
    if (kind == kTied) out.tie(&tiedTo);
    if (kind == kThrowing) out.exceptions(std::ios::badbit);
    if (kind == kFailed) out.setstate(std::ios::failbit);
  }
  // Flushes a file target to read it back; both sides are flushed alike.
  std::string Text() const {
    if (file.is_open()) file.pubsync();
    return buffered.str() + plain.str() + recording.text +
           (path.empty() ? std::string() : kelmat_test::ReadFile(path).value_or(""));
  }
  int Syncs() const { return buffered.syncs + recording.syncs + tiedBuf.syncs * 1000; }

  kelmat_test::TempDir scratch;
  std::string path;
  char fileArea[64];
  BufferedBuf buffered;
  std::stringbuf plain;
  mutable std::filebuf file;
  RecordingBuf recording;
  BufferedBuf tiedBuf;
  std::ostream out;
  std::ostream tiedTo;
};

// Text, state bits and flushes agree.
::testing::AssertionResult SameTarget(const Target& real, const Target& model) {
  if (real.Text() != model.Text()) {
    return ::testing::AssertionFailure()
           << "text \"" << real.Text() << "\", model \"" << model.Text() << "\"";
  }
  if (real.out.rdstate() != model.out.rdstate()) {
    return ::testing::AssertionFailure()
           << "state " << real.out.rdstate() << ", model " << model.out.rdstate();
  }
  if (real.Syncs() != model.Syncs()) {
    return ::testing::AssertionFailure()
           << "flushes " << real.Syncs() << ", model " << model.Syncs();
  }
  return ::testing::AssertionSuccess();
}

// Header texts change at every call and show how much the target held at the
// call, so equal bytes prove equal header moments.
struct HeaderLog {
  std::vector<std::string> calls;
  std::string Next(const Target* target) {
    std::string header = "<" + std::to_string(calls.size()) + "@" +
                         std::to_string(target != nullptr ? target->Text().size() : 0) + "> ";
    calls.push_back(header);
    return header;
  }
};

// Which header a stream asks for.
enum HeaderKind { kCounting, kFixed, kBase };

// The real stream under test; `bound` is the test's own record of its target.
class RealStream : public KelMatTraceStream {
 public:
  RealStream(Target* target, HeaderLog* log)
      : KelMatTraceStream(target != nullptr ? &target->out : nullptr), bound(target), log_(log) {}
  KelUnicodeString GetLineHeader() override { return log_->Next(bound).c_str(); }
  Target* bound;

 private:
  HeaderLog* log_;
};

// The model's line mechanics over a real target, one character at a time.
class ModelBuf : public std::streambuf {
 public:
  std::ostream* target = nullptr;
  kelmat_model::LineModel line;
  std::function<std::string()> header;  // empty: no owner header calls at all

  ~ModelBuf() override {
    if (!line.EndsLineWhenDestroyed(target != nullptr)) return;
    try {
      target->put('\n');
      target->flush();
    } catch (...) {
    }
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return 0;
    const char c = traits_type::to_char_type(ch);
    line.Put(
        c, target != nullptr,
        [this] {
          const std::string text = header ? header() : std::string();
          target->write(text.data(), static_cast<std::streamsize>(text.size()));
        },
        [this, c] { target->put(c); });
    return target != nullptr ? ch : 0;
  }
};

class ModelStream : public std::ostream {
 public:
  ModelStream() : std::ostream(nullptr) { rdbuf(&buf); }
  ModelBuf buf;
};

// A stream under test and its model, side by side.
struct Pair {
  std::unique_ptr<KelMatTraceStream> real;
  std::unique_ptr<ModelStream> model;
  Target* realBound = nullptr;
  Target* modelBound = nullptr;
  HeaderLog realLog;
  HeaderLog modelLog;
};

class World {
 public:
  explicit World(std::mt19937& random) : random_(random) {
    std::uniform_int_distribution<size_t> limit(0, 400);
    for (int k = 0; k < kTargetKinds; ++k) {
      const size_t l = limit(random_);
      realTargets_.push_back(std::make_unique<Target>(static_cast<TargetKind>(k), l));
      modelTargets_.push_back(std::make_unique<Target>(static_cast<TargetKind>(k), l));
    }
  }

  void AddStream(HeaderKind kind, int target) {
    auto pair = std::make_unique<Pair>();
    Pair& p = *pair;
    p.realBound = RealTarget(target);
    p.modelBound = ModelTarget(target);
    std::ostream* realOut = p.realBound != nullptr ? &p.realBound->out : nullptr;
    if (kind == kCounting) {
      p.real = std::make_unique<RealStream>(p.realBound, &p.realLog);
    } else if (kind == kFixed) {
      p.real = std::make_unique<KelMatTraceFixedHeader>(realOut, "- ");
    } else {
      p.real = std::make_unique<KelMatTraceStream>(realOut);
    }
    p.model = std::make_unique<ModelStream>();
    p.model->buf.target = p.modelBound != nullptr ? &p.modelBound->out : nullptr;
    if (kind == kCounting) {
      p.model->buf.header = [&p]() { return p.modelLog.Next(p.modelBound); };
    } else if (kind == kFixed) {
      p.model->buf.header = [] { return std::string("- "); };
    }
    pairs_.push_back(std::move(pair));
  }

  // One random operation on one random stream.
  void Step() {
    if (pairs_.empty()) AddStream(static_cast<HeaderKind>(Pick(3)), Pick(kTargetKinds + 1) - 1);
    Pair& p = *pairs_[static_cast<size_t>(Pick(static_cast<int>(pairs_.size())))];
    switch (Pick(12)) {
      case 0: {
        const char c = "ab\n\n"[Pick(4)];
        Both(p, [c](std::ostream& s) { s.put(c); });
        break;
      }
      case 1:
      case 2: {
        const std::string run = RandomRun();
        Both(p, [&run](std::ostream& s) {
          s.write(run.data(), static_cast<std::streamsize>(run.size()));
        });
        break;
      }
      case 3: {
        const std::string run = RandomRun();
        const char* const text = run.c_str();
        Both(
            p, [&run, text](auto& s) { s << run << ' ' << text; }, Pick(2) == 0);
        break;
      }
      case 4:
        Both(
            p, [](auto& s) { s << std::endl; }, Pick(2) == 0);
        break;
      case 5: {
        const int value = static_cast<int>(random_()) % 100000;
        Both(
            p,
            [value](auto& s) { s << value << ' ' << std::setw(6) << "pad" << '\n'
                                 << std::flush; },
            Pick(2) == 0);
        break;
      }
      case 6:
        Both(p, [](std::ostream& s) { s.flush(); });
        break;
      case 7:
      case 8: {
        // Re-binding by move assignment, to any target or to none.
        const int target = Pick(kTargetKinds + 1) - 1;
        Target* real = RealTarget(target);
        KelMatTraceStream source(real != nullptr ? &real->out : nullptr);
        *p.real = std::move(source);
        p.realBound = real;
        if (auto* counting = dynamic_cast<RealStream*>(p.real.get())) counting->bound = real;
        p.modelBound = ModelTarget(target);
        p.model->buf.target = p.modelBound != nullptr ? &p.modelBound->out : nullptr;
        break;
      }
      case 9: {
        // A moved-into stream: same target and open line, the base header.
        auto pair = std::make_unique<Pair>();
        pair->real = std::make_unique<KelMatTraceStream>(std::move(*p.real));
        pair->realBound = p.realBound;
        pair->modelBound = p.modelBound;
        pair->model = std::make_unique<ModelStream>();
        pair->model->buf.target = p.model->buf.target;
        pair->model->buf.line.atLineStart = p.model->buf.line.atLineStart;
        pairs_.push_back(std::move(pair));
        break;
      }
      case 10:
        if (pairs_.size() > 1 || Pick(4) == 0) Destroy(p);
        break;
      default:
        AddStream(static_cast<HeaderKind>(Pick(3)), Pick(kTargetKinds + 1) - 1);
        break;
    }
  }

  void DestroyAll() {
    while (!pairs_.empty()) Destroy(*pairs_.back());
  }

  // Everything observable must agree.
  void Compare(const std::string& where) const {
    for (int k = 0; k < kTargetKinds; ++k) {
      ASSERT_TRUE(
          SameTarget(*realTargets_[static_cast<size_t>(k)], *modelTargets_[static_cast<size_t>(k)]))
          << where << ", target kind " << k;
    }
    for (const auto& p : pairs_) {
      ASSERT_EQ(p->real->rdstate(), p->model->rdstate()) << where;
      ASSERT_EQ(p->real->IsActive(), p->model->buf.target != nullptr) << where;
      ASSERT_EQ(p->realLog.calls, p->modelLog.calls) << where;
    }
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  Target* RealTarget(int k) { return k < 0 ? nullptr : realTargets_[static_cast<size_t>(k)].get(); }
  Target* ModelTarget(int k) {
    return k < 0 ? nullptr : modelTargets_[static_cast<size_t>(k)].get();
  }

  // Runs of text with line feeds anywhere: leading, doubled, trailing, alone.
  std::string RandomRun() {
    std::string run;
    const int length = Pick(40);
    for (int i = 0; i < length; ++i) run += "abcdefgh\n\n"[Pick(10)];
    // Now and then a run longer than a file buffer writes at once.
    if (Pick(20) == 0) run += std::string(static_cast<size_t>(Pick(1200)), 'L');
    return run;
  }

  // Runs `operation` on the real stream and on the model. With `own`, the
  // real stream is given as its own type, so that the trace streams' own
  // insertion operators are chosen; otherwise, like the model, as a plain
  // std::ostream, which takes the standard ones.
  template <typename Operation>
  void Both(Pair& p, Operation operation, bool own = false) {
    if (own) {
      operation(*p.real);
    } else {
      operation(static_cast<std::ostream&>(*p.real));
    }
    operation(static_cast<std::ostream&>(*p.model));
  }

  void Destroy(Pair& p) {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if (it->get() != &p) continue;
      const std::vector<std::string> realCalls = p.realLog.calls;
      const std::vector<std::string> modelCalls = p.modelLog.calls;
      p.real.reset();
      p.model.reset();
      EXPECT_EQ(realCalls, modelCalls);
      pairs_.erase(it);
      return;
    }
  }

  std::mt19937& random_;
  std::vector<std::unique_ptr<Target>> realTargets_;
  std::vector<std::unique_ptr<Target>> modelTargets_;
  std::vector<std::unique_ptr<Pair>> pairs_;
};

TEST(Differential, LineMechanicsMatchThePerCharacterModel) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    World world(random);
    for (int step = 0; step < 40; ++step) {
      world.Step();
      world.Compare("seed " + std::to_string(seed) + ", step " + std::to_string(step));
      if (::testing::Test::HasFatalFailure()) return;
    }
    world.DestroyAll();
    world.Compare("seed " + std::to_string(seed) + ", after destruction");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A target that refuses a character in the middle of a run written as one
// block: the run stops there, the refused character fails as its put() would
// have, and the rest meet a bad target one by one. Every limit puts the
// refusal at another place of the line, the last character of a run
// included, after which nothing else is written.
TEST(Differential, ShortBlockWritesMatchThePerCharacterModel) {
  const char* const runs[] = {"a", "abc", "ab\n", "a\nb", "abc\n\n", "\n", "abcdefgh"};
  for (size_t limit = 0; limit < 20; ++limit) {
    for (const char* run : runs) {
      const std::string where = "limit " + std::to_string(limit) + ", run \"" + run + "\"";
      Target realTarget(kLimited, limit);
      Target modelTarget(kLimited, limit);
      HeaderLog realLog;
      HeaderLog modelLog;
      {
        RealStream real(&realTarget, &realLog);
        ModelStream model;
        model.buf.target = &modelTarget.out;
        model.buf.header = [&] { return modelLog.Next(&modelTarget); };
        for (std::ostream* s :
             {static_cast<std::ostream*>(&real), static_cast<std::ostream*>(&model)}) {
          s->put('x');  // the run below goes in the middle of a line
          s->write(run, static_cast<std::streamsize>(std::strlen(run)));
        }
        ASSERT_TRUE(SameTarget(realTarget, modelTarget)) << where;
        ASSERT_EQ(real.rdstate(), model.rdstate()) << where;
      }
      ASSERT_TRUE(SameTarget(realTarget, modelTarget)) << where << ", after destruction";
      ASSERT_EQ(realLog.calls, modelLog.calls) << where;
    }
  }
}

// --- the named trace ------------------------------------------------------

// The trace on standard output, where each run is copied into the stream's
// buffer; on the trace file, where a line's header is made straight in the
// file's area, at every place of it, its end included, as the lines move
// through it; and on the trace file while another thread runs, where each
// line is collected, its header made in it, and handed over once it ends.
enum class Where { kStandardOutput, kTraceFile, kTraceFileWithThreads };

class NamedTrace : public ::testing::TestWithParam<Where> {};

INSTANTIATE_TEST_SUITE_P(Differential, NamedTrace,
                         ::testing::Values(Where::kStandardOutput, Where::kTraceFile,
                                           Where::kTraceFileWithThreads),
                         [](const ::testing::TestParamInfo<Where>& param) {
                           return param.param == Where::kStandardOutput ? "OnStandardOutput"
                                  : param.param == Where::kTraceFile    ? "OnTheTraceFile"
                                                                     : "OnTheTraceFileWithThreads";
                         });

void CompareNamedTraceHeaders(Where where);

TEST_P(NamedTrace, HeadersMatchThePlainAssembly) {
  if (GetParam() != Where::kTraceFileWithThreads) {
    CompareNamedTraceHeaders(GetParam());
    return;
  }
#if defined(_WIN32)
  GTEST_SKIP() << "the thread beside runs in a forked child";
#else
  // A process that has had a second thread keeps collecting its lines: the
  // thread runs in a child, so that this process stays as it was.
  EXPECT_EXIT(
      {
        CompareNamedTraceHeaders(Where::kTraceFileWithThreads);
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

void CompareNamedTraceHeaders(Where where) {
  using namespace KelMatTraceConst;
  const bool toFile = where != Where::kStandardOutput;
  // A thread that only waits: while it lives, lines are collected.
  std::promise<void> done;
  std::thread beside;
  if (where == Where::kTraceFileWithThreads) {
    beside = std::thread([finished = done.get_future()]() mutable { finished.wait(); });
  }
  struct Joined {
    std::promise<void>& done;
    std::thread& beside;
    ~Joined() {
      if (!beside.joinable()) return;
      done.set_value();
      beside.join();
    }
  } joined{done, beside};
  kelmat_test::TempDir scratch;
  const std::string path = toFile ? scratch.File("trace.log") : std::string();
  const kelmat_model::SettingsModel settings{"1", "INFO", ""};
  kelmat_test::ScopedTracing tracing(settings.names.c_str(), settings.level.c_str(),
                                     toFile ? path.c_str() : nullptr);
  const kelmat_test::ScopedTimeStampOff noTime;
  // The file holds every seed's text, up to its last line end once written
  // out; standard output is captured afresh for each.
  std::string before;  // the text of the seeds before, for the file
  auto matches = [&](const kelmat_test::CoutCapture& captured, const std::string& expected) {
    if (!toFile) return ::testing::AssertionResult(captured.Text() == expected) << captured.Text();
    KelMatTracePrivate::FlushTraceFile();
    const std::string all = before + expected;
    const std::string file = kelmat_test::ReadFile(path).value_or("");
    const std::string want = all.substr(0, all.rfind('\n') + 1);
    if (file == want) return ::testing::AssertionSuccess();
    const size_t at =
        std::mismatch(file.begin(), file.end(), want.begin(), want.end()).first - file.begin();
    const size_t from = at < 200 ? 0 : at - 200;
    return ::testing::AssertionFailure() << "the file differs at byte " << at << ":\n"
                                         << file.substr(from, 300) << "\nwhere it should hold\n"
                                         << want.substr(from, 300);
  };
  const char* const files[] = {nullptr, "", "Shading.cpp", "/home/build/material/Cache.cpp",
                               "C:\\material\\src\\Visu.cpp", "dir/", "a/b\\c", "\\",
                               "/very/long/path/that/does/not/fit/the/inline/storage/of/a/"
                               "host/string/at/all/because/it/goes/on/and/on/File.cpp",
                               // a file name longer than any header kept on the stack
                               "/deep/Very_long_generated_file_name_that_goes_on_and_on_"
                               "and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_"
                               "and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_"
                               "and_on_and_on_and_on_and_on_and_on_and_on_and_on_and_on_"
                               "and_on_and_on_and_on_and_on_until_it_ends.cpp"};
  const int lines[] = {-3, 0, 1, 7, 120, 99999, 2147483647};
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    kelmat_test::CoutCapture captured;
    std::ostringstream expected;
    {
      const Name name = static_cast<Name>(pick(10));
      const Level level = static_cast<Level>(pick(4));
      KelMatTrace trace(name, level);
      kelmat_model::NamedTraceModel model(name, level);
      ModelStream modelStream;
      modelStream.buf.header = [&model] { return model.Header(""); };
      auto bind = [&] {
        const bool wanted = settings.Active(model.defaultName, model.defaultLevel);
        modelStream.buf.target = wanted ? &expected : nullptr;
      };
      bind();
      for (int step = 0; step < 60; ++step) {
        const char* file = files[pick(10)];
        const int line = lines[pick(7)];
        // Half of the insertions take the trace's own operators, chosen
        // for it as a KelMatTrace; the model only ever has the standard ones.
        auto both = [&](auto operation) {
          if (pick(2) == 0) {
            operation(trace);
          } else {
            operation(static_cast<std::ostream&>(trace));
          }
          operation(static_cast<std::ostream&>(modelStream));
        };
        switch (pick(9)) {
          case 0:
            trace.Log(file, line);
            model.Log(file, line), bind();
            break;
          case 1: {
            const Level l = static_cast<Level>(pick(4));
            trace.Log(l, file, line);
            model.Log(l, file, line), bind();
            break;
          }
          case 2: {
            const Name n = static_cast<Name>(pick(10));
            const Level l = static_cast<Level>(pick(4));
            trace.Log(n, l, file, line);
            model.Log(n, l, file, line), bind();
            break;
          }
          case 3: {
            const Level l = static_cast<Level>(pick(4));
            trace.SetLog(l);
            model.SetLog(l);
            break;
          }
          case 4:
            trace.BeginMultiLine();
            if (model.BeginMultiLine()) modelStream.put('\n');
            break;
          case 5:
            trace.EndMultiLine();
            if (model.EndMultiLine()) modelStream.put('\n');
            break;
          case 6:
            both([&](auto& s) { s << "text " << line << ", a literal after it" << std::endl; });
            break;
          default: {
            std::string run;
            for (int i = pick(30); i > 0; --i) run += "xyz\n"[pick(4)];
            both([&](auto& s) { s << run; });
            break;
          }
        }
        ASSERT_TRUE(matches(captured, expected.str())) << "seed " << seed << ", step " << step;
      }
    }
    ASSERT_TRUE(matches(captured, expected.str())) << "seed " << seed << ", after destruction";
    before += expected.str();
  }
}

TEST(Differential, RepeatedHeadersFollowEveryChangeOfTheirParts) {
  // The same statement run again gives the same header; each row changes one
  // of its parts, or runs it on another trace, and the header must follow.
  // The file text lives in one buffer rewritten in place, as an application's
  // own buffer would be.
  using namespace KelMatTraceConst;
  kelmat_test::ScopedTracing tracing("1", "INFO");
  const kelmat_test::ScopedTimeStampOff noTime;
  struct Row {
    int trace;         // 0 or 1
    const char* file;  // copied into the buffer
    int line;
    int form;  // 0: Log(file, line); 1: with a level; 2: with a name and a level
  };
  const Row rows[] = {
      {0, "src/Shading.cpp", 120, 0},
      {0, "src/Shading.cpp", 120, 0},
      {0, "src/Shading.cpp", 121, 0},
      {0, "src/Shadinh.cpp", 121, 0},
      {0, "src/Shadinh.cp", 121, 0},
      {0, "src/Shadinh.cp", 121, 1},
      {0, "src/Shadinh.cp", 121, 0},
      {0, "src/Shadinh.cp", 121, 2},
      {1, "src/Shadinh.cp", 121, 0},
      {0, "src/Shadinh.cp", 121, 0},
      {1, "src/Shadinh.cp", 121, 0},
      {1, "", 121, 0},
      {1, "", 121, 0},
      {1, "x\\y/Shadinh.cp", 121, 0},
      {1, "x\\y/Shadinh.cp", -1, 0},
      {0, "x\\y/Shadinh.cp", -1, 0},
  };
  const Name names[] = {static_cast<Name>(1), static_cast<Name>(2)};
  KelMatTrace trace0(names[0], static_cast<Level>(2));
  KelMatTrace trace1(names[1], static_cast<Level>(3));
  KelMatTrace* const traces[] = {&trace0, &trace1};
  kelmat_model::NamedTraceModel models[] = {{names[0], static_cast<Level>(2)},
                                            {names[1], static_cast<Level>(3)}};
  kelmat_test::CoutCapture captured;
  std::string expected;
  char file[64];
  for (const Row& row : rows) {
    std::strcpy(file, row.file);
    KelMatTrace& trace = *traces[row.trace];
    kelmat_model::NamedTraceModel& model = models[row.trace];
    if (row.form == 0) {
      trace.Log(file, row.line);
      model.Log(file, row.line);
    } else if (row.form == 1) {
      trace.Log(static_cast<Level>(1), file, row.line);
      model.Log(static_cast<Level>(1), file, row.line);
    } else {
      trace.Log(static_cast<Name>(3), static_cast<Level>(0), file, row.line);
      model.Log(static_cast<Name>(3), static_cast<Level>(0), file, row.line);
    }
    trace << "text" << std::endl;
    expected += model.Header("") + "text\n";
    ASSERT_EQ(captured.Text(), expected) << row.trace << " " << row.file << ":" << row.line;
  }
}

}  // namespace
