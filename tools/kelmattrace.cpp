// kelmattrace: writes trace lines from shell scripts and batch jobs through
// the library itself, so that they get the same header, obey the same
// environment variables and go to the same output as the lines of the
// applications.
//
//   kelmattrace [--name NAME] [--level LEVEL] [--file FILE --line N] [--] [MESSAGE...]
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "KelMatLoggerVersion.h"
#include "KelMatTrace.h"
#include "KelMatTraceConst.h"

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
         "  KelMatTraceOut     trace file instead of standard output; emptied at start\n"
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
         "  -h, --help     print this help and exit\n"
         "  -V, --version  print the version and exit\n"
         "\n"
         "Exit status: 0 when the lines were written or filtered out by the environment,\n"
         "1 when standard input or output failed, 2 for a usage error (nothing written).\n";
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
    if ((isHelp || isVersion) && equals != nullptr) {
      return UsageError("option " + option + " takes no value");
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
                        "'; valid options: --name --level --file --line -h --help -V --version --");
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
  if (i < argc) {
    std::string message = argv[i];
    for (++i; i < argc; ++i) message.append(" ").append(argv[i]);
    request.message = std::move(message);
  }
  return std::nullopt;
}

// One statement per line, so every line carries the full header with the
// location, exactly as an application's Log(file, line) statement would; a
// plain line feed would start a line without it. A CR before a line feed is
// what a Windows editor or tool adds, never part of the message.
void WriteLines(KelMatTrace& trace, const Request& request, std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    trace.Log(request.file.c_str(), request.line) << line << '\n';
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

// The trace's own level is the chosen one, so the environment filters on it.
int Write(const Request& request) {
  KelMatTrace trace(request.name, request.level);
  if (request.message) {
    WriteLines(trace, request, *request.message);
    return 0;
  }
  // Standard input is read to its end even when the trace is filtered out,
  // so a producer writing into a pipe never meets a closed one. stdio rather
  // than std::cin, which reports a failed read (a closed descriptor, a
  // directory) as a plain end of file; ferror() tells the two apart.
  std::string line;
  while (ReadLine(stdin, line)) WriteLines(trace, request, line);
  if (std::ferror(stdin)) {
    std::cerr << "kelmattrace: cannot read standard input\n";
    return kExitIo;
  }
  return 0;
}

// A trace file belongs to the library, which reports nothing about it;
// standard output can be checked. Called once every trace is gone, since
// destroying a trace flushes its output.
int CheckedExit(int status) {
  if (!std::cout.flush()) {
    std::cerr << "kelmattrace: cannot write to standard output\n";
    return kExitIo;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  if (const std::optional<int> status = ParseArguments(argc, argv, request)) {
    return CheckedExit(*status);
  }
  return CheckedExit(Write(request));
}
