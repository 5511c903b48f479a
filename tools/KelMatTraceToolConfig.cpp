#include "KelMatTraceToolConfig.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/KelMatTraceEnv.h"

using KelMatTraceConst::Level;
using KelMatTraceConst::Name;

namespace {

std::optional<std::string> Value(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

KelMatTraceToolConfig KelMatTraceToolConfig::FromEnvironment() {
  return From(std::getenv(KelMatTraceEnv::kTraceNames), std::getenv(KelMatTraceEnv::kTraceLevel),
              std::getenv(KelMatTraceEnv::kTraceOutput), std::getenv(KelMatTraceEnv::kFlush),
              std::getenv(KelMatTraceEnv::kNoTime) != nullptr);
}

KelMatTraceToolConfig KelMatTraceToolConfig::From(const char* names, const char* level,
                                                  const char* output, const char* flush,
                                                  bool noTime) {
  KelMatTraceToolConfig config;
  config.namesValue = Value(names);
  config.levelValue = Value(level);
  config.outputValue = Value(output);
  config.flushValue = Value(flush);
  config.noTime = noTime;
  config.enabled = names != nullptr && *names != '\0';
  if (!config.enabled) return config;

  // The level's text is matched by the library's own function, which falls
  // back to VERBOSE; only the comparison back tells a miss from "VERBOSE".
  config.threshold = KelMatTraceConst::Level_ToEnum(level);
  config.levelKnown =
      level != nullptr && std::strcmp(level, KelMatTraceConst::Level_ToStr(config.threshold)) == 0;

  // The library's split: the text up to each single space is a word, also
  // when it is empty, and the loop ends at the last character, so a trailing
  // space adds no word.
  const std::string text(names);
  size_t start = 0;
  do {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(start, end - start);
    start = end + 1;
    if (token.empty()) continue;
    const Name name = KelMatTraceConst::Name_ToEnum(token.c_str());
    config.words.push_back({token, name});
    if (name != KelMatTraceConst::UNKNOWN &&
        std::find(config.activeNames.begin(), config.activeNames.end(), name) ==
            config.activeNames.end()) {
      config.activeNames.push_back(name);
    }
  } while (start < text.size());
  return config;
}

bool KelMatTraceToolConfig::IsNameOn(Name name) const {
  return enabled && (activeNames.empty() ||
                     std::find(activeNames.begin(), activeNames.end(), name) != activeNames.end());
}

bool KelMatTraceToolConfig::IsWanted(Name name, Level level) const {
  const int l = static_cast<int>(level);
  return IsNameOn(name) && l >= static_cast<int>(threshold) &&
         l <= static_cast<int>(KelMatTraceConst::ERROR);
}
