/*
 * Turns the tracing environment variables into a table of wanted name and level pairs. Reload()
 * has Parse() rebuild the switches, the output path and both lists, then stores SearchActive()'s
 * answer for each pair in KelMatTraceGate::wanted. Parsing must come first, since the answers are
 * drawn from those lists.
 */
#include "config/KelMatTraceSettings.h"

#include <algorithm>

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

KelMatTraceSettings::KelMatTraceSettings() : enabled(false), writeEachLine(false) { Reload(); }

KelMatTraceSettings::~KelMatTraceSettings() = default;

// Read without the lock by every binding, while a reload rewrites it: each
// answer is then the old one or the new one.
std::atomic<bool> KelMatTraceGate::wanted[KelMatTraceGate::kNames + 1][KelMatTraceGate::kLevels] =
    {};

void KelMatTraceSettings::Reload() {
  Parse();
  for (int n = 0; n <= KelMatTraceGate::kNames; ++n) {
    for (int l = 0; l < KelMatTraceGate::kLevels; ++l) {
      KelMatTraceGate::wanted[n][l].store(SearchActive(static_cast<Name>(n), static_cast<Level>(l)),
                                          std::memory_order_relaxed);
    }
  }
}

void KelMatTraceSettings::Parse() {
  activeLevels.clear();
  activeNames.clear();

  const KelUnicodeString names(KelGetEnv(KelMatTraceEnv::kTraceNames));
  const KelUnicodeString level(KelGetEnv(KelMatTraceEnv::kTraceLevel));
  // Read before the early return below: the router compares this path with the open file's even
  // while tracing is off.
  outputPath = KelGetEnv(KelMatTraceEnv::kTraceOutput);
  const char* const flush = KelGetEnv(KelMatTraceEnv::kFlush);
  writeEachLine = flush != nullptr && *flush != '\0';

  enabled = !names.IsNull();
  if (!enabled) return;

  // Level_ToEnum() gives VERBOSE for a missing or unknown text, which lets every level in;
  // "WARNING" lets in WARNING and ERROR.
  for (int l = KelMatTraceConst::Level_ToEnum(level.ConvertToChar()); l <= KelMatTraceConst::ERROR;
       ++l) {
    activeLevels.push_back(static_cast<Level>(l));
  }

  // Names are separated by single spaces; empty tokens and words that name no
  // trace are dropped, so "1" switches every name on.
  const KelUnicodeString space(" ");
  const int length = names.GetLengthInChar();
  int start = 0;
  do {
    // "MAT_CACHE MAT_LUMT" has its space at 9: the first token is characters 0 to 8 and start
    // becomes 10; the next search fails, so end becomes 18 and start 19, which ends the loop.
    int end = names.SearchSubString(space, start, KelForwardSearch);
    if (end < 0) end = length;
    const KelUnicodeString token = names.SubString(start, end - start);
    const Name name = KelMatTraceConst::Name_ToEnum(token.ConvertToChar());
    start = end + 1;
    if (name != KelMatTraceConst::UNKNOWN &&
        std::find(activeNames.begin(), activeNames.end(), name) == activeNames.end()) {
      activeNames.push_back(name);
    }
  } while (start >= 0 && start < length);
}

// An empty name list matches every name, an empty level list none.
bool KelMatTraceSettings::SearchActive(Name name, Level level) const {
  return enabled &&
         (activeNames.empty() ||
          std::find(activeNames.begin(), activeNames.end(), name) != activeNames.end()) &&
         std::find(activeLevels.begin(), activeLevels.end(), level) != activeLevels.end();
}
