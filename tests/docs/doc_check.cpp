// Checks one Markdown file the way a reader would use it: every C++ snippet
// marked as a program is compiled against the installed package and run,
// every console transcript is run in one shell session and its output
// compared with the one shown (time stamps and the home directory masked),
// every relative link leads to a file, and to a heading, that exists, a list
// of contents names every section, and every shell snippet shown parses.
// What the prose names in code spans must exist too: paths in the
// repository, test cases and test programs, and the library's own names.
//
//   doc_check DOC WORK_DIR PREFIX CMAKE CXX_COMPILER SOURCE_DIR
//
// The conventions it enforces are described in docs/CONTRIBUTING.md.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/KelMatTraceEnv.h"

namespace fs = std::filesystem;

namespace {

struct Block {
  std::string language;
  std::vector<std::string> attributes;  // the words after the language
  int firstLine = 0;                    // 1-based, the first line inside the fence
  std::vector<std::string> lines;
};

struct Command {
  std::string text;  // as typed after "$ ", continuation lines included
  int line = 0;
  std::string expected;
};

struct Document {
  std::vector<std::string> lines;
  std::vector<Block> blocks;
  std::vector<int> proseLines;  // indices of the lines outside fences
};

int failures = 0;

void Fail(const std::string& where, const std::string& what) {
  std::cerr << where << ": " << what << "\n";
  ++failures;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Fences count only at the start of a line: an indented fence belongs to a
// list item and is shown, never checked.
Document Parse(const std::string& text) {
  Document doc;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) doc.lines.push_back(line);
  Block* open = nullptr;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string& line = doc.lines[i];
    if (line.rfind("```", 0) == 0) {
      if (open != nullptr) {
        open = nullptr;
        continue;
      }
      std::vector<std::string> words = Words(line.substr(3));
      Block block;
      if (!words.empty()) {
        block.language = words.front();
        block.attributes.assign(words.begin() + 1, words.end());
      }
      block.firstLine = static_cast<int>(i) + 2;
      doc.blocks.push_back(block);
      open = &doc.blocks.back();
    } else if (open != nullptr) {
      open->lines.push_back(line);
    } else {
      doc.proseLines.push_back(static_cast<int>(i));
    }
  }
  return doc;
}

bool Has(const Block& block, const std::string& word) {
  for (const std::string& attribute : block.attributes) {
    if (attribute == word) return true;
  }
  return false;
}

std::string FileName(const Block& block) {
  for (const std::string& attribute : block.attributes) {
    if (attribute != "fragment") return attribute;
  }
  return "";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string MaskTimes(const std::string& text) {
  // With its milliseconds, and the thread's id a header may show after the
  // name: both differ from run to run.
  static const std::regex stamp(R"(\[\d\d/\d\d/\d\d@\d\d:\d\d:\d\d(\.\d\d\d)?\])");
  static const std::regex thread(R"((\]\[(VERBOSE|INFO|WARNING|ERROR)\]\[[^\]\n]+\])\[\d+\])");
  return std::regex_replace(std::regex_replace(text, stamp, "[TIME]"), thread, "$1[TID]");
}

// The reader's home directory as a reader writes it: "~".
std::string MaskHome(std::string text, const fs::path& home) {
  const std::string path = home.string();
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
    text.replace(at, path.size(), "~");
  }
  return text;
}

// The anchor a heading gets on the usual Markdown hosts: lower case, spaces
// as hyphens, punctuation other than hyphens and underscores dropped.
std::string Slug(const std::string& heading) {
  std::string slug;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      slug += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      slug += '-';
    }
  }
  return slug;
}

std::set<std::string> Anchors(const Document& doc) {
  std::set<std::string> anchors;
  for (int i : doc.proseLines) {
    const std::string& line = doc.lines[i];
    const size_t hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes == std::string::npos || line[hashes] != ' ') continue;
    anchors.insert(Slug(line.substr(hashes + 1)));
  }
  return anchors;
}

void CheckLinks(const fs::path& docPath, const Document& doc) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  for (int i : doc.proseLines) {
    const std::string& line = doc.lines[i];
    const std::string where = docPath.filename().string() + ":" + std::to_string(i + 1);
    for (std::sregex_iterator it(line.begin(), line.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
      const size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
      const fs::path path = file.empty() ? docPath : docPath.parent_path() / file;
      if (!fs::exists(path)) {
        Fail(where, "link to a missing file: " + target);
        continue;
      }
      if (!anchor.empty() && path.extension() == ".md" &&
          Anchors(Parse(ReadFile(path))).count(anchor) == 0) {
        Fail(where, "link to a missing heading: " + target);
      }
    }
  }
}

// A list of contents is the first run of two or more lines that are each a
// link to a heading of this document ("- [Title](#anchor)"). It must name
// every section ("## ") below it, in order, each by its own title.
void CheckContents(const std::string& docName, const Document& doc) {
  static const std::regex entry(R"(^- \[([^\]]+)\]\(#([^)\s]+)\)$)");
  std::vector<std::pair<std::string, std::string>> listed;  // title, anchor
  int end = -1;
  for (size_t k = 0; k < doc.proseLines.size(); ++k) {
    const int i = doc.proseLines[k];
    std::smatch match;
    if (std::regex_match(doc.lines[i], match, entry)) {
      listed.emplace_back(match[1], match[2]);
      end = i;
      continue;
    }
    if (listed.size() >= 2) break;
    listed.clear();
  }
  if (listed.size() < 2) return;
  std::vector<std::string> sections;
  for (int i : doc.proseLines) {
    if (i > end && doc.lines[i].rfind("## ", 0) == 0) sections.push_back(doc.lines[i].substr(3));
  }
  const std::string where = docName + ":" + std::to_string(end + 1);
  for (size_t k = 0; k < std::max(listed.size(), sections.size()); ++k) {
    const std::string shown = k < listed.size() ? listed[k].first : "(nothing)";
    const std::string section = k < sections.size() ? sections[k] : "(no section)";
    if (shown != section || (k < listed.size() && listed[k].second != Slug(section))) {
      Fail(where, "the contents list entry " + std::to_string(k + 1) + " is [" + shown +
                      "], the section there is [" + section + "]");
      return;
    }
  }
}

// The code spans of the prose, as Markdown reads them: a run of backticks
// opens one and the next run of the same length closes it.
struct Span {
  std::string text;  // without the backticks and the blanks around them
  int line = 0;
};

// The length of the run of backticks that starts at `at`.
size_t Ticks(const std::string& line, size_t at) {
  const size_t end = line.find_first_not_of('`', at);
  return (end == std::string::npos ? line.size() : end) - at;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<Span> CodeSpans(const Document& doc) {
  std::vector<Span> spans;
  for (int i : doc.proseLines) {
    const std::string& line = doc.lines[i];
    for (size_t at = line.find('`'); at != std::string::npos;) {
      const size_t ticks = Ticks(line, at);
      size_t close = line.find('`', at + ticks);
      while (close != std::string::npos && Ticks(line, close) != ticks) {
        close = line.find('`', close + Ticks(line, close));
      }
      if (close == std::string::npos) break;
      spans.push_back({Trimmed(line.substr(at + ticks, close - at - ticks)), i + 1});
      at = line.find('`', close + ticks);
    }
  }
  return spans;
}

// Top-level names the repository ignores (build trees), from the simple
// anchored patterns of its .gitignore ("/build*/").
std::vector<std::string> IgnoredTopLevel(const fs::path& source) {
  std::vector<std::string> patterns;
  std::istringstream in(ReadFile(source / ".gitignore"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    if (line[0] == '/') line.erase(0, 1);
    if (!line.empty() && line.back() == '/') line.pop_back();
    if (!line.empty() && line.find('/') == std::string::npos) patterns.push_back(line);
  }
  patterns.push_back(".git");
  return patterns;
}

// A glob with '*' only.
bool Matches(const std::string& pattern, const std::string& name) {
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == name;
  const std::string head = pattern.substr(0, star);
  const std::string rest = pattern.substr(star + 1);
  if (name.compare(0, head.size(), head) != 0) return false;
  for (size_t from = head.size(); from <= name.size(); ++from) {
    if (Matches(rest, name.substr(from))) return true;
  }
  return false;
}

bool Ignored(const std::vector<std::string>& ignored, const std::string& name) {
  for (const std::string& pattern : ignored) {
    if (Matches(pattern, name)) return true;
  }
  return false;
}

// What a page may name, read from the repository itself and from the
// package installed from it.
struct Repository {
  fs::path root;
  fs::path installed;
  std::vector<std::string> ignored;
  std::set<std::string> tests;     // "Suite.Name" of every test case
  std::set<std::string> programs;  // stems of the test sources and drivers
  std::set<std::string> words;     // every identifier outside the Markdown files
};

bool IsIdentifierCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

Repository ReadRepository(const fs::path& root, const fs::path& installed) {
  Repository repo;
  repo.root = root;
  repo.installed = installed;
  repo.ignored = IgnoredTopLevel(root);
  static const std::regex test(R"(\b(?:TYPED_)?TEST(?:_F|_P)?\s*\(\s*(\w+)\s*,\s*(\w+)\s*\))");
  for (const fs::directory_entry& top : fs::directory_iterator(root)) {
    if (Ignored(repo.ignored, top.path().filename().string())) continue;
    std::vector<fs::path> files;
    if (top.is_regular_file()) files.push_back(top.path());
    if (top.is_directory()) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top.path())) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    }
    for (const fs::path& file : files) {
      if (file.extension() == ".md") continue;
      const std::string text = ReadFile(file);
      for (size_t i = 0; i < text.size();) {
        if (!IsIdentifierCharacter(text[i])) {
          ++i;
          continue;
        }
        size_t end = i;
        while (end < text.size() && IsIdentifierCharacter(text[end])) ++end;
        repo.words.insert(text.substr(i, end - i));
        i = end;
      }
      if (top.path().filename() != "tests" || file.extension() != ".cpp") continue;
      repo.programs.insert(file.stem().string());
      for (std::sregex_iterator it(text.begin(), text.end(), test), end; it != end; ++it) {
        repo.tests.insert((*it)[1].str() + "." + (*it)[2].str());
      }
    }
  }
  return repo;
}

// A word that names something in the repository or in the installed
// package: its first component is an entry at the top of either that the
// repository does not ignore. Patterns and placeholders ("<file>", "*")
// name no one file.
bool IsRepositoryPath(const Repository& repo, const std::string& word) {
  if (word.find('/') == std::string::npos ||
      word.find_first_of("<>*?{}[]$~") != std::string::npos) {
    return false;
  }
  const std::string first = word.substr(0, word.find('/'));
  return !first.empty() && first != "." && first != ".." && !Ignored(repo.ignored, first) &&
         (fs::exists(repo.root / first) || fs::exists(repo.installed / first));
}

// Words of a code span or a shell line, without the punctuation of the
// sentence or the command around them.
std::vector<std::string> PathWords(const std::string& text) {
  std::vector<std::string> words;
  for (std::string word : Words(text)) {
    while (!word.empty() && std::string("\"'(").find(word.front()) != std::string::npos) {
      word.erase(0, 1);
    }
    while (!word.empty() && std::string("\"'),;:").find(word.back()) != std::string::npos) {
      word.pop_back();
    }
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

void CheckPath(const Repository& repo, const std::string& where, const std::string& word) {
  if (IsRepositoryPath(repo, word) && !fs::exists(repo.root / word) &&
      !fs::exists(repo.installed / word)) {
    Fail(where, "names a path neither the repository nor the installed package has: " + word);
  }
}

// Whether a name is written in camel case with two humps or more
// ("SetActiveTraceNames", "PutMidLine"), as the library's own functions and
// classes are and the names of the C library never are.
bool IsCamelCase(const std::string& part) {
  for (size_t i = 1; i < part.size(); ++i) {
    if (std::islower(static_cast<unsigned char>(part[i - 1])) != 0 &&
        std::isupper(static_cast<unsigned char>(part[i])) != 0) {
      return std::isupper(static_cast<unsigned char>(part[0])) != 0;
    }
  }
  return false;
}

// Windows calls that look like the library's names, named by a page where
// no source calls them.
const std::set<std::string> kSystemCalls = {"TerminateProcess"};

// The parts of a name a page gives ("KelMatTrace::Log", "vtrace::out",
// "KelMatTraceLock", "SetActiveTraceNames"), when the repository must hold
// it: the library's own names, camel-case names, and qualified names outside
// the standard library. Empty for the names of the C library and the
// system, which are not for it to hold.
std::vector<std::string> NameToCheck(std::string text) {
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "()") == 0) text.resize(text.size() - 2);
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t next = text.find("::", from);
    std::string part = text.substr(from, next == std::string::npos ? next : next - from);
    if (!part.empty() && part[0] == '~') part.erase(0, 1);
    parts.push_back(part);
    if (next == std::string::npos) break;
    from = next + 2;
  }
  bool ours = parts.size() > 1 && parts[0] != "std";
  for (const std::string& part : parts) {
    ours = ours || part.rfind("KelMat", 0) == 0 || part.rfind("KELMAT_", 0) == 0 ||
           part == "vtrace" || (IsCamelCase(part) && kSystemCalls.count(part) == 0);
  }
  return ours ? parts : std::vector<std::string>();
}

// The names a page gives in its code spans. Returns how many it checked.
int CheckNames(const std::string& docName, const Document& doc, const Repository& repo) {
  static const std::regex testName(R"(([A-Z][A-Za-z0-9]*)\.([A-Z][A-Za-z0-9_]*)?(\*)?)");
  static const std::regex program(R"([a-z][a-z0-9_]*_(test|driver))");
  static const std::regex name(R"(~?[A-Za-z_]\w*(::~?[A-Za-z_]\w*)*(\(\))?)");
  int checked = 0;
  for (const Span& span : CodeSpans(doc)) {
    const std::string where = docName + ":" + std::to_string(span.line);
    std::smatch match;
    if (std::regex_match(span.text, match, testName) && (match[2].matched || match[3].matched)) {
      ++checked;
      // "Suite.*" and "Suite.Prefix*" ask for one test case that matches.
      const std::string prefix = match[1].str() + "." + match[2].str();
      const auto first = repo.tests.lower_bound(prefix);
      const bool found =
          first != repo.tests.end() &&
          (match[3].matched ? first->compare(0, prefix.size(), prefix) == 0 : *first == prefix);
      if (!found) Fail(where, "names a test case no test source defines: " + span.text);
      continue;
    }
    if (std::regex_match(span.text, program)) {
      ++checked;
      if (repo.programs.count(span.text) == 0) {
        Fail(where, "names a test program with no source under tests/: " + span.text);
      }
      continue;
    }
    if (std::regex_match(span.text, name)) {
      const std::vector<std::string> parts = NameToCheck(span.text);
      if (!parts.empty()) ++checked;
      for (const std::string& part : parts) {
        if (repo.words.count(part) == 0) {
          Fail(where, "names what the repository's sources never mention: " + span.text);
          break;
        }
      }
      continue;
    }
    for (const std::string& word : PathWords(span.text)) {
      if (!IsRepositoryPath(repo, word)) continue;
      ++checked;
      CheckPath(repo, where, word);
    }
  }
  return checked;
}

bool IsShell(const std::string& language) {
  return language == "sh" || language == "bash" || language == "shell";
}

// Shell snippets are shown, not run (they install or take long), but a
// reader copies them: each must parse, and the repository paths it names
// must exist. Returns how many it checked.
int CheckShellBlocks(const std::string& docName, const Document& doc, const Repository& repo,
                     const fs::path& work) {
  int checked = 0;
  for (const Block& block : doc.blocks) {
    if (!IsShell(block.language)) continue;
    ++checked;
    const std::string where = docName + ":" + std::to_string(block.firstLine - 1);
    for (size_t i = 0; i < block.lines.size(); ++i) {
      const std::string& line = block.lines[i];
      for (const std::string& word : PathWords(line.substr(0, line.find(" #")))) {
        CheckPath(repo, docName + ":" + std::to_string(block.firstLine + static_cast<int>(i)),
                  word);
      }
    }
    const fs::path script = work / ("shown-" + std::to_string(block.firstLine) + ".sh");
    WriteFile(script, Joined(block.lines));
    const fs::path log = work / "shown.log";
    if (std::system(("bash -n '" + script.string() + "' >'" + log.string() + "' 2>&1").c_str()) !=
        0) {
      Fail(where, "the shell snippet does not parse:\n" + ReadFile(log));
    }
  }
  return checked;
}

std::vector<Command> Transcript(const Block& block, const std::string& docName) {
  std::vector<Command> commands;
  for (size_t i = 0; i < block.lines.size(); ++i) {
    const std::string& line = block.lines[i];
    const int lineNumber = block.firstLine + static_cast<int>(i);
    if (line == "$") {
      commands.push_back({"", lineNumber, ""});
    } else if (line.rfind("$ ", 0) == 0) {
      Command command{line.substr(2), lineNumber, ""};
      while (!command.text.empty() && command.text.back() == '\\' && i + 1 < block.lines.size()) {
        command.text += "\n" + block.lines[++i];
      }
      commands.push_back(command);
    } else if (commands.empty()) {
      Fail(docName + ":" + std::to_string(lineNumber), "console output before any \"$ \" command");
    } else {
      commands.back().expected += line + "\n";
    }
  }
  return commands;
}

int Run(const std::string& command, const fs::path& log) {
  const int status = std::system((command + " >'" + log.string() + "' 2>&1").c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: doc_check DOC WORK_DIR PREFIX CMAKE CXX_COMPILER SOURCE_DIR\n";
    return 2;
  }
  const fs::path docPath = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  const fs::path prefix = fs::absolute(argv[3]);
  const std::string cmake = argv[4];
  const std::string cxx = argv[5];
  const Repository repo = ReadRepository(fs::absolute(argv[6]), prefix);
  const std::string docName = docPath.filename().string();
  const Document doc = Parse(ReadFile(docPath));

  CheckLinks(docPath, doc);
  CheckContents(docName, doc);

  fs::remove_all(work);
  const fs::path run = work / "run";
  const fs::path home = work / "home";
  fs::create_directories(run);
  fs::create_directories(home);
  // The reader's state after the Quick start: the package in ~/.local, and
  // the ~/.config every desktop user has.
  fs::create_directory_symlink(prefix, home / ".local");
  fs::create_directory(home / ".config");

  const int named = CheckNames(docName, doc, repo);
  const int shown = CheckShellBlocks(docName, doc, repo, work);

  std::vector<std::string> programs;
  std::vector<Command> commands;
  std::set<std::string> names;
  for (const Block& block : doc.blocks) {
    const std::string where = docName + ":" + std::to_string(block.firstLine - 1);
    if (block.language == "console") {
      for (const Command& command : Transcript(block, docName)) commands.push_back(command);
      continue;
    }
    if (block.language == "cpp" && Has(block, "fragment")) continue;
    const std::string name = FileName(block);
    if (block.language == "cpp" && name.empty()) {
      Fail(where,
           "a cpp block is a whole program and needs a file name (```cpp name.cpp), "
           "or is marked ```cpp fragment");
      continue;
    }
    if (name.empty()) continue;
    if (!names.insert(name).second) {
      Fail(where, "a second block named " + name);
      continue;
    }
    WriteFile(run / name, Joined(block.lines));
    if (block.language == "cpp") programs.push_back(name);
  }

  if (!programs.empty()) {
    std::string project =
        "cmake_minimum_required(VERSION 3.25)\n"
        "project(doc_snippets LANGUAGES CXX)\n"
        "set(CMAKE_CXX_STANDARD 17)\n"
        "set(CMAKE_RUNTIME_OUTPUT_DIRECTORY \"" +
        run.string() +
        "\")\n"
        "find_package(KelMatLogger CONFIG REQUIRED)\n";
    for (const std::string& program : programs) {
      const std::string target = fs::path(program).stem().string();
      project += "add_executable(" + target + " \"" + (run / program).string() + "\")\n" +
                 "target_compile_options(" + target + " PRIVATE -Wall -Wextra -Werror)\n" +
                 "target_link_libraries(" + target + " PRIVATE KelMatLogger::KelMatLogger)\n";
    }
    WriteFile(work / "consumer" / "CMakeLists.txt", project);
    const fs::path log = work / "build.log";
    const std::string configure = "'" + cmake + "' -S '" + (work / "consumer").string() + "' -B '" +
                                  (work / "build").string() + "' -DCMAKE_CXX_COMPILER='" + cxx +
                                  "' -DCMAKE_PREFIX_PATH='" + prefix.string() + "'";
    if (Run(configure, log) != 0 ||
        Run("'" + cmake + "' --build '" + (work / "build").string() + "' -j 4", log) != 0) {
      std::cerr << docName << ": the snippets do not build:\n" << ReadFile(log);
      return 1;
    }
  }

  // A program that no transcript runs still has to run: with tracing off, to
  // a successful end.
  for (const std::string& program : programs) {
    const std::string self = "./" + fs::path(program).stem().string();
    bool shown = false;
    for (const Command& command : commands)
      shown = shown || command.text.find(self) != std::string::npos;
    if (!shown) commands.push_back({self + " >/dev/null || echo \"exit $?\"", 0, ""});
  }

  // One shell session for the whole document, as a reader types it, with a
  // marker before each command so that each one's output can be told apart.
  std::string script = "cd '" + run.string() + "' || exit 1\nexec 2>&1\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    script += "printf '\\036%d\\036' " + std::to_string(i) + "\n" + commands[i].text + "\n";
  }
  script += "printf '\\036end\\036'\n";
  WriteFile(work / "session.sh", script);
  for (const char* variable : KelMatTraceEnv::kAll) unsetenv(variable);
  for (const char* variable : {"PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR"}) unsetenv(variable);
  // lnav, and anything else following the XDG rules, keeps its files under
  // the scratch home too.
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    unsetenv(variable);
  }
  setenv("HOME", home.c_str(), 1);
  setenv("LC_ALL", "C", 1);
  const char* path = std::getenv("PATH");
  setenv("PATH",
         ((prefix / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  Run("bash --noprofile --norc '" + (work / "session.sh").string() + "'", work / "session.out");
  const std::string output = ReadFile(work / "session.out");

  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string begin = "\036" + std::to_string(i) + "\036";
    const std::string next =
        "\036" + (i + 1 < commands.size() ? std::to_string(i + 1) : "end") + "\036";
    const size_t from = output.find(begin);
    const size_t to = output.find(next);
    const std::string where = docName + ":" + std::to_string(commands[i].line);
    if (from == std::string::npos || to == std::string::npos) {
      Fail(where, "the session stopped before `" + commands[i].text + "`:\n" + output);
      break;
    }
    const std::string got = output.substr(from + begin.size(), to - from - begin.size());
    if (commands[i].line == 0) {
      if (!got.empty()) Fail(docName, "`" + commands[i].text + "` failed:\n" + got);
    } else if (MaskHome(MaskTimes(got), home) != MaskTimes(commands[i].expected)) {
      Fail(where, "`$ " + commands[i].text + "` printed\n" + got + "-- instead of --\n" +
                      commands[i].expected + "--");
    }
  }
  if (failures == 0) {
    std::cout << docName << ": " << programs.size() << " programs, " << commands.size()
              << " commands, " << shown << " shell snippets, " << named << " names checked\n";
  }
  return failures == 0 ? 0 : 1;
}
