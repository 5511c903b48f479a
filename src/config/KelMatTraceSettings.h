#ifndef KelMatTraceSettings_h
#define KelMatTraceSettings_h

#include <atomic>
#include <vector>

#include "KelMatTraceConst.h"
#include "KelMatTraceGate.h"
#include "KelUnicodeString.h"

// KelMatTraceSettings
//
// The process-wide answer to "is a line of this name and level wanted?",
// read from "KelMatTrace", "KelMatTraceLvl" and "KelMatTraceOut" at every
// Reload(), with "KelMatTraceFlush" (which ended lines of the trace file are
// written out at once), "KelMatTraceHeader" (the header's optional fields)
// and "KelMatTraceAppend" (a trace file is continued, not emptied). Internal
// to the library. Reload() rewrites the fields in place and runs under the
// trace lock (the router's reload); IsTraceActive(), HeaderFields() and
// WritesOutAtOnce() may be asked from any thread meanwhile.
class KelMatTraceSettings {
 public:
  // The one instance, created and loaded on first use (thread-safe), destroyed
  // when the library unloads.
  static KelMatTraceSettings& Instance();

  virtual ~KelMatTraceSettings();

  void Reload();

  // Answered from the table filled at Reload() (KelMatTraceGate::wanted),
  // never from the lists, which a reload in another thread may be rewriting.
  // A name outside the enumeration is in no list (it is wanted only while
  // every name is); a level outside it is never wanted.
  bool IsTraceActive(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const {
    return KelMatTraceGate::IsWanted(name, level);
  }
  bool IsEnabled() const { return enabled; }
  const KelUnicodeString& OutputPath() const { return outputPath; }
  // "KelMatTraceFlush" is set, not empty and no level's name above VERBOSE:
  // every ended line of the trace file is written out at once.
  bool WritesEachLine() const { return writeEachLine; }
  // "KelMatTraceAppend" is set and not empty.
  bool AppendsToFile() const { return appendToFile; }

  // The fields "KelMatTraceHeader" adds, as a set of HeaderField bits.
  enum HeaderField : unsigned { kThreadField = 1, kMillisecondsField = 2 };
  static unsigned HeaderFields() noexcept { return headerFields.load(std::memory_order_relaxed); }

  // Whether a line whose header shows `level` is written out as it ends,
  // "KelMatTraceFlush" being that level's name or a less severe one's. False
  // for every line while it names no level: then WritesEachLine() decides.
  static bool WritesOutAtOnce(KelMatTraceConst::Level level) noexcept {
    return level >= writeOutFrom.load(std::memory_order_relaxed) &&
           level <= KelMatTraceConst::ERROR;
  }
  // Whether "KelMatTraceFlush" names a level at all: one load, for the header
  // of every line.
  static bool WritesOutByLevel() noexcept {
    return writeOutFrom.load(std::memory_order_relaxed) <= KelMatTraceConst::ERROR;
  }

  // KelMatTraceSettings::TimeStampOff()
  //
  // Whether "MAT_NO_TIME_TRACE" was present when the library loaded, any value
  // counting. Read at the first call, at load, never again: the named traces'
  // switch is initialised from it, and the crash guard is told it by the
  // router, so that both headers agree.
  static bool TimeStampOff();

  KelMatTraceSettings(const KelMatTraceSettings&) = delete;
  KelMatTraceSettings& operator=(const KelMatTraceSettings&) = delete;

 private:
  KelMatTraceSettings();

  void Parse();

  // Read without the lock by the headers being built meanwhile.
  static std::atomic<unsigned> headerFields;
  static std::atomic<int> writeOutFrom;  // above ERROR: no line by its level

  bool enabled;
  bool writeEachLine;
  bool appendToFile;
  KelUnicodeString outputPath;                      // empty = standard output
  std::vector<KelMatTraceConst::Name> activeNames;  // empty = every name
  std::vector<KelMatTraceConst::Level> activeLevels;
};

#endif
