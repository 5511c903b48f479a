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

  bool IsTraceActive(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const;
  bool IsEnabled() const { return enabled; }
  const KelUnicodeString& OutputPath() const { return outputPath; }
  const std::vector<KelMatTraceConst::Name>& ActiveNames() const { return activeNames; }
  const std::vector<KelMatTraceConst::Level>& ActiveLevels() const { return activeLevels; }

  KelMatTraceSettings(const KelMatTraceSettings&) = delete;
  KelMatTraceSettings& operator=(const KelMatTraceSettings&) = delete;

private:
  KelMatTraceSettings();

  bool enabled;
  KelUnicodeString outputPath;                      // empty = standard output
  std::vector<KelMatTraceConst::Name> activeNames;  // empty = every name
  std::vector<KelMatTraceConst::Level> activeLevels;
};

#endif
