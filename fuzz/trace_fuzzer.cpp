// libFuzzer target: the input is a sequence of operations on trace streams
// (writes of every kind, Log, blocks, SetLog, the control functions with
// fuzzed texts, construction, destruction and both kinds of move) over
// private string targets, standard output and trace files in a scratch
// directory. A small model of the behaviour runs beside the library and
// predicts every byte of every output; at the end of each input the outputs
// must equal the prediction exactly. That covers the line mechanics (no empty
// line reaches an output, every header starts its line with "[" or with
// indentation, every byte written to a bound stream arrives in order), the
// bindings after reloads, and that no stale binding writes where it must not.
// The sanitizers check the rest: no crash, no write through a dead object, no
// leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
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

namespace {

using namespace KelMatTraceConst;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return static_cast<int>(v);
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

struct Outputs {
  std::string priv[2];
  std::string cout;
  std::map<std::string, std::string> files;  // path -> content since its last truncation
};

// The settings and the router, predicted from the environment the fuzzer
// writes.
struct RouterModel {
  std::string names, level, path;  // the three variables ("" = unset)
  bool pathOpens = false;          // whether a file can be opened on `path`
  bool fileOpen = false;
  std::string openPath;
  bool fileBad = false;  // kept open while tracing is off
  Target output = Target::None;

  bool Active(Name name, Level lvl) const {
    if (names.empty() || lvl < Level_ToEnum(level.c_str())) return false;
    std::vector<Name> active;
    size_t start = 0;
    do {
      size_t end = names.find(' ', start);
      if (end == std::string::npos) end = names.size();
      const Name n = Name_ToEnum(names.substr(start, end - start).c_str());
      start = end + 1;
      bool seen = false;
      for (const Name a : active) seen = seen || a == n;
      if (n != UNKNOWN && !seen) active.push_back(n);
    } while (start < names.size());
    if (active.empty()) return true;
    for (const Name a : active) {
      if (a == name) return true;
    }
    return false;
  }

  void Reload(bool reopen, Outputs& out) {
    const bool keep = !reopen && fileOpen && !path.empty() && path == openPath;
    output = Target::None;
    if (!keep) {
      fileOpen = false;
      openPath.clear();
    }
    if (names.empty()) {
      if (keep) fileBad = true;
      return;
    }
    if (path.empty()) {
      output = Target::Cout;
      return;
    }
    if (keep) {
      fileBad = false;
      output = Target::File;
      return;
    }
    if (pathOpens) {
      fileOpen = true;
      openPath = path;
      fileBad = false;
      out.files[path].clear();
      output = Target::File;
      return;
    }
    out.cout += "Error initializing KelMatTrace, invalid output file : " + path + "\n";
  }
};

enum class Kind { Plain, Fixed, Named };

struct StreamModel {
  Kind kind = Kind::Plain;
  Target target = Target::None;
  bool atLineStart = true;
  std::string header;  // Fixed
  Name defaultName = MAT_VISU, currentName = MAT_VISU;
  Level defaultLevel = INFO, currentLevel = INFO;
  std::string sourceFile;
  int sourceLine = -1;
  int blockDepth = 0;
  bool blockFirstLine = true;
};

std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
  void Emit(Target t, const std::string& bytes) {
    switch (t) {
      case Target::None:
        break;
      case Target::Private0:
        out_.priv[0] += bytes;
        break;
      case Target::Private1:
        out_.priv[1] += bytes;
        break;
      case Target::Cout:
        out_.cout += bytes;
        break;
      case Target::File:
        if (router_.fileOpen && !router_.fileBad) out_.files[router_.openPath] += bytes;
        break;
    }
  }

  std::string Header(StreamModel& m) {
    if (m.kind == Kind::Plain) return "";
    if (m.kind == Kind::Fixed) return m.header;
    std::string h;
    if (m.blockDepth != 0 && !m.blockFirstLine) {
      for (int i = 0; i < m.blockDepth; ++i) h += "    ";
    } else {
      h = std::string("[][") + Level_ToStr(m.currentLevel) + "][" + Name_ToStr(m.currentName) + "]";
      if (!m.sourceFile.empty()) {
        h += "[" + LastComponent(m.sourceFile);
        if (m.sourceLine > 0) h += ":" + std::to_string(m.sourceLine);
        h += "]";
      }
      h += " : ";
    }
    m.blockFirstLine = false;
    m.sourceFile.clear();
    m.currentName = m.defaultName;
    m.currentLevel = m.defaultLevel;
    m.sourceLine = -1;
    return h;
  }

  void ModelWrite(StreamModel& m, const std::string& bytes) {
    for (const char c : bytes) {
      if (m.target == Target::None) return;
      const bool newline = c == '\n';
      if (m.atLineStart && !newline) Emit(m.target, Header(m));
      if (!m.atLineStart || !newline) Emit(m.target, std::string(1, c));
      m.atLineStart = newline;
    }
  }

  void ModelDestroy(StreamModel& m) {
    if (m.target != Target::None && !m.atLineStart) Emit(m.target, "\n");
  }

  // Binds a named trace's model the way its real twin was just bound, and
  // checks that both agree.
  void ModelBind(Slot& s) {
    const bool wanted = router_.Active(s.model.defaultName, s.model.defaultLevel);
    s.model.target = wanted ? router_.output : Target::None;
    if (s.real->IsActive() != (s.model.target != Target::None)) {
      Fail("binding: library says " + std::to_string(s.real->IsActive()) +
           ", model wanted=" + std::to_string(wanted));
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
    KelMatTracePrivate::SetTraceOutputFile(path.c_str());
    router_.path = path;
    router_.pathOpens = opens;
    router_.Reload(true, out_);
  }

  void Destroy(Slot& s) {
    if (!s.real) return;
    ModelDestroy(s.model);
    s.real.reset();
  }

  void Construct(Input& in, Slot& s);
  void Op(Input& in);
  void CheckSlots();
  void CheckOutputs();

  std::string dir_;
  std::ostringstream (&priv_)[2];
  std::stringbuf& capture_;
  RouterModel router_;
  Outputs out_;
  Slot slots_[kSlots];
  std::string keepAlive_;  // a fuzzed file text handed to Log()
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
      m.defaultName = m.currentName = static_cast<Name>(in.Byte() % 10);
      m.defaultLevel = m.currentLevel = static_cast<Level>(in.Byte() % 4);
      s.real = std::make_unique<KelMatTrace>(m.defaultName, m.defaultLevel);
      s.model = m;
      ModelBind(s);
      return;
    }
  }
  s.model = m;
}

void Session::Op(Input& in) {
  const int op = in.Byte() % 20;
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
    case 2: {
      const std::string text = in.Bytes(32);
      if (s.real) *s.real << text, ModelWrite(s.model, text);
      break;
    }
    case 3: {
      const int value = in.Int();
      if (s.real) *s.real << value, ModelWrite(s.model, std::to_string(value));
      break;
    }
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
      const int line = in.Int();
      const Name name = static_cast<Name>(in.Byte() % 10);
      const Level level = static_cast<Level>(in.Byte() % 4);
      if (!named) break;
      if (op == 5) named->Log(file, line);
      if (op == 6) named->Log(level, file, line), s.model.currentLevel = level;
      if (op == 7) {
        named->Log(name, level, file, line);
        s.model.currentName = name;
        s.model.currentLevel = level;
      }
      s.model.sourceFile = file != nullptr ? file : "";
      s.model.sourceLine = line;
      ModelBind(s);
      break;
    }
    case 8:
    case 9: {
      const Name name = static_cast<Name>(in.Byte() % 10);
      const Level level = static_cast<Level>(in.Byte() % 4);
      if (!named) break;
      if (op == 8) {
        named->SetLog(level);
      } else {
        named->SetLog(name, level);
        s.model.defaultName = s.model.currentName = name;
      }
      s.model.defaultLevel = s.model.currentLevel = level;
      break;
    }
    case 10:
      if (!named) break;
      named->BeginMultiLine();
      if (s.model.blockDepth == 0) {
        ModelWrite(s.model, "\n");
        s.model.blockDepth = 1;
        s.model.blockFirstLine = true;
      } else {
        ++s.model.blockDepth;
      }
      break;
    case 11:
      if (!named) break;
      named->EndMultiLine();
      if (s.model.blockDepth > 0) --s.model.blockDepth;
      if (s.model.blockDepth == 0) ModelWrite(s.model, "\n");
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
      break;
    }
    case 15: {
      Slot& src = slots_[in.Byte() % kSlots];
      if (!src.real || &src == &s) break;
      auto moved = std::make_unique<KelMatTraceStream>(std::move(*src.real));
      StreamModel m;
      m.target = src.model.target;
      m.atLineStart = src.model.atLineStart;
      Destroy(s);
      s.real = std::move(moved);
      s.model = m;
      break;
    }
    case 16: {
      const Level level = static_cast<Level>(in.Byte() % 4);
      KelMatTracePrivate::SetActiveTraceLevel(level);
      router_.level = Level_ToStr(level);
      router_.Reload(false, out_);
      break;
    }
    case 17: {
      const unsigned char enable = in.Byte() % 3;
      const int count = in.Byte() % 4;
      std::list<Name> names;
      for (int i = 0; i < count; ++i) names.push_back(static_cast<Name>(in.Byte() % 10));
      std::string value;
      if (enable == 2) {
        KelMatTracePrivate::SetActiveTraceNames(1);
        value = "1";
      } else {
        KelMatTracePrivate::SetActiveTraceNames(enable, names);
        if (enable != 0 && names.empty()) value = "1";
        for (const Name n : names) {
          if (enable != 0) value += std::string(Name_ToStr(n)) + " ";
        }
      }
      router_.names = value;
      router_.Reload(false, out_);
      break;
    }
    case 18: {
      bool opens = false;
      const std::string path = PathChoice(in, opens);
      SetOutputFile(path, opens);
      break;
    }
    default: {
      // A fuzzed text in "KelMatTrace" or "KelMatTraceLvl", then a reload
      // that keeps the output path.
      const bool namesVariable = in.Byte() % 2 == 0;
      const std::string text = in.Bytes(40);
      const std::string value = text.c_str();
      KelPutEnv(((namesVariable ? "KelMatTrace=" : "KelMatTraceLvl=") + value).c_str());
      (namesVariable ? router_.names : router_.level) = value;
      SetOutputFile(router_.path, router_.pathOpens);
      break;
    }
  }
}

void Session::CheckSlots() {
  for (int i = 0; i < kSlots; ++i) {
    const Slot& s = slots_[i];
    if (!s.real) continue;
    if (!s.real->good()) Fail("slot " + std::to_string(i) + " is not good");
    if (s.real->IsActive() != (s.model.target != Target::None)) {
      Fail("slot " + std::to_string(i) + " activity differs from the model");
    }
  }
}

void Session::CheckOutputs() {
  for (int i = 0; i < 2; ++i) {
    if (priv_[i].str() != out_.priv[i]) {
      Fail("private target " + std::to_string(i) + ":\n got: " + priv_[i].str() +
           "\nwant: " + out_.priv[i]);
    }
  }
  if (capture_.str() != out_.cout) {
    Fail("standard output:\n got: " + capture_.str() + "\nwant: " + out_.cout);
  }
  for (const auto& [path, want] : out_.files) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream got;
    got << file.rdbuf();
    if (got.str() != want) Fail("file " + path + ":\n got: " + got.str() + "\nwant: " + want);
    std::remove(path.c_str());
  }
}

void Session::Run(Input& in) {
  // Start from a known configuration taken from the input.
  router_.names = in.Bytes(16).c_str();
  router_.level = in.Bytes(8).c_str();
  KelPutEnv(("KelMatTrace=" + router_.names).c_str());
  KelPutEnv(("KelMatTraceLvl=" + router_.level).c_str());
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
  // Headers without a time stamp, so that the model can predict them.
  KelMatTraceTestAccess::SetTimeStampOff(true);
  char scratch[] = "/tmp/kelmat-fuzz-XXXXXX";
  if (mkdtemp(scratch) == nullptr) std::abort();
  g_dir = new std::string(scratch);
  std::atexit([] { std::filesystem::remove_all(*g_dir); });
  // Everything the library writes to standard output is captured and checked.
  std::cout.rdbuf(&g_capture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_priv[0].str("");
  g_priv[1].str("");
  g_capture.str("");
  Input in(data, size);
  Session session(*g_dir, g_priv, g_capture);
  session.Run(in);
  return 0;
}
