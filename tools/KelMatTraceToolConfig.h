#ifndef KelMatTraceToolConfig_h
#define KelMatTraceToolConfig_h

#include <optional>
#include <string>
#include <vector>

#include "KelMatTraceConst.h"

// What the environment selects for tracing, read by the rules the library
// applies when it loads, for kelmattrace to know before it loads the library
// whether a line would be written, and to show why (--show-config), with what
// the library cannot tell: whether the output can be opened, and which
// variables are set under names the library does not read.

// KelMatTraceToolConfig
//
// The variables' values as found and what the library makes of them. Built
// by FromEnvironment() or From(), never changed afterwards.
struct KelMatTraceToolConfig {
  // One word of "KelMatTrace" and the name it is, or UNKNOWN when it is none
  // (UNKNOWN itself is no name either: it switches nothing on by itself).
  struct Word {
    std::string text;
    KelMatTraceConst::Name name;
  };

  // How ended lines of a trace file reach it, by "KelMatTraceFlush".
  enum class Flush {
    Buffered,   // unset or empty: in blocks
    FromLevel,  // a level's name above VERBOSE: lines of flushLevel and above at once
    EachLine,   // any other text: every line at once
  };

  // A variable of the environment whose name is almost one of the library's.
  struct NearMiss {
    std::string name;   // as found
    const char* meant;  // the library's variable
  };

  // The values as found; none when a variable is not set.
  std::optional<std::string> namesValue;   // "KelMatTrace"
  std::optional<std::string> levelValue;   // "KelMatTraceLvl"
  std::optional<std::string> outputValue;  // "KelMatTraceOut"
  std::optional<std::string> flushValue;   // "KelMatTraceFlush"
  std::optional<std::string> headerValue;  // "KelMatTraceHeader"
  std::optional<std::string> appendValue;  // "KelMatTraceAppend"
  bool noTime = false;                     // "MAT_NO_TIME_TRACE" present, even empty

  Flush flush = Flush::Buffered;
  KelMatTraceConst::Level flushLevel = KelMatTraceConst::ERROR;  // for Flush::FromLevel
  // The header's optional fields, and the words of "KelMatTraceHeader" that
  // name none (split as the names are).
  bool threadField = false;
  bool millisecondsField = false;
  std::vector<std::string> otherHeaderWords;
  // Found by FromEnvironment() only.
  std::vector<NearMiss> nearMisses;

  // "KelMatTrace" set and not empty.
  bool enabled = false;
  // Its words split at single spaces, empty ones dropped, in order.
  std::vector<Word> words;
  // The names switched on, each once, in order of first appearance; empty
  // while tracing is on means every name.
  std::vector<KelMatTraceConst::Name> activeNames;
  // The least severe level let through: "KelMatTraceLvl" when it is a level's
  // exact text (levelKnown), VERBOSE otherwise.
  KelMatTraceConst::Level threshold = KelMatTraceConst::VERBOSE;
  bool levelKnown = false;

  // KelMatTraceToolConfig::FromEnvironment() / From()
  //
  // The library's variables of this process, or the values given (null: not
  // set).
  static KelMatTraceToolConfig FromEnvironment();
  static KelMatTraceToolConfig From(const char* names, const char* level, const char* output,
                                    const char* flush, bool noTime, const char* header = nullptr,
                                    const char* append = nullptr);

  // KelMatTraceToolConfig::NearMisses()
  //
  // The names among `names` (an environment's) that are none of the
  // library's variables but differ from one only in case or by at most two
  // letters added, removed or replaced, each with the variable it resembles.
  static std::vector<NearMiss> NearMisses(const std::vector<std::string>& names);

  // KelMatTraceToolConfig::OffWord()
  //
  // Whether `value` reads as "off" to a person ("0", "off", "no", "false",
  // "none", in any case), which none of the library's variables takes it for.
  static bool OffWord(const std::string& value);

  // Whether a trace of `name` and `level` writes, as the library decides it.
  bool IsWanted(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const;
  // Whether the name is let through, whatever the level.
  bool IsNameOn(KelMatTraceConst::Name name) const;
  // Whether the lines go to a file rather than to standard output.
  bool ToFile() const { return enabled && outputValue && !outputValue->empty(); }
  // Whether each ended line of the trace file is written out at once.
  bool FlushEachLine() const { return flush == Flush::EachLine; }
  // Whether the library continues a trace file rather than empty it.
  bool Appends() const { return appendValue && !appendValue->empty(); }
};

// KelMatTraceOutputProbe
//
// Whether a trace file could be opened for writing, found without creating,
// emptying or writing it: an existing regular file is opened for appending,
// without creation, and closed; another existing file (a device, a FIFO) is
// asked of access(); a missing one needs a writable directory.
struct KelMatTraceOutputProbe {
  bool openable = false;
  std::string reason;    // why not, when not openable
  bool exists = false;   // the path names an existing file
  bool regular = false;  // ... a regular one
  long long size = 0;    // its size then

  static KelMatTraceOutputProbe Of(const std::string& path);
};

#endif
