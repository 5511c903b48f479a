// kelmattrace: writes trace lines from shell scripts and batch jobs through
// the library itself, so that they get the same header, obey the same
// environment variables and go to the same output as the lines of the
// applications.
//
//   kelmattrace [--name NAME] [--level LEVEL] [--file FILE --line N] [--] [MESSAGE...]
//   kelmattrace --show-config [--name NAME] [--level LEVEL]
//   kelmattrace symbolize [--debug-dir DIR]... FILE
//
// The trace file is appended to, never emptied: the library is loaded with
// "KelMatTraceAppend" set. It opens the file, creating it, when it loads, so
// it is loaded (with the writer module, KelMatTraceToolWriter.h) only once
// there is a line to write: help, version, the configuration, usage errors
// and lines the environment filters out leave the file alone.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include "platform/KelMatTraceWindows.h"  // without ERROR, which would hide KelMatTraceConst::ERROR
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "KelMatLoggerVersion.h"
#include "KelMatTraceConst.h"
#if defined(KELMAT_HAVE_LIBDW)
#include "KelMatTraceSymbolize.h"
#endif
#include "KelMatTraceToolConfig.h"
#include "KelMatTraceToolWriter.h"
#include "config/KelMatTraceEnv.h"

namespace {

using KelMatTraceConst::Level;
using KelMatTraceConst::Name;

constexpr int kExitUsage = 2;
constexpr int kExitIo = 1;

// The words a caller may choose for one enumeration: its values from `first`
// to `last` and their texts. They come from the library's own tables, so this
// program can never accept or print a text the library would not.
template <typename Enum>
struct Vocabulary {
  const char* what;    // e.g. "trace name"
  const char* plural;  // e.g. "names"
  int first;
  int last;
  const char* (*text)(Enum);

  std::string Words() const {
    std::string words;
    for (int value = first; value <= last; ++value) {
      if (!words.empty()) words += ' ';
      words += text(static_cast<Enum>(value));
    }
    return words;
  }

  // Exact, case-sensitive match, as in the environment variables. Name_ToEnum
  // and Level_ToEnum cannot tell a miss from a real UNKNOWN or VERBOSE, so the
  // texts are compared here.
  std::optional<Enum> Find(const char* word) const {
    for (int value = first; value <= last; ++value) {
      if (std::strcmp(word, text(static_cast<Enum>(value))) == 0) return static_cast<Enum>(value);
    }
    return std::nullopt;
  }
};

// Every name but UNKNOWN, which is only what an unrecognised text turns into
// and is never switched on by name.
const Vocabulary<Name> kNames{"trace name", "names", KelMatTraceConst::MAT_CACHE,
                              KelMatTraceConst::MAT_COMMAND, &KelMatTraceConst::Name_ToStr};
const Vocabulary<Level> kLevels{"level", "levels", KelMatTraceConst::VERBOSE,
                                KelMatTraceConst::ERROR, &KelMatTraceConst::Level_ToStr};

// A line number as the header shows it: digits only, from 1 to INT_MAX. The
// library would print nothing for 0 or less, which is never what a caller
// passing --line means.
std::optional<int> ParseLine(const char* text) {
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return std::nullopt;
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value < 1 || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

void PrintUsage(std::ostream& out) {
  out << "Usage: kelmattrace [--name NAME] [--level LEVEL] [--file FILE --line N] [--] "
         "[MESSAGE...]\n"
         "       kelmattrace --show-config [--name NAME] [--level LEVEL]\n"
         "       kelmattrace symbolize [--debug-dir DIR]... FILE\n"
         "\n"
         "Writes MESSAGE, its words joined with single spaces, as one trace line; without\n"
         "MESSAGE, writes one trace line per line of standard input. A line is written only\n"
         "when the environment switches its name and level on, with the same header and to\n"
         "the same output as every other KelMatLogger trace. Tracing is off until\n"
         "KelMatTrace is set: without it nothing is written, and the exit status is 0.\n"
         "A message holding line feeds gives one trace line per line, each with the\n"
         "full header; a carriage return before a line feed is dropped.\n"
         "\n"
         "Environment:\n"
         "  KelMatTrace        trace names separated by spaces; a value naming none of\n"
         "                     them (1, 0, off) switches every name on; unset: off\n"
         "  KelMatTraceLvl     least severe level let through (default VERBOSE)\n"
         "  KelMatTraceOut     trace file instead of standard output; kelmattrace appends\n"
         "                     to it (a program that loads the library empties it)\n"
         "  KelMatTraceFlush   a level (WARNING): lines of that level and above reach the\n"
         "                     trace file as they end; any other text (1, 0, off): every\n"
         "                     line does; unset or empty: written in blocks\n"
         "  KelMatTraceHeader  header words: thread (the thread's id), ms (milliseconds)\n"
         "  KelMatTraceAppend  when set and not empty, programs continue the trace file\n"
         "  MAT_NO_TIME_TRACE  when present, the header has no time stamp\n"
         "\n"
         "Options (a value may also follow as --name=NAME):\n"
         "  --name NAME    trace name (default MAT_VISU), one of:\n"
         "                 "
      << kNames.Words()
      << "\n"
         "  --level LEVEL  level of the line (default INFO), one of:\n"
         "                 "
      << kLevels.Words()
      << "\n"
         "  --file FILE    source file shown in the header (its last path component)\n"
         "  --line N       source line shown after FILE, a whole number from 1\n"
         "  --             end of the options: every further argument is message text\n"
         "  --show-config  print what the environment selects, and why, and whether a\n"
         "                 line of NAME and LEVEL would be written; write nothing\n"
         "  -h, --help     print this help and exit\n"
         "  -V, --version  print the version and exit\n"
         "\n"
         "symbolize prints each crash report of the trace file FILE with every frame\n"
         "named by function, source file and line, inlined calls included, from the\n"
         "debugging information of its module, found at the path the report gives or\n"
         "by build ID under each DIR and /usr/lib/debug (.build-id/xx/yyyy.debug).\n"
         "\n"
         "Exit status: 0 when the lines were written or filtered out by the environment,\n"
         "1 when standard input could not be read or a line did not reach the output, 2\n"
         "for a usage error (nothing written). symbolize: 0 when it printed the reports, 1\n"
         "when FILE cannot be read or holds none, 2 for a usage error.\n";
}

int UsageError(const std::string& message) {
  std::cerr << "kelmattrace: " << message << "\n"
            << "Try 'kelmattrace --help' for more information.\n";
  return kExitUsage;
}

// Sets `chosen` to the value `word` names, or reports a usage error.
template <typename Enum>
std::optional<int> Choose(const Vocabulary<Enum>& vocabulary, const char* word, Enum& chosen) {
  const std::optional<Enum> value = vocabulary.Find(word);
  if (!value) {
    return UsageError(std::string("unknown ") + vocabulary.what + " '" + word + "'; valid " +
                      vocabulary.plural + ": " + vocabulary.Words());
  }
  chosen = *value;
  return std::nullopt;
}

struct Request {
  Name name = KelMatTraceConst::MAT_VISU;
  Level level = KelMatTraceConst::INFO;
  std::string file;
  int line = 0;
  bool lineGiven = false;
  std::optional<std::string> message;  // none: read standard input
  bool showConfig = false;
};

// Fills `request` from the arguments; returns an exit status when the program
// must stop now (help, version or a usage error), nothing when it goes on.
std::optional<int> ParseArguments(int argc, char** argv, Request& request) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') break;  // the message starts here
    // --name=NAME is --name NAME; the option is the text before the first '='.
    const char* equals = std::strchr(arg, '=');
    const std::string option = equals != nullptr ? std::string(arg, equals) : std::string(arg);
    const bool isHelp = option == "--help" || option == "-h";
    const bool isVersion = option == "--version" || option == "-V";
    const bool isShowConfig = option == "--show-config";
    if ((isHelp || isVersion || isShowConfig) && equals != nullptr) {
      return UsageError("option " + option + " takes no value");
    }
    if (isShowConfig) {
      request.showConfig = true;
      continue;
    }
    if (isHelp) {
      PrintUsage(std::cout);
      return 0;
    }
    if (isVersion) {
      std::cout << "kelmattrace (KelMatLogger) " << KELMAT_LOGGER_VERSION_STRING << "\n";
      return 0;
    }
    const bool takesValue =
        option == "--name" || option == "--level" || option == "--file" || option == "--line";
    if (!takesValue) {
      return UsageError("unknown option '" + option +
                        "'; valid options: --name --level --file --line --show-config -h --help -V "
                        "--version --");
    }
    const char* value = nullptr;
    if (equals != nullptr) {
      value = equals + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return UsageError("option " + option + " needs a value");
    }
    if (option == "--name") {
      if (const std::optional<int> status = Choose(kNames, value, request.name)) return status;
    } else if (option == "--level") {
      if (const std::optional<int> status = Choose(kLevels, value, request.level)) return status;
    } else if (option == "--file") {
      request.file = value;
    } else {
      const std::optional<int> line = ParseLine(value);
      if (!line) {
        return UsageError(std::string("bad line number '") + value +
                          "' for --line; give a whole number from 1 to 2147483647");
      }
      request.line = *line;
      request.lineGiven = true;
    }
  }
  if (request.lineGiven && request.file.empty()) {
    return UsageError("--line needs --file: the header shows a line only after a file name");
  }
  if (request.showConfig && i < argc) {
    return UsageError("--show-config writes nothing: give it no message");
  }
  if (i < argc) {
    std::string message = argv[i];
    for (++i; i < argc; ++i) message.append(" ").append(argv[i]);
    request.message = std::move(message);
  }
  return std::nullopt;
}

// The text as --show-config shows it: in double quotes, with a backslash
// before a quote or a backslash and control bytes escaped, so that a stray
// tab or carriage return in a variable can be seen.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted.append(1, '\\').append(1, c);
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      quoted.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xf]);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// "VAR=\"value\"", "VAR is empty" or "VAR is not set".
std::string Variable(const char* name, const std::optional<std::string>& value) {
  if (!value) return std::string(name) + " is not set";
  if (value->empty()) return std::string(name) + " is empty";
  return std::string(name) + "=" + Quoted(*value);
}

void PrintOutput(std::ostream& out, const KelMatTraceToolConfig& config,
                 const KelMatTraceOutputProbe& probe) {
  if (!config.enabled) {
    out << "output: none while tracing is off; no file is opened\n";
    return;
  }
  if (!config.ToFile()) {
    out << "output: standard output, " << Variable(KelMatTraceEnv::kTraceOutput, config.outputValue)
        << "\n";
    return;
  }
  out << "output: a trace file, " << Variable(KelMatTraceEnv::kTraceOutput, config.outputValue)
      << "\n";
  if (!probe.openable) {
    out << "  note: it cannot be opened: " << probe.reason << "\n";
  } else if (probe.regular && probe.size > 0 && !config.Appends()) {
    out << "  note: it holds " << probe.size
        << " bytes: a program that loads the library empties it, unless\n"
           "        "
        << KelMatTraceEnv::kAppend << " is set; kelmattrace appends to it\n";
  } else if (!probe.exists) {
    out << "  note: it does not exist; it is created when a line is written\n";
  }
}

void PrintFlush(std::ostream& out, const KelMatTraceToolConfig& config) {
  using Flush = KelMatTraceToolConfig::Flush;
  if (config.flush == Flush::FromLevel) {
    out << "flush: lines of " << KelMatTraceConst::Level_ToStr(config.flushLevel)
        << " and above at once, the others in blocks, ";
  } else if (config.flush == Flush::EachLine) {
    out << "flush: each ended line of a trace file at once, ";
  } else {
    out << "flush: a trace file is written in blocks (buffered), ";
  }
  out << Variable(KelMatTraceEnv::kFlush, config.flushValue) << "\n";
  if (config.flush != Flush::EachLine) return;
  const std::string& value = *config.flushValue;
  if (KelMatTraceToolConfig::OffWord(value)) {
    out << "  note: " << Quoted(value)
        << " does not switch it off: any value but a level's name writes each\n"
           "        line out at once; unset "
        << KelMatTraceEnv::kFlush << " to have the file written in blocks\n";
    return;
  }
  for (int l = KelMatTraceConst::INFO; l <= KelMatTraceConst::ERROR; ++l) {
    const std::string level = KelMatTraceConst::Level_ToStr(static_cast<Level>(l));
    std::string folded = value;
    for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (folded == level) {
      out << "  note: " << Quoted(value) << " is not " << level
          << " in exact case, so every line is written out at once\n";
    }
  }
}

void PrintHeader(std::ostream& out, const KelMatTraceToolConfig& config) {
  out << "header: ["
      << (config.noTime              ? ""
          : config.millisecondsField ? "time.ms"
                                     : "time")
      << "][level][name]" << (config.threadField ? "[thread]" : "") << "[file:line], "
      << Variable(KelMatTraceEnv::kHeader, config.headerValue) << "\n";
  for (const std::string& word : config.otherHeaderWords) {
    out << "  note: " << Quoted(word) << " is not a header word; it is ignored\n";
  }
  if (!config.otherHeaderWords.empty()) {
    out << "  note: the header words, in exact case: " << KelMatTraceEnv::kThreadWord << ' '
        << KelMatTraceEnv::kMillisecondsWord << "\n";
  }
}

// What the environment selects, one line per setting with the variable it
// comes from, and notes where the library quietly ignores a word, where a
// variable does not do what its value seems to say, and where a variable is
// set under a name the library does not read.
void PrintConfig(std::ostream& out, const KelMatTraceToolConfig& config, const Request& request) {
  const KelMatTraceOutputProbe probe =
      config.ToFile() ? KelMatTraceOutputProbe::Of(*config.outputValue) : KelMatTraceOutputProbe{};
  if (config.enabled) {
    out << "tracing: on, " << Variable(KelMatTraceEnv::kTraceNames, config.namesValue) << "\n";
    if (KelMatTraceToolConfig::OffWord(*config.namesValue)) {
      out << "  note: " << Quoted(*config.namesValue)
          << " does not switch tracing off, it names no trace, so every name is\n"
             "        on; unset "
          << KelMatTraceEnv::kTraceNames << " to switch tracing off\n";
    }
    if (config.activeNames.empty()) {
      out << "names: every name, because no word of " << KelMatTraceEnv::kTraceNames
          << " is a trace name\n";
    } else {
      out << "names:";
      for (const Name name : config.activeNames) out << ' ' << KelMatTraceConst::Name_ToStr(name);
      out << "\n";
    }
    bool ignored = false;
    for (const KelMatTraceToolConfig::Word& word : config.words) {
      if (word.name != KelMatTraceConst::UNKNOWN) continue;
      out << "  note: " << Quoted(word.text) << " is not a trace name; it is ignored\n";
      ignored = true;
    }
    if (ignored) out << "  note: the trace names, in exact case: " << kNames.Words() << "\n";
    out << "levels:";
    for (int l = config.threshold; l <= KelMatTraceConst::ERROR; ++l) {
      out << ' ' << KelMatTraceConst::Level_ToStr(static_cast<Level>(l));
    }
    out << ", " << Variable(KelMatTraceEnv::kTraceLevel, config.levelValue) << "\n";
    if (config.levelValue && !config.levelValue->empty() && !config.levelKnown) {
      out << "  note: " << Quoted(*config.levelValue) << " is not a level, so VERBOSE applies\n"
          << "  note: the levels, in exact case: " << kLevels.Words() << "\n";
    }
  } else {
    out << "tracing: off, " << Variable(KelMatTraceEnv::kTraceNames, config.namesValue) << "\n"
        << "names: none while tracing is off\n"
        << "levels: none while tracing is off\n";
  }
  PrintOutput(out, config, probe);
  if (config.Appends()) {
    out << "append: on, a program that loads the library continues a trace file, ";
  } else {
    out << "append: off, a program that loads the library empties a trace file, ";
  }
  out << Variable(KelMatTraceEnv::kAppend, config.appendValue) << "\n";
  if (config.noTime) {
    out << "time stamp: off, headers start with [], " << KelMatTraceEnv::kNoTime << " is set\n";
  } else {
    out << "time stamp: on, " << KelMatTraceEnv::kNoTime << " is not set\n";
  }
  PrintHeader(out, config);
  PrintFlush(out, config);

  out << "a line of " << KelMatTraceConst::Name_ToStr(request.name) << " at "
      << KelMatTraceConst::Level_ToStr(request.level) << ": ";
  if (config.IsWanted(request.name, request.level)) {
    out << (probe.openable || !config.ToFile() ? "written\n"
                                               : "not written, the trace file cannot be opened\n");
  } else if (!config.enabled) {
    out << "not written, tracing is off\n";
  } else if (!config.IsNameOn(request.name)) {
    out << "not written, " << KelMatTraceConst::Name_ToStr(request.name) << " is not on\n";
  } else {
    out << "not written, " << KelMatTraceConst::Level_ToStr(request.level) << " is below "
        << KelMatTraceConst::Level_ToStr(config.threshold) << "\n";
  }
  for (const KelMatTraceToolConfig::NearMiss& miss : config.nearMisses) {
    out << "note: " << miss.name << " is set, but the library reads " << miss.meant
        << "; it is ignored\n";
  }
}

// The library's trace, made through the writer module when the first line
// is to be written, and not before: loading the library creates the trace
// file. It is loaded to append to the file, whatever the environment says.
class LazyTrace {
 public:
  LazyTrace(const Request& request, const KelMatTraceToolConfig& config)
      : request_(request), config_(config) {}
  ~LazyTrace() {
    if (trace_ != nullptr) writer_->close(trace_);
  }
  LazyTrace(const LazyTrace&) = delete;
  LazyTrace& operator=(const LazyTrace&) = delete;

  // After the last line: false, once the reason is on standard error, when a
  // line written did not reach the trace file.
  bool Finish() {
    if (trace_ == nullptr || writer_->finish()) return true;
    std::cerr << "kelmattrace: a line did not reach the trace file '" << *config_.outputValue
              << "'\n";
    return false;
  }

  // Writes one line that is not empty; false, once the reason is on standard
  // error, when it could not be written.
  bool Write(std::string_view line) {
    if (trace_ == nullptr && !Open()) return false;
    if (writer_->write(trace_, request_.file.c_str(), request_.line, line.data(), line.size())) {
      return true;
    }
    // The environment lets the line through, so only the output can have
    // refused it; the library has said so on standard output.
    if (config_.ToFile()) {
      std::cerr << "kelmattrace: cannot open the trace file '" << *config_.outputValue << "'\n";
    } else {
      std::cerr << "kelmattrace: the library wrote no line\n";
    }
    return false;
  }

 private:
  bool Open() {
#if defined(_WIN32)
    _putenv_s(KelMatTraceEnv::kAppend, "1");
#else
    setenv(KelMatTraceEnv::kAppend, "1", 1);
#endif
    const KelMatTraceToolWriterEntryFunction entry = LoadWriter();
    writer_ = entry != nullptr ? entry() : nullptr;
    trace_ = writer_ != nullptr ? writer_->open(request_.name, request_.level) : nullptr;
    if (writer_ != nullptr && trace_ == nullptr) {
      std::cerr << "kelmattrace: cannot make a trace\n";
    }
    return trace_ != nullptr;
  }

  // The module stays loaded until the process ends: the library then closes
  // the trace file, as it does for every program.
  static KelMatTraceToolWriterEntryFunction LoadWriter() {
    const std::optional<std::string> path = WriterPath();
    if (!path) {
      std::cerr << "kelmattrace: cannot find the directory of this program\n";
      return nullptr;
    }
#if defined(_WIN32)
    const HMODULE module = LoadLibraryA(path->c_str());
    if (module == nullptr) {
      std::cerr << "kelmattrace: cannot load " << *path << " (error " << GetLastError() << ")\n";
      return nullptr;
    }
    const auto entry = reinterpret_cast<KelMatTraceToolWriterEntryFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, kKelMatTraceToolWriterEntry)));
#else
    void* const module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::cerr << "kelmattrace: cannot load the writer module: " << dlerror() << "\n";
      return nullptr;
    }
    const auto entry = reinterpret_cast<KelMatTraceToolWriterEntryFunction>(
        dlsym(module, kKelMatTraceToolWriterEntry));
#endif
    if (entry == nullptr) std::cerr << "kelmattrace: " << *path << " is no writer module\n";
    return entry;
  }

  // Where CMake put the module: KELMAT_TOOL_WRITER, relative to the directory
  // of this program unless it is absolute. Found by hand: dlopen() would
  // expand $ORIGIN for its caller, which under a sanitizer is the sanitizer's
  // library, not this program.
  static std::optional<std::string> WriterPath() {
    const std::string relative = KELMAT_TOOL_WRITER;
    if (!relative.empty() && relative.front() == '/') return relative;
    std::string program(4096, '\0');
#if defined(_WIN32)
    const DWORD length =
        GetModuleFileNameA(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0 || length >= program.size()) return std::nullopt;
    program.resize(length);
    const size_t slash = program.find_last_of("/\\");
#else
    const ssize_t length = readlink("/proc/self/exe", program.data(), program.size());
    if (length <= 0 || static_cast<size_t>(length) >= program.size()) return std::nullopt;
    program.resize(static_cast<size_t>(length));
    const size_t slash = program.rfind('/');
#endif
    if (slash == std::string::npos) return std::nullopt;
    return program.substr(0, slash + 1) + relative;
  }

  const Request& request_;
  const KelMatTraceToolConfig& config_;
  const KelMatTraceToolWriter* writer_ = nullptr;
  KelMatTrace* trace_ = nullptr;
};

// Calls `put` with each line of `text` that is not empty. A CR before a line
// feed is what a Windows editor or tool adds, never part of the message. An
// empty line is one the library would not write either.
template <typename Put>
void ForEachLine(std::string_view text, Put&& put) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty()) put(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Reads up to and including the next line feed; false at the end of input
// or on a read error, which the caller tells apart with ferror().
bool ReadLine(std::FILE* in, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(in)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  return !line.empty();
}

// The trace's own level is the chosen one, so the environment filters on
// it; a line it filters out never loads the library.
int Write(const Request& request, const KelMatTraceToolConfig& config) {
  const bool wanted = config.IsWanted(request.name, request.level);
  LazyTrace trace(request, config);
  bool written = true;  // every line so far
  const auto put = [&](std::string_view line) {
    if (wanted && written) written = trace.Write(line);
  };
  if (request.message) {
    ForEachLine(*request.message, put);
    return written && trace.Finish() ? 0 : kExitIo;
  }
  // Standard input is read to its end even when nothing is written, so a
  // producer writing into a pipe never meets a closed one. stdio rather than
  // std::cin, which reports a failed read (a closed descriptor, a directory)
  // as a plain end of file; ferror() tells the two apart.
  std::string line;
  while (ReadLine(stdin, line)) ForEachLine(line, put);
  if (std::ferror(stdin)) {
    std::cerr << "kelmattrace: cannot read standard input\n";
    return kExitIo;
  }
  return written && trace.Finish() ? 0 : kExitIo;
}

// A trace file belongs to the library, which reports only that it cannot
// open one; standard output can be checked. Called once the trace is gone,
// since destroying a trace flushes its output.
int CheckedExit(int status) {
  if (!std::cout.flush()) {
    std::cerr << "kelmattrace: cannot write to standard output\n";
    return kExitIo;
  }
  return status;
}

// kelmattrace symbolize [--debug-dir DIR]... [--] FILE
int Symbolize(int argc, char** argv) {
  std::vector<std::string> debugDirs;
  std::vector<std::string> files;
  bool options = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "--help" || arg == "-h")) {
      PrintUsage(std::cout);
      return 0;
    } else if (options && arg.rfind("--debug-dir=", 0) == 0) {
      debugDirs.push_back(arg.substr(12));
    } else if (options && arg == "--debug-dir") {
      if (++i == argc) return UsageError("option --debug-dir needs a value");
      debugDirs.emplace_back(argv[i]);
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg.substr(0, arg.find('=')) +
                        "' for symbolize; valid options: --debug-dir -h --help --");
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 1) return UsageError("symbolize takes one trace file");
#if defined(KELMAT_HAVE_LIBDW)
  return KelMatTraceSymbolize(files.front(), debugDirs, std::cout, std::cerr);
#else
  std::cerr << "kelmattrace: symbolize needs elfutils' libdw, which this kelmattrace was built "
               "without\n";
  return kExitIo;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A first word that names no option is a message, but for this one.
  if (argc > 1 && std::strcmp(argv[1], "symbolize") == 0) return CheckedExit(Symbolize(argc, argv));
  Request request;
  if (const std::optional<int> status = ParseArguments(argc, argv, request)) {
    return CheckedExit(*status);
  }
  const KelMatTraceToolConfig config = KelMatTraceToolConfig::FromEnvironment();
  if (request.showConfig) {
    PrintConfig(std::cout, config, request);
    return CheckedExit(0);
  }
  return CheckedExit(Write(request, config));
}
