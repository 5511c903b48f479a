#include "config/KelMatTraceSettings.h"

#include <algorithm>
#include <cstring>

#include "KelEnv.h"
#include "config/KelMatTraceEnv.h"

using KelMatTraceConst::Level;
using KelMatTraceConst::Name;

KelMatTraceSettings& KelMatTraceSettings::Instance() {
  static KelMatTraceSettings instance;
  return instance;
}

bool KelMatTraceSettings::TimeStampOff() {
  static const bool off = KelGetEnv(KelMatTraceEnv::kNoTime) != nullptr;
  return off;
}

KelMatTraceSettings::KelMatTraceSettings()
    : enabled(false), writeEachLine(false), appendToFile(false) {
  Reload();
}

KelMatTraceSettings::~KelMatTraceSettings() = default;

// Read without the lock by every binding, while a reload rewrites it: each
// answer is then the old one or the new one.
std::atomic<bool> KelMatTraceGate::wanted[KelMatTraceGate::kNames + 1][KelMatTraceGate::kLevels] =
    {};

std::atomic<unsigned> KelMatTraceSettings::headerFields{0};
std::atomic<int> KelMatTraceSettings::writeOutFrom{KelMatTraceConst::ERROR + 1};

namespace {

// Calls `take` with each word of `text`, split at single spaces; the empty
// words between two spaces are passed too, and a trailing space adds none.
template <typename Take>
void ForEachWord(const KelUnicodeString& text, Take take) {
  const KelUnicodeString space(" ");
  const int length = text.GetLengthInChar();
  int start = 0;
  do {
    int end = text.SearchSubString(space, start, KelForwardSearch);
    if (end < 0) end = length;
    take(text.SubString(start, end - start).ConvertToChar());
    start = end + 1;
  } while (start >= 0 && start < length);
}

// The level whose exact name `text` is, or -1.
int LevelNamed(const char* text) {
  for (int l = KelMatTraceConst::VERBOSE; l <= KelMatTraceConst::ERROR; ++l) {
    if (std::strcmp(text, KelMatTraceConst::Level_ToStr(static_cast<Level>(l))) == 0) return l;
  }
  return -1;
}

}  // namespace

void KelMatTraceSettings::Reload() {
  Parse();
  // Each level and each name is looked up in its list once; the table is
  // their product. The row past the names is for a name outside the
  // enumeration, in no list.
  bool levelActive[KelMatTraceGate::kLevels];
  for (int l = 0; l < KelMatTraceGate::kLevels; ++l) {
    levelActive[l] = std::find(activeLevels.begin(), activeLevels.end(), static_cast<Level>(l)) !=
                     activeLevels.end();
  }
  for (int n = 0; n <= KelMatTraceGate::kNames; ++n) {
    const bool nameActive =
        enabled && (activeNames.empty() || std::find(activeNames.begin(), activeNames.end(),
                                                     static_cast<Name>(n)) != activeNames.end());
    for (int l = 0; l < KelMatTraceGate::kLevels; ++l) {
      KelMatTraceGate::wanted[n][l].store(nameActive && levelActive[l], std::memory_order_relaxed);
    }
  }
}

void KelMatTraceSettings::Parse() {
  activeLevels.clear();
  activeNames.clear();

  const KelUnicodeString names(KelGetEnv(KelMatTraceEnv::kTraceNames));
  const KelUnicodeString level(KelGetEnv(KelMatTraceEnv::kTraceLevel));
  outputPath = KelGetEnv(KelMatTraceEnv::kTraceOutput);
  // KelMatTraceFlush: unset or empty, nothing at once; a level's name, the
  // lines of that level and above; any other text, every line. VERBOSE, the
  // least severe level, names every line.
  const char* const flush = KelGetEnv(KelMatTraceEnv::kFlush);
  const bool flushSet = flush != nullptr && *flush != '\0';
  const int flushLevel = flushSet ? LevelNamed(flush) : -1;
  writeEachLine = flushSet && flushLevel <= KelMatTraceConst::VERBOSE;
  writeOutFrom.store(writeEachLine || !flushSet ? KelMatTraceConst::ERROR + 1 : flushLevel,
                     std::memory_order_relaxed);
  const char* const append = KelGetEnv(KelMatTraceEnv::kAppend);
  appendToFile = append != nullptr && *append != '\0';
  unsigned fields = 0;
  const KelUnicodeString header(KelGetEnv(KelMatTraceEnv::kHeader));
  if (!header.IsNull()) {
    ForEachWord(header, [&fields](const char* word) {
      if (std::strcmp(word, KelMatTraceEnv::kThreadWord) == 0) fields |= kThreadField;
      if (std::strcmp(word, KelMatTraceEnv::kMillisecondsWord) == 0) fields |= kMillisecondsField;
    });
  }
  headerFields.store(fields, std::memory_order_relaxed);

  enabled = !names.IsNull();
  if (!enabled) return;

  for (int l = KelMatTraceConst::Level_ToEnum(level.ConvertToChar()); l <= KelMatTraceConst::ERROR;
       ++l) {
    activeLevels.push_back(static_cast<Level>(l));
  }

  // Names are separated by single spaces; empty tokens and words that name no
  // trace are dropped, so "1" switches every name on.
  ForEachWord(names, [this](const char* word) {
    const Name name = KelMatTraceConst::Name_ToEnum(word);
    if (name != KelMatTraceConst::UNKNOWN &&
        std::find(activeNames.begin(), activeNames.end(), name) == activeNames.end()) {
      activeNames.push_back(name);
    }
  });
}
