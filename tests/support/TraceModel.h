#ifndef KelMatTestTraceModel_h
#define KelMatTestTraceModel_h

#include <list>
#include <map>
#include <string>

#include "KelMatTraceConst.h"

// The reference model of the library's behaviour, done the plain way: one
// character at a time, headers appended piece by piece, the name list split
// word by word. The differential test and the fuzzer run it beside the real
// classes and compare every byte. A change of behaviour is made in the
// library and here, nowhere else.
namespace kelmat_model {

using KelMatTraceConst::Level;
using KelMatTraceConst::Name;

// The texts of names and levels, written out here and not taken from the
// library's tables, so that a fault in those tables shows. A value outside
// the enumeration gives "UNKNOWN".
const char* NameText(Name name);
const char* LevelText(Level level);
// Exact, case-sensitive; anything else is UNKNOWN, or VERBOSE for a level.
Name NameFromText(const std::string& text);
Level LevelFromText(const std::string& text);

// The host rules a header follows, through the host's own classes: the
// library re-implements both for speed, and the model holds it to them.
std::string LastComponent(const std::string& path);  // PymSysPath::GetName()
std::string Decimal(int value);                      // BuildFromNum() with "%d"

// The line mechanics of every trace stream.
//
// The line state belongs to the stream: a line left open goes on wherever the
// stream is bound next, without a header, in whatever file the trace file is
// now. `file` (the generation of the trace file, or -1 for another target) is
// taken for the callers' sake and changes nothing.
class LineModel {
 public:
  // One character written to the stream. An unbound stream (or one whose
  // target is the muted trace file) takes nothing and keeps its line state;
  // a bound one calls `writeHeader()` at the first character of a line that
  // is not a line feed, then `put()` for the character, except for a line
  // feed at a line start, which is dropped. The line state changes last: a
  // target that throws leaves it as it was.
  template <typename WriteHeader, typename PutCharacter>
  void Put(char c, bool bound, int file, WriteHeader&& writeHeader, PutCharacter&& put) {
    (void)file;
    if (!bound) return;
    const bool newline = c == '\n';
    if (atLineStart && !newline) writeHeader();
    if (!atLineStart || !newline) put();
    atLineStart = newline;
  }
  template <typename WriteHeader, typename PutCharacter>
  void Put(char c, bool bound, WriteHeader&& writeHeader, PutCharacter&& put) {
    Put(c, bound, -1, writeHeader, put);
  }

  // Whether destroying the stream ends an open line: a line feed, then a
  // flush of the target.
  bool EndsLineWhenDestroyed(bool bound, int file = -1) {
    (void)file;
    return bound && !atLineStart;
  }

  // `bytes` through Put(); `header()` gives the header text, `emit(text)`
  // writes to the target.
  template <typename Header, typename Emit>
  void Write(const std::string& bytes, bool bound, int file, Header&& header, Emit&& emit) {
    for (const char c : bytes) {
      const auto writeHeader = [&] { emit(header()); };
      const auto put = [&] { emit(std::string(1, c)); };
      Put(c, bound, file, writeHeader, put);
    }
  }
  template <typename Header, typename Emit>
  void Write(const std::string& bytes, bool bound, Header&& header, Emit&& emit) {
    Write(bytes, bound, -1, header, emit);
  }

  bool atLineStart = true;  // moved with the stream by move construction
};

// The header state of a named trace (KelMatTrace).
class NamedTraceModel {
 public:
  NamedTraceModel(Name name, Level level);

  // The three Log() forms; the binding that follows is the caller's, from
  // defaultName and defaultLevel.
  void Log(const char* file, int line);
  void Log(Level level, const char* file, int line);
  void Log(Name name, Level level, const char* file, int line);
  void SetLog(Level level);
  void SetLog(Name name, Level level);
  // Both return whether a line feed is then written through the trace.
  bool BeginMultiLine();
  bool EndMultiLine();

  // The header of the line that starts now, with `time` between the first
  // brackets; consumes the pending location and per-call name and level.
  std::string Header(const std::string& time);

  Name defaultName;
  Level defaultLevel;
  Name currentName;
  Level currentLevel;
  std::string sourceFile;  // empty: none pending
  int sourceLine = -1;
  int blockDepth = 0;
  bool blockFirstLine = true;
};

// The value SetActiveTraceNames() writes into "KelMatTrace".
std::string NamesValue(unsigned char enable, const std::list<Name>& names);

// The settings as read from the three variables; an empty text stands for a
// variable unset or empty, which the library treats alike.
struct SettingsModel {
  std::string names;
  std::string level;
  std::string path;

  bool Enabled() const { return !names.empty(); }
  bool Active(Name name, Level level) const;
};

// Where the router sends text: nowhere, standard output, or the router's one
// file stream, whichever file it has open now.
enum class Output { None, Cout, File };

// The output router, with the text each output received.
class RouterModel {
 public:
  // A reload after a control call. `keepSamePath` is true for the name and
  // level calls, which continue a file open on the same path; false for
  // SetTraceOutputFile(), which opens it anew. `pathOpens` says whether a
  // file can be opened on settings.path. Returns what the control call
  // returns.
  long Reload(bool keepSamePath, bool pathOpens);

  // The target a trace of `name` and `level` is bound to now.
  Output TargetFor(Name name, Level level) const;

  // Text written through a stream bound to `output`. A stream bound to the
  // file stream writes into the file open now; nothing while none is, or
  // while a kept file is muted with tracing off.
  void Write(Output output, const std::string& bytes);

  // Whether a stream bound to the file stream writes nothing now and keeps
  // its line state: tracing is off and the file is kept for later.
  bool FileMuted() const { return fileMuted_; }
  // How many files the router has opened: a new file ends every line open in
  // the last one.
  int FileGeneration() const { return generation_; }

  SettingsModel settings;
  std::string cout;                          // everything on standard output
  std::map<std::string, std::string> files;  // path -> text since its last truncation

 private:
  bool fileOpen_ = false;
  std::string openPath_;
  bool fileMuted_ = false;
  int generation_ = 0;
  Output output_ = Output::None;
};

}  // namespace kelmat_model

#endif
