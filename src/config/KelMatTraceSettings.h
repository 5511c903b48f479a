#ifndef KelMatTraceSettings_h
#define KelMatTraceSettings_h

#include <vector>

#include "KelMatTraceConst.h"
#include "KelUnicodeString.h"

// KelMatTraceSettings
//
// The process-wide answer to "is a line of this name and level wanted?",
// read from "KelMatTrace", "KelMatTraceLvl" and "KelMatTraceOut" at every
// Reload(). Internal to the library. Reload() rewrites the fields in place, so
// it must not overlap with tracing in other threads.
class KelMatTraceSettings {
 public:
  // The one instance, created and loaded on first use (thread-safe), destroyed
  // when the library unloads.
  static KelMatTraceSettings& Instance();

  virtual ~KelMatTraceSettings();

  void Reload();

  // Answered from a table filled at Reload(): a Log() costs one lookup, not
  // two list searches. Values outside the enumerations take the searches.
  bool IsTraceActive(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const {
    const unsigned n = static_cast<unsigned>(name);
    const unsigned l = static_cast<unsigned>(level);
    if (n < kNameCount && l < kLevelCount) return wanted[n][l];
    return SearchActive(name, level);
  }
  bool IsEnabled() const { return enabled; }
  const KelUnicodeString& OutputPath() const { return outputPath; }

  KelMatTraceSettings(const KelMatTraceSettings&) = delete;
  KelMatTraceSettings& operator=(const KelMatTraceSettings&) = delete;

 private:
  KelMatTraceSettings();

  void Parse();
  bool SearchActive(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const;

  static constexpr unsigned kNameCount = KelMatTraceConst::UNKNOWN + 1;
  static constexpr unsigned kLevelCount = KelMatTraceConst::ERROR + 1;

  bool enabled;
  KelUnicodeString outputPath;                      // empty = standard output
  std::vector<KelMatTraceConst::Name> activeNames;  // empty = every name
  std::vector<KelMatTraceConst::Level> activeLevels;
  bool wanted[kNameCount][kLevelCount] = {};  // SearchActive() of every pair, at the last Reload()
};

#endif
