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
// Reload(), with "KelMatTraceFlush", which asks for each ended line of the
// trace file to be written out at once. Internal to the library. Reload()
// rewrites the fields in place and runs under the trace lock (the router's
// reload); IsTraceActive() may be asked from any thread meanwhile.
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
  // "KelMatTraceFlush" is set and not empty.
  bool WritesEachLine() const { return writeEachLine; }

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
  bool SearchActive(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const;

  bool enabled;
  bool writeEachLine;
  KelUnicodeString outputPath;                      // empty = standard output
  std::vector<KelMatTraceConst::Name> activeNames;  // empty = every name
  std::vector<KelMatTraceConst::Level> activeLevels;
};

#endif
