#ifndef KelMatTraceToolConfig_h
#define KelMatTraceToolConfig_h

#include <optional>
#include <string>
#include <vector>

#include "KelMatTraceConst.h"

// What the environment selects for tracing, read by the rules the library
// applies when it loads, for kelmattrace to know before it loads the library
// whether a line would be written, and to show why (--show-config).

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

  // The values as found; none when a variable is not set.
  std::optional<std::string> namesValue;   // "KelMatTrace"
  std::optional<std::string> levelValue;   // "KelMatTraceLvl"
  std::optional<std::string> outputValue;  // "KelMatTraceOut"
  std::optional<std::string> flushValue;   // "KelMatTraceFlush"
  bool noTime = false;                     // "MAT_NO_TIME_TRACE" present, even empty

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
  // The five variables of this process, or the values given (null: not set).
  static KelMatTraceToolConfig FromEnvironment();
  static KelMatTraceToolConfig From(const char* names, const char* level, const char* output,
                                    const char* flush, bool noTime);

  // Whether a trace of `name` and `level` writes, as the library decides it.
  bool IsWanted(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const;
  // Whether the name is let through, whatever the level.
  bool IsNameOn(KelMatTraceConst::Name name) const;
  // Whether the lines go to a file rather than to standard output.
  bool ToFile() const { return enabled && outputValue && !outputValue->empty(); }
  // Whether each ended line of the trace file is written out at once.
  bool FlushEachLine() const { return flushValue && !flushValue->empty(); }
};

#endif
