// libFuzzer target: the input is a sequence of operations on trace streams
// (writes of every kind, Log, blocks, SetLog, the control functions with
// fuzzed texts, construction, destruction and both kinds of move) over
// private string targets, standard output and trace files in a scratch
// directory. It also chooses whether headers carry the time stamp, and sets
// each stream's format (base, sign, width, fill, precision...) for the
// insertions of every value type that follow. The tests' reference model of
// the behaviour (TraceModel.h) runs beside the library and predicts every
// byte of every output and the result of every control call; at the end of
// each input the outputs must equal the prediction exactly, but for the time
// stamps, which the model places and the fuzzer reads: each must be the
// local time of a second the input ran in. That covers the line mechanics
// (no empty line reaches an output, every header starts its line with "[" or
// with indentation, every byte written to a bound stream arrives in order),
// the bindings after reloads, and that no stale binding writes where it must
// not. After each operation every stream's format state must be the model's.
// The sanitizers check the rest: no crash, no write through a dead object, no
// leak.
#include <unistd.h>
#if defined(__GLIBC__)
#include <sys/single_threaded.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KelEnv.h"
#include "KelMatTrace.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"
#include "KelMatTraceStream.h"
#include "KelMatTraceTestAccess.h"
#include "TraceModel.h"

namespace {

using namespace KelMatTraceConst;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: ");
  std::fwrite(what.data(), 1, what.size(), stderr);
  std::fputc(10, stderr);
  std::abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int Int() { return static_cast<int>(Bits()); }
  uint64_t Bits(int bytes = 4) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | Byte();
    return v;
  }
  std::string Bytes(size_t max) {
    size_t n = Byte() % (max + 1);
    std::string s;
    while (n-- > 0 && !Empty()) s += static_cast<char>(Byte());
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Where a stream writes, as the model sees it. File is the router's file
// stream object, whichever file it has open at the moment (if any).
enum class Target { None, Private0, Private1, Cout, File };

Target FromOutput(kelmat_model::Output output) {
  switch (output) {
    case kelmat_model::Output::Cout:
      return Target::Cout;
    case kelmat_model::Output::File:
      return Target::File;
    default:
      return Target::None;
  }
}

enum class Kind { Plain, Fixed, Named };

// A stream's format state as the model keeps it. Each insertion is formatted
// by the standard operators of a standard stream put in that state, which
// gives the text the trace stream must write and the state it must be left
// in (the width back to 0).
class FormatModel {
 public:
  FormatModel() {
    static const std::ostringstream fresh;
    Save(fresh);
  }

  template <typename Change>
  void Apply(Change&& change) {
    std::ostringstream& s = Load();
    change(s);
    Save(s);
  }
  template <typename T>
  std::string Text(const T& value) {
    std::ostringstream& s = Load();
    s << value;
    Save(s);
    return s.str();
  }
  std::string Describe() const { return Describe(Load()); }
  static std::string Describe(const std::ostream& s) {
    return "flags " + std::to_string(s.flags()) + " width " + std::to_string(s.width()) +
           " precision " + std::to_string(s.precision()) + " fill " +
           std::to_string(static_cast<unsigned char>(s.fill()));
  }
  bool Same(const std::ostream& s) const {
    return s.flags() == flags_ && s.width() == width_ && s.precision() == precision_ &&
           s.fill() == fill_;
  }

 private:
  static std::ostringstream& Scratch() {
    static std::ostringstream scratch;
    return scratch;
  }
  std::ostringstream& Load() const {
    std::ostringstream& s = Scratch();
    s.str("");
    s.clear();
    s.flags(flags_);
    s.width(width_);
    s.precision(precision_);
    s.fill(fill_);
    return s;
  }
  void Save(const std::ostream& s) {
    flags_ = s.flags();
    width_ = s.width();
    precision_ = s.precision();
    fill_ = s.fill();
  }

  std::ios::fmtflags flags_{};
  std::streamsize width_ = 0;
  std::streamsize precision_ = 0;
  char fill_ = ' ';
};

struct StreamModel {
  Kind kind = Kind::Plain;
  Target target = Target::None;
  kelmat_model::LineModel line;
  int lineStartedIn = -1;                               // FileOf() where the open line began
  FormatModel format;                                   // fresh for a new stream
  std::string header;                                   // Fixed
  kelmat_model::NamedTraceModel named{MAT_VISU, INFO};  // Named
};

// What the model writes where a header's time stamp goes; the run checks the
// real stamp there instead.
const std::string kStampPlaceholder = "MM/DD/YY@HH:MM:SS";

struct Slot {
  std::unique_ptr<KelMatTraceStream> real;
  StreamModel model;
};

constexpr int kSlots = 6;

class Session {
 public:
  Session(const std::string& dir, std::ostringstream (&priv)[2], std::stringbuf& capture)
      : dir_(dir), priv_(priv), capture_(capture) {}

  void Run(Input& in);

 private:
  // --- the model's side ---
  // `stamped`: `bytes` is a named trace's header with the time stamp, which
  // the output that takes it holds right after the header's "[".
  void Emit(Target t, const std::string& bytes, bool stamped = false) {
    std::string* text = nullptr;
    switch (t) {
      case Target::None:
        return;
      case Target::Private0:
      case Target::Private1:
        text = &priv_model_[t == Target::Private0 ? 0 : 1];
        *text += bytes;
        break;
      case Target::Cout:
        router_.Write(kelmat_model::Output::Cout, bytes);
        text = &router_.cout;
        break;
      case Target::File: {
        // The file open now takes the bytes, unless none is or it is muted.
        std::map<const std::string*, size_t> sizes;
        for (const auto& file : router_.files) sizes[&file.second] = file.second.size();
        router_.Write(kelmat_model::Output::File, bytes);
        // A line feed right after another, or first in the file, is an empty
        // line: two streams that left lines open on the file both end them.
        for (const auto& file : router_.files) {
          const size_t before = sizes[&file.second];
          for (size_t i = before; i < file.second.size(); ++i) {
            if (file.second[i] == '\n' && (i == 0 || file.second[i - 1] == '\n')) {
              headerlessFile_ = true;
            }
          }
        }
        for (auto& file : router_.files) {
          if (stamped && file.second.size() != sizes[&file.second]) text = &file.second;
        }
        break;
      }
    }
    if (stamped && text != nullptr) stamps_[text].push_back(text->size() - bytes.size() + 1);
  }

  std::string Header(StreamModel& m) const {
    if (m.kind == Kind::Plain) return "";
    if (m.kind == Kind::Fixed) return m.header;
    return m.named.Header(timeStamps_ ? kStampPlaceholder : "");
  }

  // Whether a stream on `t` takes text now, and which trace file it writes.
  bool Bound(Target t) const {
    return t != Target::None && !(t == Target::File && router_.FileMuted());
  }
  int FileOf(Target t) const { return t == Target::File ? router_.FileGeneration() : -1; }

  void ModelWrite(StreamModel& m, const std::string& bytes) {
    // Two streams with lines open in the file interleave there, as on any
    // shared target: one's text may then continue after the other's line.
    if (Bound(m.target) && m.target == Target::File) {
      for (const Slot& other : slots_) {
        if (other.real && &other.model != &m && other.model.target == Target::File &&
            !other.model.line.atLineStart) {
          headerlessFile_ = true;
        }
      }
    }
    // A line goes on where its stream is bound now, without a header: in the
    // trace file, when it began elsewhere (another target, a file since
    // closed), the file holds a line without one.
    if (Bound(m.target) && m.target == Target::File && !m.line.atLineStart &&
        m.lineStartedIn != FileOf(m.target)) {
      headerlessFile_ = true;
    }
    for (const char c : bytes) {
      const auto writeHeader = [&] {
        m.lineStartedIn = FileOf(m.target);
        const std::string header = Header(m);
        Emit(m.target, header,
             m.kind == Kind::Named && timeStamps_ &&
                 header.compare(0, kStampPlaceholder.size() + 1, "[" + kStampPlaceholder) == 0);
      };
      m.line.Put(c, Bound(m.target), FileOf(m.target), writeHeader,
                 [&] { Emit(m.target, std::string(1, c)); });
    }
  }

  void ModelDestroy(StreamModel& m) {
    if (!m.line.EndsLineWhenDestroyed(Bound(m.target), FileOf(m.target))) return;
    if (m.target == Target::File && m.lineStartedIn != FileOf(m.target)) headerlessFile_ = true;
    Emit(m.target, "\n");
  }

  // Binds a named trace's model the way its real twin was just bound, and
  // checks that both agree.
  void ModelBind(Slot& s) {
    s.model.target =
        FromOutput(router_.TargetFor(s.model.named.defaultName, s.model.named.defaultLevel));
    if (s.real->IsActive() != (s.model.target != Target::None)) {
      Fail("binding: library says " + std::to_string(s.real->IsActive()) + ", model says " +
           std::to_string(s.model.target != Target::None));
    }
  }

  // A control call's result against the model's reload after it.
  void Reloaded(long result, bool keepSamePath) {
    const long expected = router_.Reload(keepSamePath, pathOpens_);
    // A file opened anew starts empty, and so do its stamps.
    for (const auto& file : router_.files) {
      if (file.second.empty()) stamps_.erase(&file.second);
    }
    if (result != expected) {
      Fail("control call returned " + std::to_string(result) + ", model says " +
           std::to_string(expected));
    }
  }

  // --- both sides ---
  std::ostream* RealTarget(Target t) {
    switch (t) {
      case Target::Private0:
        return &priv_[0];
      case Target::Private1:
        return &priv_[1];
      case Target::Cout:
        return &std::cout;
      default:
        return nullptr;
    }
  }

  std::string PathChoice(Input& in, bool& opens) {
    switch (in.Byte() % 6) {
      case 0:
        opens = true;
        return dir_ + "/trace.txt";
      case 1:
        opens = true;
        return dir_ + "/other.txt";
      case 2:
        opens = true;
        return "";
      case 3:
        opens = false;
        return dir_;
      case 4:
        opens = false;
        return dir_ + "/missing/trace.txt";
      default: {
        // A fuzzed file name, kept inside the scratch directory.
        std::string name;
        const int n = 1 + in.Byte() % 3;
        for (int i = 0; i < n; ++i) name += "ab."[in.Byte() % 3];
        opens = name != "." && name != "..";
        return dir_ + "/" + name;
      }
    }
  }

  void SetOutputFile(const std::string& path, bool opens) {
    const long result = KelMatTracePrivate::SetTraceOutputFile(path.c_str());
    router_.settings.path = path;
    pathOpens_ = opens;
    Reloaded(result, false);
  }

  void Destroy(Slot& s) {
    if (!s.real) return;
    ModelDestroy(s.model);
    s.real.reset();
  }

  // An insertion through the trace stream's own operator<<; the model formats
  // the value in the stream's format state as the standard operator does.
  template <typename T>
  void Insert(Slot& s, const T& value) {
    if (!s.real) return;
    *s.real << value;
    ModelWrite(s.model, s.model.format.Text(value));
  }
  void InsertOther(Input& in, Slot& s);
  void ChangeFormat(Input& in, Slot& s);

  void Construct(Input& in, Slot& s);
  void Op(Input& in);
  void CheckSlots();
  void CheckLines(const std::string& path, const std::string& text);
  void CheckOutputs();
  std::string WithRealStamps(const std::string& got, const std::string& want);

  std::string dir_;
  std::ostringstream (&priv_)[2];
  std::stringbuf& capture_;
  kelmat_model::RouterModel router_;
  bool pathOpens_ = true;      // whether a file can be opened on router_.settings.path
  std::string priv_model_[2];  // what the two private targets should hold
  Slot slots_[kSlots];
  std::string keepAlive_;  // a fuzzed file text handed to Log()
  // A stream without a named trace's header has had the trace file as its
  // target (a move), a moved stream continues an open line there, two
  // streams interleaved their open lines there, or a file text with a line
  // feed was logged: lines may then lack a header, or be empty, as the model
  // predicts.
  bool headerlessFile_ = false;
  bool timeStamps_ = false;
  std::time_t start_ = 0;
  // Where each output of the model holds a time stamp: the offsets of its
  // placeholders.
  std::map<const std::string*, std::vector<size_t>> stamps_;
  std::set<std::string> seconds_;  // the stamps of the seconds the input ran in
};

void Session::Construct(Input& in, Slot& s) {
  Destroy(s);
  StreamModel m;
  switch (in.Byte() % 3) {
    case 0: {
      m.kind = Kind::Plain;
      m.target = static_cast<Target>(in.Byte() % 4);
      s.real = std::make_unique<KelMatTraceStream>(RealTarget(m.target));
      break;
    }
    case 1: {
      m.kind = Kind::Fixed;
      m.target = static_cast<Target>(in.Byte() % 4);
      const std::string header = in.Bytes(120);  // past the string's inline storage
      m.header = header.c_str();                 // the header is a zero-terminated text
      s.real = std::make_unique<KelMatTraceFixedHeader>(RealTarget(m.target), header.c_str());
      break;
    }
    default: {
      m.kind = Kind::Named;
      const Name name = static_cast<Name>(in.Byte() % 10);
      const Level level = static_cast<Level>(in.Byte() % 4);
      m.named = kelmat_model::NamedTraceModel(name, level);
      s.real = std::make_unique<KelMatTrace>(name, level);
      s.model = m;
      ModelBind(s);
      return;
    }
  }
  s.model = m;
}

void Session::Op(Input& in) {
  const int op = in.Byte() % 22;
  Slot& s = slots_[in.Byte() % kSlots];
  KelMatTrace* named = s.real ? dynamic_cast<KelMatTrace*>(s.real.get()) : nullptr;
  switch (op) {
    case 0: {
      const char c = static_cast<char>(in.Byte());
      if (s.real) s.real->put(c), ModelWrite(s.model, std::string(1, c));
      break;
    }
    case 1: {
      const std::string run = in.Bytes(255);
      if (s.real) {
        s.real->write(run.data(), static_cast<std::streamsize>(run.size()));
        ModelWrite(s.model, run);
      }
      break;
    }
    case 2:
      Insert(s, in.Bytes(32));
      break;
    case 3:
      Insert(s, in.Int());
      break;
    case 4:
      if (s.real) *s.real << std::endl, ModelWrite(s.model, "\n");
      break;
    case 5:
    case 6:
    case 7: {
      static const char* const kFiles[] = {
          nullptr, "", "A.cpp", "/src/material/B.cpp", "C:\\material\\C.cpp", "dir/"};
      const uint8_t pick = in.Byte() % 7;
      const char* file = pick < 6 ? kFiles[pick] : (keepAlive_ = in.Bytes(120)).c_str();
      // A line feed in the file text breaks its own header in two.
      if (file != nullptr && std::strchr(file, '\n') != nullptr) headerlessFile_ = true;
      const int line = in.Int();
      const Name name = static_cast<Name>(in.Byte() % 10);
      const Level level = static_cast<Level>(in.Byte() % 4);
      if (!named) break;
      if (op == 5) named->Log(file, line), s.model.named.Log(file, line);
      if (op == 6) named->Log(level, file, line), s.model.named.Log(level, file, line);
      if (op == 7) named->Log(name, level, file, line), s.model.named.Log(name, level, file, line);
      ModelBind(s);
      break;
    }
    case 8:
    case 9: {
      const Name name = static_cast<Name>(in.Byte() % 10);
      const Level level = static_cast<Level>(in.Byte() % 4);
      if (!named) break;
      if (op == 8) {
        named->SetLog(level), s.model.named.SetLog(level);
      } else {
        named->SetLog(name, level), s.model.named.SetLog(name, level);
      }
      break;
    }
    case 10:
      if (!named) break;
      named->BeginMultiLine();
      if (s.model.named.BeginMultiLine()) ModelWrite(s.model, "\n");
      break;
    case 11:
      if (!named) break;
      named->EndMultiLine();
      if (s.model.named.EndMultiLine()) ModelWrite(s.model, "\n");
      break;
    case 12:
      Construct(in, s);
      break;
    case 13:
      Destroy(s);
      break;
    case 14: {
      Slot& src = slots_[in.Byte() % kSlots];
      if (!s.real || !src.real) break;
      auto* fixedDst = dynamic_cast<KelMatTraceFixedHeader*>(s.real.get());
      auto* fixedSrc = dynamic_cast<KelMatTraceFixedHeader*>(src.real.get());
      if (fixedDst != nullptr && fixedSrc != nullptr) {
        *fixedDst = std::move(*fixedSrc);
        s.model.target = src.model.target;
        std::swap(s.model.header, src.model.header);
      } else {
        *s.real = std::move(*src.real);
        s.model.target = src.model.target;
      }
      if (s.model.kind != Kind::Named && s.model.target == Target::File) headerlessFile_ = true;
      break;
    }
    case 15: {
      Slot& src = slots_[in.Byte() % kSlots];
      if (!src.real || &src == &s) break;
      auto moved = std::make_unique<KelMatTraceStream>(std::move(*src.real));
      if (src.model.target == Target::File) headerlessFile_ = true;
      StreamModel m;
      m.target = src.model.target;
      m.line.atLineStart = src.model.line.atLineStart;
      m.lineStartedIn = src.model.lineStartedIn;
      Destroy(s);
      s.real = std::move(moved);
      s.model = m;
      break;
    }
    case 16: {
      const Level level = static_cast<Level>(in.Byte() % 4);
      const long result = KelMatTracePrivate::SetActiveTraceLevel(level);
      router_.settings.level = kelmat_model::LevelText(level);
      Reloaded(result, true);
      break;
    }
    case 17: {
      const unsigned char enable = in.Byte() % 3;
      const int count = in.Byte() % 4;
      std::list<Name> names;
      for (int i = 0; i < count; ++i) names.push_back(static_cast<Name>(in.Byte() % 10));
      long result = 0;
      if (enable == 2) {
        result = KelMatTracePrivate::SetActiveTraceNames(1);
        router_.settings.names = kelmat_model::NamesValue(1, {});
      } else {
        result = KelMatTracePrivate::SetActiveTraceNames(enable, names);
        router_.settings.names = kelmat_model::NamesValue(enable, names);
      }
      Reloaded(result, true);
      break;
    }
    case 18: {
      bool opens = false;
      const std::string path = PathChoice(in, opens);
      SetOutputFile(path, opens);
      break;
    }
    case 20:
      InsertOther(in, s);
      break;
    case 21:
      ChangeFormat(in, s);
      break;
    default: {
      // A fuzzed text in "KelMatTrace" or "KelMatTraceLvl", then a reload
      // that keeps the output path.
      const bool namesVariable = in.Byte() % 2 == 0;
      const std::string text = in.Bytes(40);
      const std::string value = text.c_str();
      KelPutEnv(((namesVariable ? "KelMatTrace=" : "KelMatTraceLvl=") + value).c_str());
      (namesVariable ? router_.settings.names : router_.settings.level) = value;
      SetOutputFile(router_.settings.path, pathOpens_);
      break;
    }
  }
}

// A value of every other type the trace streams insert themselves.
void Session::InsertOther(Input& in, Slot& s) {
  const uint8_t type = in.Byte() % 16;
  const uint64_t bits = in.Bits(8);
  double real = 0;
  std::memcpy(&real, &bits, sizeof real);
  float single = 0;
  const uint32_t low = static_cast<uint32_t>(bits);
  std::memcpy(&single, &low, sizeof single);
  const std::string text = in.Bytes(32);
  switch (type) {
    case 0:
      return Insert(s, (bits & 1) != 0);
    case 1:
      return Insert(s, static_cast<short>(bits));
    case 2:
      return Insert(s, static_cast<unsigned short>(bits));
    case 3:
      return Insert(s, static_cast<unsigned>(bits));
    case 4:
      return Insert(s, static_cast<long>(bits));
    case 5:
      return Insert(s, static_cast<unsigned long>(bits));
    case 6:
      return Insert(s, static_cast<long long>(bits));
    case 7:
      return Insert(s, static_cast<unsigned long long>(bits));
    case 8:
      return Insert(s, real);
    case 9:
      return Insert(s, single);
    case 10:
      return Insert(s, static_cast<long double>(real));
    case 11:
      return Insert(s, static_cast<char>(bits));
    case 12:
      return Insert(s, static_cast<signed char>(bits));
    case 13:
      return Insert(s, static_cast<unsigned char>(bits));
    case 14:
      return Insert(s, text.c_str());
    default:
      return Insert(s, std::string_view(text));
  }
}

// One change of a stream's format: a flag manipulator, or a width, fill or
// precision for the insertions that follow.
void Session::ChangeFormat(Input& in, Slot& s) {
  using Manipulator = std::ios_base& (*)(std::ios_base&);
  static const Manipulator kFlags[] = {
      std::dec,        std::hex,        std::oct,          std::showpos,     std::noshowpos,
      std::showbase,   std::noshowbase, std::uppercase,    std::nouppercase, std::left,
      std::right,      std::internal,   std::boolalpha,    std::noboolalpha, std::fixed,
      std::scientific, std::hexfloat,   std::defaultfloat, std::showpoint,   std::noshowpoint,
      std::unitbuf,    std::nounitbuf};
  constexpr int kFlagCount = sizeof kFlags / sizeof kFlags[0];
  const int what = in.Byte() % (kFlagCount + 3);
  const uint8_t value = in.Byte();
  if (!s.real) return;
  if (what < kFlagCount) {
    *s.real << kFlags[what];
    s.model.format.Apply([&](std::ostream& o) { o << kFlags[what]; });
  } else if (what == kFlagCount) {
    *s.real << std::setw(value % 40);
    s.model.format.Apply([&](std::ostream& o) { o << std::setw(value % 40); });
  } else if (what == kFlagCount + 1) {
    *s.real << std::setfill(static_cast<char>(value));
    s.model.format.Apply([&](std::ostream& o) { o << std::setfill(static_cast<char>(value)); });
  } else {
    *s.real << std::setprecision(value % 40);
    s.model.format.Apply([&](std::ostream& o) { o << std::setprecision(value % 40); });
  }
}

void Session::CheckSlots() {
  for (int i = 0; i < kSlots; ++i) {
    const Slot& s = slots_[i];
    if (!s.real) continue;
    if (!s.real->good()) Fail("slot " + std::to_string(i) + " is not good");
    if (!s.model.format.Same(*s.real)) {
      Fail("slot " + std::to_string(i) + " has another format state than the model: " +
           s.model.format.Describe() + " wanted, " + FormatModel::Describe(*s.real));
    }
    if (s.real->IsActive() != (s.model.target != Target::None)) {
      Fail("slot " + std::to_string(i) + " activity differs from the model");
    }
  }
}

// Whatever the control calls did, stale bindings included, every line of a
// trace file written by named traces is whole: it is not empty and starts
// with a header or a block's indentation.
void Session::CheckLines(const std::string& path, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.empty() || (line[0] != '[' && line.compare(0, 4, "    ") != 0)) {
      Fail("file " + path + " has a line without a header: \"" + line + "\"");
    }
    start = end + 1;
  }
}

// The model's text with each placeholder replaced by the stamp the real
// output has there, when that stamp is the local time of a second the input
// ran in; the placeholder stays (and the comparison fails) otherwise.
std::string Session::WithRealStamps(const std::string& got, const std::string& want) {
  const auto found = stamps_.find(&want);
  if (found == stamps_.end()) return want;
  std::string resolved = want;
  for (const size_t at : found->second) {
    const std::string stamp = got.substr(std::min(at, got.size()), kStampPlaceholder.size());
    if (seconds_.count(stamp) != 0) resolved.replace(at, kStampPlaceholder.size(), stamp);
  }
  return resolved;
}

void Session::CheckOutputs() {
  for (std::time_t second = start_; second <= std::time(nullptr); ++second) {
    char text[32];
    std::strftime(text, sizeof text, "%D@%T", std::localtime(&second));
    seconds_.insert(text);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string want = WithRealStamps(priv_[i].str(), priv_model_[i]);
    if (priv_[i].str() != want) {
      Fail("private target " + std::to_string(i) + ":\n got: " + priv_[i].str() +
           "\nwant: " + want);
    }
  }
  const std::string cout = WithRealStamps(capture_.str(), router_.cout);
  if (capture_.str() != cout) {
    Fail("standard output:\n got: " + capture_.str() + "\nwant: " + cout);
  }
  for (const auto& [path, text] : router_.files) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream got;
    got << file.rdbuf();
    const std::string want = WithRealStamps(got.str(), text);
    if (got.str() != want) Fail("file " + path + ":\n got: " + got.str() + "\nwant: " + want);
    if (!headerlessFile_) CheckLines(path, got.str());
    std::remove(path.c_str());
  }
}

void Session::Run(Input& in) {
  // Start from a known configuration taken from the input.
  timeStamps_ = in.Byte() % 2 == 0;
  KelMatTraceTestAccess::SetTimeStampOff(!timeStamps_);
  start_ = std::time(nullptr);
  router_.settings.names = in.Bytes(16).c_str();
  router_.settings.level = in.Bytes(8).c_str();
  KelPutEnv(("KelMatTrace=" + router_.settings.names).c_str());
  KelPutEnv(("KelMatTraceLvl=" + router_.settings.level).c_str());
  bool opens = false;
  const std::string path = PathChoice(in, opens);
  SetOutputFile(path, opens);

  for (int ops = 0; ops < 512 && !in.Empty(); ++ops) {
    Op(in);
    CheckSlots();
  }
  for (Slot& s : slots_) Destroy(s);
  SetOutputFile("", true);  // closes (and so flushes) any trace file
  CheckOutputs();
}

std::string* g_dir = nullptr;
std::ostringstream g_priv[2];
std::stringbuf g_capture;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char scratch[] = "/tmp/kelmat-fuzz-XXXXXX";
  if (mkdtemp(scratch) == nullptr) std::abort();
  g_dir = new std::string(scratch);
  std::atexit([] { std::filesystem::remove_all(*g_dir); });
  // Everything the library writes to standard output is captured and checked.
  std::cout.rdbuf(&g_capture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(__GLIBC__)
  // The model is the one of a process with one thread; with a second thread
  // lines reach their targets whole, when they end (thread_test checks that).
  if (__libc_single_threaded == 0) Fail("the fuzzer must run without threads (-rss_limit_mb=0)");
#endif
  g_priv[0].str("");
  g_priv[1].str("");
  g_capture.str("");
  Input in(data, size);
  Session session(*g_dir, g_priv, g_capture);
  session.Run(in);
  return 0;
}
