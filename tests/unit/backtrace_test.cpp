// The crash report's lines: the fault line in both its forms, frame lines that
// start at the caller and name the function they are in as the dynamic loader
// names it, and, in a child process, a signal handler's report that starts at
// the function the fault interrupted.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "KelMatTracePrivate.h"
#include "platform/KelMatTraceBacktrace.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#endif

#define KELMAT_PROBE __attribute__((noinline))
// Keeps a call from becoming a jump, which would leave no frame behind.
#define KELMAT_AFTER_CALL() __asm__ __volatile__("" ::: "memory")

// Functions with distinctive names, exported by the test program, whose frames
// the lines must name.
namespace kelmat_backtrace_probe {

void Collect(void* lines, const char* text, std::size_t length) {
  static_cast<std::vector<std::string>*>(lines)->emplace_back(text, length);
}

KELMAT_PROBE std::vector<std::string> InnerFramesOfKelMatProbe(int skip) {
  std::vector<std::string> lines;
  KelMatTraceBacktrace::EmitFrames(skip, &Collect, &lines);
  KELMAT_AFTER_CALL();
  return lines;
}

KELMAT_PROBE std::vector<std::string> OuterFramesOfKelMatProbe(int skip) {
  std::vector<std::string> lines = InnerFramesOfKelMatProbe(skip);
  KELMAT_AFTER_CALL();
  return lines;
}

KELMAT_PROBE std::vector<std::string> DeepFramesOfKelMatProbe(int depth) {
  std::vector<std::string> lines =
      depth == 0 ? InnerFramesOfKelMatProbe(0) : DeepFramesOfKelMatProbe(depth - 1);
  KELMAT_AFTER_CALL();
  return lines;
}

// A name longer than a line.
#define KELMAT_CAT(a, b) a##b
#define KELMAT_TWICE(a) KELMAT_CAT(a, a)
#define KELMAT_LONG_NAME \
  KELMAT_TWICE(KELMAT_TWICE(KELMAT_TWICE(KELMAT_TWICE(KELMAT_TWICE(LongNameOfKelMatProbe)))))
KELMAT_PROBE int KELMAT_LONG_NAME(int value) {
  KELMAT_AFTER_CALL();
  return value + 1;
}

}  // namespace kelmat_backtrace_probe

namespace {

using kelmat_backtrace_probe::Collect;
using kelmat_backtrace_probe::InnerFramesOfKelMatProbe;
using kelmat_backtrace_probe::OuterFramesOfKelMatProbe;

template <typename Function>
std::uintptr_t AddressOfFunction(Function* f) {
  return reinterpret_cast<std::uintptr_t>(f);
}

// A frame line's address.
std::uintptr_t FrameAddress(const std::string& line) {
  return static_cast<std::uintptr_t>(std::stoull(line.substr(6, 16), nullptr, 16));
}

// Frames are return addresses, which lie after the function's first byte and
// not far from it in these small functions; the interrupted frame may be at
// the first byte.
::testing::AssertionResult FrameIsIn(const std::string& line, std::uintptr_t function,
                                     const char* name) {
  const std::uintptr_t address = FrameAddress(line);
  if (address < function || address > function + 512) {
    return ::testing::AssertionFailure() << line << " is not in " << name;
  }
#if !defined(_WIN32)
  if (line.find(name) == std::string::npos) {
    return ::testing::AssertionFailure() << line << " does not name " << name;
  }
#endif
  (void)name;  // no symbols on Windows
  return ::testing::AssertionSuccess();
}

const std::regex& FrameShape() {
  static const std::regex shape(
      R"(#(\d\d) 0x[0-9a-f]{16}( [^ (]+(\(.+\+0x(0|[1-9a-f][0-9a-f]*)\)|\+0x(0|[1-9a-f][0-9a-f]*)))?)");
  return shape;
}

// The frame lines of a report, from `first` up to the module lines.
size_t FrameCount(const std::vector<std::string>& lines, size_t first) {
  size_t count = 0;
  while (first + count < lines.size() && lines[first + count].rfind("module ", 0) != 0) ++count;
  return count;
}

// Every line from `first` is a frame line, numbered from #00 on, up to the
// module lines: on Linux one for each module the frames name, in the order
// they first name it, giving its path, its build ID and its base, from which
// each frame's offset counts.
::testing::AssertionResult AreFrameLines(const std::vector<std::string>& lines, size_t first) {
  const size_t frames = FrameCount(lines, first);
  std::vector<std::pair<std::string, std::uintptr_t>> named;  // module name, address
  for (size_t i = first; i < first + frames; ++i) {
    std::smatch match;
    if (!std::regex_match(lines[i], match, FrameShape())) {
      return ::testing::AssertionFailure() << "not a frame line: " << lines[i];
    }
    if (std::stoi(match[1]) != static_cast<int>(i - first)) {
      return ::testing::AssertionFailure() << "out of order: " << lines[i];
    }
    if (match[2].matched) {
      const std::string name = match[2].str().substr(1, match[2].str().find_first_of("(+") - 1);
      const auto address =
          static_cast<std::uintptr_t>(std::stoull(lines[i].substr(6, 16), nullptr, 16));
      if (std::find_if(named.begin(), named.end(),
                       [&](const auto& n) { return n.first == name; }) == named.end()) {
        named.emplace_back(name, address);
      }
    }
  }
#if defined(_WIN32)
  named.clear();  // no module lines
#endif
  static const std::regex moduleShape(
      R"(module ((/|\[)[^ ]*)( build-id ([0-9a-f]{2})+)? base (0x[0-9a-f]{16}))");
  if (lines.size() - first - frames != named.size()) {
    return ::testing::AssertionFailure() << lines.size() - first - frames << " module lines for "
                                         << named.size() << " modules named";
  }
  for (size_t m = 0; m < named.size(); ++m) {
    const std::string& line = lines[first + frames + m];
    std::smatch match;
    if (!std::regex_match(line, match, moduleShape)) {
      return ::testing::AssertionFailure() << "not a module line: " << line;
    }
    const std::string path = match[1];
    const auto base = static_cast<std::uintptr_t>(std::stoull(match[5], nullptr, 16));
    if (path.substr(path.find_last_of('/') + 1) != named[m].first || base > named[m].second) {
      return ::testing::AssertionFailure() << line << " is not the module of " << named[m].first;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Backtrace, TheFaultLineGivesTheAddressWhenThereIsOne) {
  struct Case {
    bool hasAddress;
    std::uintptr_t address;
    unsigned long thread;
    std::string line;
  };
  const Case cases[] = {
      {true, 0x10, 4242, "fault address 0x0000000000000010, thread 4242"},
      {false, 0x10, 4242, "thread 4242"},
      {true, 0, 0, "fault address 0x0000000000000000, thread 0"},
      {true, 0x0123456789abcdefULL, 7, "fault address 0x0123456789abcdef, thread 7"},
      {true, UINTPTR_MAX, ULONG_MAX,
       "fault address 0xffffffffffffffff, thread " + std::to_string(ULONG_MAX)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    KelMatTraceBacktrace::EmitFault(c.hasAddress, reinterpret_cast<const void*>(c.address),
                                    c.thread, &Collect, &lines);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

TEST(Backtrace, FramesStartAtTheCallerAfterTheSkippedOnes) {
  struct Case {
    int skip;
    std::uintptr_t first;
    const char* firstName;
  };
  const Case cases[] = {
      {0, AddressOfFunction(&InnerFramesOfKelMatProbe), "InnerFramesOfKelMatProbe"},
      {1, AddressOfFunction(&OuterFramesOfKelMatProbe), "OuterFramesOfKelMatProbe"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = OuterFramesOfKelMatProbe(c.skip);
    ASSERT_GE(lines.size(), 2U) << c.skip;
    EXPECT_TRUE(FrameIsIn(lines[0], c.first, c.firstName)) << c.skip;
    EXPECT_TRUE(AreFrameLines(lines, 0)) << c.skip;
  }
  const std::vector<std::string> lines = OuterFramesOfKelMatProbe(0);
  EXPECT_TRUE(FrameIsIn(lines[1], AddressOfFunction(&OuterFramesOfKelMatProbe),
                        "OuterFramesOfKelMatProbe"));
}

TEST(Backtrace, ADeepStackGivesTheInnermostFrames) {
  const std::vector<std::string> lines = kelmat_backtrace_probe::DeepFramesOfKelMatProbe(40);
  ASSERT_EQ(FrameCount(lines, 0), static_cast<size_t>(KelMatTraceBacktrace::kMaxFrames));
  EXPECT_TRUE(FrameIsIn(lines[0], AddressOfFunction(&InnerFramesOfKelMatProbe),
                        "InnerFramesOfKelMatProbe"));
  for (size_t i = 1; i < FrameCount(lines, 0); ++i) {
    EXPECT_TRUE(FrameIsIn(lines[i],
                          AddressOfFunction(&kelmat_backtrace_probe::DeepFramesOfKelMatProbe),
                          "DeepFramesOfKelMatProbe"));
  }
  EXPECT_TRUE(AreFrameLines(lines, 0));
}

std::string FormatFrame(int index, std::uintptr_t address, bool returnAddress) {
  char text[KelMatTraceBacktrace::kMaxLineLength];
  const size_t length = KelMatTraceBacktrace::FormatFrame(
      index, reinterpret_cast<const void*>(address), returnAddress, text);
  return std::string(text, length);
}

TEST(Backtrace, ALongSymbolIsCutToTheLine) {
  const std::uintptr_t function = AddressOfFunction(&kelmat_backtrace_probe::KELMAT_LONG_NAME);
  const std::string line = FormatFrame(3, function + 1, false);
  EXPECT_LE(line.size(), KelMatTraceBacktrace::kMaxLineLength);
  EXPECT_TRUE(std::regex_match(line, FrameShape())) << line;
  EXPECT_EQ(line.substr(0, 4), "#03 ");
#if !defined(_WIN32)
  EXPECT_NE(line.find("LongNameOfKelMatProbeLongNameOfKelMatProbe"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 8), "...+0x1)") << line;
#endif
}

#if !defined(_WIN32)

std::uintptr_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

std::string Hex(std::uintptr_t value, int digits) {
  std::ostringstream text;
  text << "0x" << std::hex;
  text.width(digits);
  text.fill('0');
  text << value;
  return text.str();
}

// The line as the dynamic loader's dladdr() names the address, which must
// agree: same module base, same symbol and offset. The module is named by the
// file it maps, links resolved ("libstdc++.so.6.0.30", where the loader says
// "libstdc++.so.6"). Where the loader names no symbol, the full symbol table
// may: `local`, starting at `localStart`.
std::string LineFromLoader(int index, std::uintptr_t address, bool returnAddress,
                           const char* moduleName = nullptr, const char* local = nullptr,
                           std::uintptr_t localStart = 0) {
  std::string line =
      "#" + std::string(index < 10 ? "0" : "") + std::to_string(index) + " " + Hex(address, 16);
  Dl_info info{};
  const std::uintptr_t lookup = returnAddress ? address - 1 : address;
  if (dladdr(reinterpret_cast<const void*>(lookup), &info) == 0 || info.dli_fname == nullptr) {
    return line;
  }
  std::string module = moduleName != nullptr ? moduleName : info.dli_fname;
  if (moduleName == nullptr) {
    const std::unique_ptr<char, void (*)(void*)> file(realpath(info.dli_fname, nullptr),
                                                      &std::free);
    if (file != nullptr) module = file.get();
  }
  module = module.substr(module.find_last_of('/') + 1);
  if (info.dli_sname != nullptr) {
    return line + " " + module + "(" + info.dli_sname + "+" +
           Hex(address - AddressOf(info.dli_saddr), 1) + ")";
  }
  if (local != nullptr)
    return line + " " + module + "(" + local + "+" + Hex(address - localStart, 1) + ")";
  return line + " " + module + "+" + Hex(address - AddressOf(info.dli_fbase), 1);
}

// Not exported: named from the program's full symbol table.
__attribute__((noinline)) int HiddenInThisFile(int value) { return value * 3; }

TEST(Backtrace, ModulesAndSymbolsAreTheOnesTheLoaderGives) {
  struct Case {
    const char* what;
    std::uintptr_t address;
    const char* moduleName;       // when the loader calls it otherwise
    const char* local = nullptr;  // the full table's name, where the loader has none
    std::uintptr_t localStart = 0;
  };
  const std::uintptr_t probe = AddressOfFunction(&InnerFramesOfKelMatProbe);
  int onStack = 0;
  const std::unique_ptr<int> onHeap(new int(0));
  std::vector<Case> cases = {
      {"exported by the program", probe, nullptr},
      {"inside a function of the program", probe + 5, nullptr},
      {"static in the program", AddressOfFunction(&HiddenInThisFile) + 1, nullptr,
       "_ZN12_GLOBAL__N_116HiddenInThisFileEi", AddressOfFunction(&HiddenInThisFile)},
      {"the library's", AddressOfFunction(&KelMatTracePrivate::SetTraceOutputFile) + 3, nullptr},
      {"the C library's", AddressOfFunction(&::write) + 2, nullptr},
      {"the C++ library's", AddressOfFunction(&std::terminate) + 1, nullptr},
      {"a stack", AddressOf(&onStack), nullptr},
      {"a heap", AddressOf(onHeap.get()), nullptr},
      {"nowhere", 0, nullptr},
  };
  // The kernel's shared object, which the loader names as it was linked.
  if (void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    if (void* clock = dlsym(vdso, "__vdso_clock_gettime")) {
      cases.push_back({"the vDSO's", AddressOf(clock) + 4, "[vdso]"});
    }
    cases.push_back({"the vDSO's header", getauxval(AT_SYSINFO_EHDR) + 1, "[vdso]"});
    dlclose(vdso);
  }
  for (const Case& c : cases) {
    for (const bool returnAddress : {false, true}) {
      if (returnAddress && c.address == 0) continue;
      EXPECT_EQ(FormatFrame(7, c.address, returnAddress),
                LineFromLoader(7, c.address, returnAddress, c.moduleName, c.local, c.localStart))
          << c.what << (returnAddress ? ", as a return address" : "");
    }
  }
}

// AddressSanitizer, in the sanitizer build, would take the child's SIGSEGV
// for itself.
std::string ChildSanitizerOptions() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string(given != nullptr ? given : "") + ":handle_segv=0";
}

#endif

// What backtrace_driver left: its probe line, then the report its handler
// wrote.
struct Report {
  std::uintptr_t interrupted = 0;
  std::uintptr_t caller = 0;
  std::string thread;
  std::vector<std::string> lines;  // the report
};

Report ReadReport(const std::string& file) {
  Report report;
  std::istringstream text(kelmat_test::ReadFile(file).value_or(""));
  std::string probe;
  std::getline(text, probe);
  std::istringstream fields(probe);
  std::string word;
  fields >> word >> std::hex >> report.interrupted >> report.caller >> std::dec >> report.thread;
  for (std::string line; std::getline(text, line);) report.lines.push_back(line);
  return report;
}

TEST(Backtrace, AHandlerReportStartsAtTheInterruptedFunction) {
  struct Case {
    const char* how;
    int signal;  // sent by the test, or 0
    const char* fault;
  };
  const Case cases[] = {
    {"fault", 0, "fault address 0x0000000000000000, "},
#if !defined(_WIN32)
    // On an alternate signal stack, as a handler meets a stack overflow.
    {"altstack", 0, "fault address 0x0000000000000000, "},
    // An asynchronous signal: where the thread was.
    {"wait", SIGTERM, ""},
    // In a module loaded once the report was prepared, a static function.
    {"plugin", 0, "fault address 0x0000000000000000, "},
#endif
  };
  for (const Case& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("report.txt");
#if !defined(_WIN32)
    const kelmat_test::EnvChanges env{{"ASAN_OPTIONS", ChildSanitizerOptions()}};
    const bool plugin = std::string(c.how) == "plugin";
    const auto r = c.signal != 0 ? kelmat_test::RunChildAndSignal(BACKTRACE_DRIVER_PATH,
                                                                  {c.how, file}, env, c.signal)
                                 : kelmat_test::RunChild(BACKTRACE_DRIVER_PATH,
                                                         {c.how, file, BACKTRACE_PLUGIN_PATH}, env);
    const char* interruptedName = c.signal != 0 ? "SpinInKelMatBacktraceDriver"
                                  : plugin      ? "FaultInKelMatBacktracePlugin"
                                                : "FaultInKelMatBacktraceDriver";
#else
    const auto r = kelmat_test::RunChild(BACKTRACE_DRIVER_PATH, {c.how, file});
    const char* interruptedName = "FaultInKelMatBacktraceDriver";
#endif
    EXPECT_EQ(r.exitCode, 42) << c.how << r.err;
    const Report report = ReadReport(file);
    ASSERT_GE(report.lines.size(), 3U) << c.how;
    EXPECT_EQ(report.lines[0], c.fault + ("thread " + report.thread)) << c.how;
    EXPECT_LE(FrameCount(report.lines, 1), 0U + KelMatTraceBacktrace::kMaxFrames) << c.how;
    EXPECT_TRUE(AreFrameLines(report.lines, 1)) << c.how;
    EXPECT_TRUE(FrameIsIn(report.lines[1], report.interrupted, interruptedName)) << c.how;
    EXPECT_TRUE(FrameIsIn(report.lines[2], report.caller, "CallFromKelMatBacktraceDriver"))
        << c.how;
#if defined(_WIN32)
    EXPECT_NE(report.lines[1].find(" backtrace_driver.exe+0x"), std::string::npos);
#else
    // The program's own module line: the file it was started from, and the
    // build ID it was linked with.
    const std::unique_ptr<char, void (*)(void*)> path(realpath(BACKTRACE_DRIVER_PATH, nullptr),
                                                      &std::free);
    ASSERT_NE(path, nullptr);
    const std::string module =
        std::string("module ") + path.get() + " build-id " + BACKTRACE_DRIVER_BUILD_ID + " base 0x";
    EXPECT_EQ(std::count_if(report.lines.begin(), report.lines.end(),
                            [&](const std::string& line) { return line.rfind(module, 0) == 0; }),
              1)
        << c.how << ": no " << module;
    if (plugin) {
      const std::unique_ptr<char, void (*)(void*)> pluginPath(
          realpath(BACKTRACE_PLUGIN_PATH, nullptr), &std::free);
      ASSERT_NE(pluginPath, nullptr);
      const std::string pluginModule = std::string("module ") + pluginPath.get() + " build-id ";
      EXPECT_EQ(report.lines[1 + FrameCount(report.lines, 1)].rfind(pluginModule, 0), 0U)
          << report.lines[1 + FrameCount(report.lines, 1)];
    }
#endif
  }
}

#if !defined(_WIN32)

// A frame line's module name and symbol, as "module(symbol".
std::string NameOf(const std::string& line) {
  const size_t space = line.find(' ', 4);
  return space == std::string::npos ? "" : line.substr(space + 1, line.rfind('+') - space - 1);
}

TEST(Backtrace, ASmashedStackEndsTheWalkNotTheProcess) {
  struct Case {
    const char* how;
    int signal;    // that ended the child, or 0
    int exitCode;  // or -1
    const char* signalLine;
    const char* fault;
  };
  const Case cases[] = {
      {"fault", SIGSEGV, -1, "signal SIGSEGV (11)", "fault address 0x0000000000000000, thread "},
      // The application's own handler, which the library's gives the fault to.
      {"fault-handled", 0, 7, "signal SIGSEGV (11)", "fault address 0x0000000000000000, thread "},
      {"abort", SIGABRT, -1, "signal SIGABRT (6)", "thread "},
  };
  const std::string header = "[][ERROR][MAT_VISU] : ";
  for (const Case& c : cases) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    const auto r = kelmat_test::RunChild(SMASH_DRIVER_PATH, {c.how, file},
                                         {{"KelMatTrace", "1"},
                                          {"MAT_NO_TIME_TRACE", "1"},
                                          {"ASAN_OPTIONS", ChildSanitizerOptions()}});
    EXPECT_EQ(r.signal, c.signal) << c.how;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.how;
    std::istringstream text(kelmat_test::ReadFile(file).value_or(""));
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "[][INFO][MAT_VISU][Smash.cpp:1] : before the smash") << c.how;
    std::getline(text, line);
    EXPECT_EQ(line, header + c.signalLine) << c.how;
    std::vector<std::string> report;
    while (std::getline(text, line)) {
      EXPECT_EQ(line.rfind(header, 0), 0U) << c.how << ": " << line;
      report.push_back(line.substr(std::min(header.size(), line.size())));
    }
    ASSERT_GE(report.size(), 3U) << c.how;
    EXPECT_EQ(report[0].rfind(c.fault, 0), 0U) << c.how << ": " << report[0];
    EXPECT_TRUE(AreFrameLines(report, 1)) << c.how;
    // The walk ends at the smashed frame pointer: the frames up to the
    // function whose saved pointer it was, all named from the program's full
    // symbol table (it exports nothing), and none after it.
    const size_t frames = FrameCount(report, 1);
    size_t smashed = 1;
    while (smashed < frames &&
           NameOf(report[smashed]).find("SmashInKelMatSmashDriver") == std::string::npos) {
      ++smashed;
    }
    ASSERT_LT(smashed + 1, 1 + frames) << c.how << ": no frame in SmashInKelMatSmashDriver";
    EXPECT_EQ(NameOf(report[smashed])
                  .rfind("smash_driver(_ZN12smash_driver24SmashInKelMatSmashDriverEb", 0),
              0U)
        << report[smashed];
    EXPECT_EQ(NameOf(report[smashed + 1]),
              "smash_driver(_ZN12smash_driver25CallFromKelMatSmashDriverEb")
        << report[smashed + 1];
    EXPECT_EQ(smashed + 2, 1 + frames) << c.how << ": " << report[smashed + 2];
    // abort() runs in the C library, stripped: its static functions are
    // named when its debugging file is installed where its build ID says.
    for (size_t m = 1 + frames; m < report.size(); ++m) {
      const size_t at = report[m].find("/libc.so.6 build-id ");
      if (at == std::string::npos) continue;
      const std::string id = report[m].substr(at + 20, report[m].find(' ', at + 20) - at - 20);
      if (!kelmat_test::ReadFile("/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" +
                                 id.substr(2) + ".debug")) {
        continue;
      }
      for (size_t i = 1; i < 1 + frames; ++i) {
        EXPECT_EQ(report[i].find(" libc.so.6+0x"), std::string::npos) << report[i];
      }
    }
  }
}

#endif

}  // namespace
