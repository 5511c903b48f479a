/*
 * Computes, in plain steps, what a trace should print and where it should go. A header comes from
 * the pending call state in NamedTraceModel, which each header resets to the defaults. The
 * settings texts decide whether a name and level are active, and RouterModel turns that answer
 * into a target and collects the bytes per output. Reload() must run after the settings change,
 * because the target it stores is what TargetFor() hands out.
 */
#include "TraceModel.h"

#include <algorithm>
#include <vector>

#include "KelUnicodeString.h"
#include "PymSysPath.h"

namespace kelmat_model {
namespace {

// Indexed by the enumerator's value, so the order must follow the enumeration and kNames must
// equal the number of entries.
const char* const kNameTexts[] = {"MAT_CACHE",   "MAT_APPLY",   "MAT_LUMT", "MAT_QRVN",
                                  "MAT_VISU",    "MAT_BROWSER", "Material", "KelMatNewModel",
                                  "MAT_COMMAND", "UNKNOWN"};
const char* const kLevelTexts[] = {"VERBOSE", "INFO", "WARNING", "ERROR"};
constexpr int kNames = 10;
constexpr int kLevels = 4;

}  // namespace

const char* NameText(Name name) {
  const int v = static_cast<int>(name);
  return v >= 0 && v < kNames ? kNameTexts[v] : "UNKNOWN";
}

const char* LevelText(Level level) {
  const int v = static_cast<int>(level);
  return v >= 0 && v < kLevels ? kLevelTexts[v] : "UNKNOWN";
}

Name NameFromText(const std::string& text) {
  for (int v = 0; v < kNames; ++v) {
    if (text == kNameTexts[v]) return static_cast<Name>(v);
  }
  return KelMatTraceConst::UNKNOWN;
}

Level LevelFromText(const std::string& text) {
  for (int v = 0; v < kLevels; ++v) {
    if (text == kLevelTexts[v]) return static_cast<Level>(v);
  }
  // An unreadable level thus becomes the lowest threshold and filters out nothing by level.
  return KelMatTraceConst::VERBOSE;
}

std::string LastComponent(const std::string& path) {
  const PymSysPath name = PymSysPath(KelUnicodeString(path.c_str())).GetName(nullptr);
  return name.ToString(nullptr).ConvertToChar();
}

std::string Decimal(int value) {
  KelUnicodeString text;
  text.BuildFromNum(value, "%d");
  return text.ConvertToChar();
}

NamedTraceModel::NamedTraceModel(Name name, Level level)
    : defaultName(name), defaultLevel(level), currentName(name), currentLevel(level) {}

void NamedTraceModel::Log(const char* file, int line) {
  sourceFile = file != nullptr ? file : "";
  sourceLine = line;
}

void NamedTraceModel::Log(Level level, const char* file, int line) {
  currentLevel = level;
  Log(file, line);
}

void NamedTraceModel::Log(Name name, Level level, const char* file, int line) {
  currentName = name;
  Log(level, file, line);
}

void NamedTraceModel::SetLog(Level level) { defaultLevel = currentLevel = level; }

void NamedTraceModel::SetLog(Name name, Level level) {
  defaultName = currentName = name;
  SetLog(level);
}

// Blocks nest by count: only the outermost begin returns true and marks the next header as the
// block's first, which is written in full.
bool NamedTraceModel::BeginMultiLine() {
  if (blockDepth != 0) {
    ++blockDepth;
    return false;
  }
  blockDepth = 1;
  blockFirstLine = true;
  return true;
}

// An end without an open block leaves the depth at 0 and still returns true.
bool NamedTraceModel::EndMultiLine() {
  if (blockDepth > 0) --blockDepth;
  return blockDepth == 0;
}

std::string NamedTraceModel::Header(const std::string& time) {
  std::string header;
  if (blockDepth != 0 && !blockFirstLine) {
    // Four spaces per open block: at depth 2 a continuation line starts with eight spaces and no
    // brackets.
    for (int i = 0; i < blockDepth; ++i) header += "    ";
  } else {
    header = "[" + time + "][" + LevelText(currentLevel) + "][" + NameText(currentName) + "]";
    if (!sourceFile.empty()) {
      header += "[" + LastComponent(sourceFile);
      if (sourceLine > 0) header += ":" + Decimal(sourceLine);
      header += "]";
    }
    header += " : ";
  }
  blockFirstLine = false;
  // Continuation lines use up the pending values too, so a location given inside a block never
  // shows up on a later line.
  sourceFile.clear();
  currentName = defaultName;
  currentLevel = defaultLevel;
  sourceLine = -1;
  return header;
}

std::string NamesValue(unsigned char enable, const std::list<Name>& names) {
  if (enable == 0) return "";
  // "1" names no trace, so Active() finds no listed word and accepts every name.
  if (names.empty()) return "1";
  std::string value;
  for (const Name name : names) value += std::string(NameText(name)) + " ";
  return value;
}

bool SettingsModel::Active(Name name, Level lvl) const {
  if (!Enabled() || lvl < LevelFromText(level) || lvl > KelMatTraceConst::ERROR) return false;
  // Words are separated by single spaces; empty words and words that name no
  // trace are dropped, and no word left means every name.
  std::vector<Name> listed;
  size_t start = 0;
  do {
    size_t end = names.find(' ', start);
    if (end == std::string::npos) end = names.size();
    const Name word = NameFromText(names.substr(start, end - start));
    if (word != KelMatTraceConst::UNKNOWN) listed.push_back(word);
    // With "MAT_CACHE MAT_VISU " the starts are 0, 10 and 19; 19 is the size, so the trailing
    // space adds no word.
    start = end + 1;
  } while (start < names.size());
  return listed.empty() || std::find(listed.begin(), listed.end(), name) != listed.end();
}

long RouterModel::Reload(bool keepSamePath, bool pathOpens) {
  const std::string& path = settings.path;
  const bool keep = keepSamePath && fileOpen_ && !path.empty() && path == openPath_;
  output_ = Output::None;
  if (!keep) {
    fileOpen_ = false;
    openPath_.clear();
  }
  if (!settings.Enabled()) {
    // The file stays open but silent, so a later reload on the same path continues it without
    // truncation or a new generation.
    if (keep) fileMuted_ = true;
    return 0;
  }
  if (path.empty()) {
    output_ = Output::Cout;
    return 0;
  }
  if (!keep) {
    if (!pathOpens) {
      cout += "Error initializing KelMatTrace, invalid output file : " + path + "\n";
      return -1;
    }
    fileOpen_ = true;
    openPath_ = path;
    files[path].clear();
    // The new number makes LineModel treat a line begun in the previous file as ended.
    ++generation_;
  }
  fileMuted_ = false;
  output_ = Output::File;
  return 0;
}

Output RouterModel::TargetFor(Name name, Level level) const {
  return settings.Active(name, level) ? output_ : Output::None;
}

// The caller's binding may predate the last reload, so file text goes to whichever path is open
// now.
void RouterModel::Write(Output output, const std::string& bytes) {
  if (output == Output::Cout) cout += bytes;
  if (output == Output::File && fileOpen_ && !fileMuted_) files[openPath_] += bytes;
}

}  // namespace kelmat_model
