/*
 * Turns the library's environment variables into one settled configuration, and finds out whether
 * a trace file could be opened. FromEnvironment() hands the raw values to From(), which reads the
 * flush and header settings first and the names and level only when tracing is on. It then adds
 * the near misses, which need the whole environment rather than the known values. IsNameOn() and
 * IsWanted() answer from the stored fields alone, so they need a configuration that From() has
 * filled. The output probe stands apart: it takes a path and keeps no state between calls.
 */
#include "KelMatTraceToolConfig.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/KelMatTraceEnv.h"

#if defined(_WIN32)
#include "platform/KelMatTraceWindows.h"  // without ERROR, which would hide KelMatTraceConst::ERROR
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;
#endif

using KelMatTraceConst::Level;
using KelMatTraceConst::Name;

namespace {

// Keeps an unset variable (null) apart from one set to empty text, which later tests treat
// differently.
std::optional<std::string> Value(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// The library's split: the text up to each single space is a word, also when
// it is empty, and the loop ends at the last character, so a trailing space
// adds no word. Empty words are not passed on.
template <typename Take>
void ForEachWord(const std::string& text, Take take) {
  size_t start = 0;
  // Empty text still runs the body once, giving one empty word that is dropped. For "A  B " the
  // words start at 0, 2 and 3: "A", an empty one, "B"; then start is 5, the size, and the loop
  // ends.
  do {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(start, end - start);
    start = end + 1;
    if (!token.empty()) take(token);
  } while (start < text.size());
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower() is undefined for negative values other
  // than EOF, which a signed char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Letters to add, remove or replace to turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough: after round i, row[j] is the distance between the
  // first i letters of `a` and the first j of `b`. Before any round it is j, the letters to add to
  // an empty text.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The previous row's value one column to the left, saved before it is overwritten; `above`
    // carries the next one over in the same way.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> EnvironmentNames() {
#if defined(_WIN32)
  char** entries = _environ;
#else
  char** entries = environ;
#endif
  std::vector<std::string> names;
  for (char** e = entries; e != nullptr && *e != nullptr; ++e) {
    const char* const equals = std::strchr(*e + 1, '=');  // "=C:" names start with '=' on Windows
    // An entry without '=' counts as a name in full.
    names.emplace_back(*e, equals != nullptr ? static_cast<size_t>(equals - *e) : std::strlen(*e));
  }
  return names;
}

}  // namespace

KelMatTraceToolConfig KelMatTraceToolConfig::FromEnvironment() {
  KelMatTraceToolConfig config =
      From(std::getenv(KelMatTraceEnv::kTraceNames), std::getenv(KelMatTraceEnv::kTraceLevel),
           std::getenv(KelMatTraceEnv::kTraceOutput), std::getenv(KelMatTraceEnv::kFlush),
           std::getenv(KelMatTraceEnv::kNoTime) != nullptr, std::getenv(KelMatTraceEnv::kHeader),
           std::getenv(KelMatTraceEnv::kAppend));
  config.nearMisses = NearMisses(EnvironmentNames());
  return config;
}

KelMatTraceToolConfig KelMatTraceToolConfig::From(const char* names, const char* level,
                                                  const char* output, const char* flush,
                                                  bool noTime, const char* header,
                                                  const char* append) {
  KelMatTraceToolConfig config;
  // The values are copied into strings, so the configuration does not depend on the environment's
  // own storage, which a later change may overwrite.
  config.namesValue = Value(names);
  config.levelValue = Value(level);
  config.outputValue = Value(output);
  config.flushValue = Value(flush);
  config.headerValue = Value(header);
  config.appendValue = Value(append);
  config.noTime = noTime;

  // Read whether tracing is on or not, as the library reads them.
  if (flush != nullptr && *flush != '\0') {
    // Any text that is not empty starts as EachLine and is narrowed only when it spells a level
    // exactly. VERBOSE is left out because it is also the fallback for unknown text, so both "1"
    // and "VERBOSE" stay EachLine.
    config.flush = Flush::EachLine;
    const Level named = KelMatTraceConst::Level_ToEnum(flush);
    if (named != KelMatTraceConst::VERBOSE &&
        std::strcmp(flush, KelMatTraceConst::Level_ToStr(named)) == 0) {
      config.flush = Flush::FromLevel;
      config.flushLevel = named;
    }
  }
  if (header != nullptr) {
    ForEachWord(header, [&config](const std::string& word) {
      if (word == KelMatTraceEnv::kThreadWord) {
        config.threadField = true;
      } else if (word == KelMatTraceEnv::kMillisecondsWord) {
        config.millisecondsField = true;
      } else {
        config.otherHeaderWords.push_back(word);
      }
    });
  }

  config.enabled = names != nullptr && *names != '\0';
  // With tracing off, the words, names and threshold keep their defaults, while the flush and
  // header settings above are already filled in.
  if (!config.enabled) return config;

  // The level's text is matched by the library's own function, which falls
  // back to VERBOSE; only the comparison back tells a miss from "VERBOSE".
  config.threshold = KelMatTraceConst::Level_ToEnum(level);
  config.levelKnown =
      level != nullptr && std::strcmp(level, KelMatTraceConst::Level_ToStr(config.threshold)) == 0;

  ForEachWord(names, [&config](const std::string& token) {
    const Name name = KelMatTraceConst::Name_ToEnum(token.c_str());
    // Each word is kept, repeated and unknown ones too, but only known names reach activeNames,
    // once each. When no word is known that list stays empty, which IsNameOn() takes as all names:
    // the value "off" switches everything on.
    config.words.push_back({token, name});
    if (name != KelMatTraceConst::UNKNOWN &&
        std::find(config.activeNames.begin(), config.activeNames.end(), name) ==
            config.activeNames.end()) {
      config.activeNames.push_back(name);
    }
  });
  return config;
}

std::vector<KelMatTraceToolConfig::NearMiss> KelMatTraceToolConfig::NearMisses(
    const std::vector<std::string>& names) {
  std::vector<NearMiss> misses;
  for (const std::string& name : names) {
    const auto exact = [&name](const char* variable) { return name == variable; };
    if (std::any_of(std::begin(KelMatTraceEnv::kAll), std::end(KelMatTraceEnv::kAll), exact)) {
      continue;
    }
    const char* closest = nullptr;
    // One more than the largest distance accepted, as the test below is strict. "KelMatTraceLevel"
    // is 2 from "KelMatTraceLvl" and is reported; a distance of 3 is not. On a tie the earlier
    // variable in kAll wins.
    size_t best = 3;
    for (const char* variable : KelMatTraceEnv::kAll) {
      const size_t distance = EditDistance(Lower(name), Lower(variable));
      if (distance < best) {
        best = distance;
        closest = variable;
      }
    }
    if (closest != nullptr) misses.push_back({name, closest});
  }
  return misses;
}

bool KelMatTraceToolConfig::OffWord(const std::string& value) {
  // The whole value must match, so "off " with a trailing space is not an off word.
  const std::string lower = Lower(value);
  for (const char* word : {"0", "off", "no", "false", "none"}) {
    if (lower == word) return true;
  }
  return false;
}

KelMatTraceOutputProbe KelMatTraceOutputProbe::Of(const std::string& path) {
  // Starts as not openable; each early return below gives a reason instead, and openable is set
  // only once the checks of its branch have passed.
  KelMatTraceOutputProbe probe;
  const size_t slash = path.find_last_of("/\\");
  // "trace.txt" gives ".", "/trace.txt" gives "/" and "out/trace.txt" gives "out". The root needs
  // its own case, since cutting before the slash would leave an empty path.
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? path.substr(0, 1)
                                                           : path.substr(0, slash);
#if defined(_WIN32)
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    probe.exists = true;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      probe.reason = "it is a directory";
      return probe;
    }
    // OPEN_EXISTING keeps the call from creating a file, and append access leaves the contents
    // alone. Sharing both reading and writing lets it succeed beside another process that has the
    // file open on compatible terms.
    const HANDLE file =
        CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      probe.reason = "it cannot be written (error " + std::to_string(GetLastError()) + ")";
      return probe;
    }
    LARGE_INTEGER size{};
    // A size is taken only from a disk file; a device or pipe can be openable but stays not
    // regular, with size 0.
    probe.regular = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) != 0;
    probe.size = probe.regular ? static_cast<long long>(size.QuadPart) : 0;
    CloseHandle(file);
    probe.openable = true;
    return probe;
  }
  const DWORD parent = GetFileAttributesA(directory.c_str());
  if (parent == INVALID_FILE_ATTRIBUTES || (parent & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    probe.reason = "its directory " + directory + " does not exist";
    return probe;
  }
  probe.openable = true;
  return probe;
#else
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    probe.exists = true;
    if (S_ISDIR(status.st_mode)) {
      probe.reason = "it is a directory";
      return probe;
    }
    if (S_ISREG(status.st_mode)) {
      probe.regular = true;
      probe.size = static_cast<long long>(status.st_size);
      // Without O_CREAT and O_TRUNC: nothing is made or emptied.
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        probe.reason = std::strerror(errno);
        return probe;
      }
      ::close(fd);
    } else if (access(path.c_str(), W_OK) != 0) {
      // A device, a FIFO or a socket: opening it could wait for a reader.
      probe.reason = std::strerror(errno);
      return probe;
    }
    probe.openable = true;
    return probe;
  }
  // ENOENT alone means that something on the path is missing; other errors, such as a directory
  // that may not be searched, are reported as they are. Whether the file or its directory is
  // missing is settled next.
  if (errno != ENOENT) {
    probe.reason = std::strerror(errno);
    return probe;
  }
  struct stat parent {};
  if (stat(directory.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    probe.reason = "its directory " + directory + " does not exist";
    return probe;
  }
  // Creating a file takes both rights on the directory: writing to add the entry and searching to
  // reach it.
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    probe.reason = "its directory " + directory + " is not writable (" + std::strerror(errno) + ")";
    return probe;
  }
  probe.openable = true;
  return probe;
#endif
}

bool KelMatTraceToolConfig::IsNameOn(Name name) const {
  return enabled && (activeNames.empty() ||
                     std::find(activeNames.begin(), activeNames.end(), name) != activeNames.end());
}

bool KelMatTraceToolConfig::IsWanted(Name name, Level level) const {
  const int l = static_cast<int>(level);
  // Levels are compared by their numeric order, both ends included, so a value beyond ERROR is
  // refused even when the name is on.
  return IsNameOn(name) && l >= static_cast<int>(threshold) &&
         l <= static_cast<int>(KelMatTraceConst::ERROR);
}
