// A small application for the tests that need a process of their own: the
// library reads the environment when it loads and writes its last text when
// it unloads. The first argument names what to do.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "KelEnv.h"

#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"
#include "WithinOneSecond.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void WriteAll() {
  vtrace::out.Log("/src/material/Out.cpp", 1) << "out line" << std::endl;
  vtrace::info.Log("C:\\src\\material\\Info.cpp", 2) << "info line" << std::endl;
  vtrace::warning.Log("Warning.cpp", 3) << "warning line" << std::endl;
  vtrace::error.Log("", 4) << "error line" << std::endl;
}

#if !defined(_WIN32)
// The local time of `now` as the C library gives it for the TZ in force.
std::string Stamp(std::time_t now) {
  char text[32];
  std::strftime(text, sizeof text, "[%D@%T]", std::localtime(&now));
  return text;
}

// TZ set to a zone away from the default, then removed again while running:
// each header must follow. Says "same" for each step whose header showed the
// time the C library gives for that moment.
void ZoneSetThenUnset() {
  const std::time_t probe = std::time(nullptr);
  std::tm local{};
  localtime_r(&probe, &local);
  const char* zone = local.tm_gmtoff == 19800 ? "America/St_Johns" : "Asia/Kolkata";
  for (const bool set : {true, false}) {
    std::string written;
    const std::optional<std::time_t> at = kelmat_test::WithinOneSecond([&] {
      setenv("TZ", zone, 1);
      if (!set) unsetenv("TZ");
      std::stringbuf line;
      std::streambuf* const saved = std::cout.rdbuf(&line);
      vtrace::info.Log("", 1) << "x" << std::endl;
      std::cout.rdbuf(saved);
      written = line.str();
    });
    std::string result = "the clock kept turning";
    if (at) {
      const std::string expected = Stamp(*at) + "[INFO][MAT_VISU] : x\n";
      result = written == expected ? "same" : "got " + written + " for " + expected;
    }
    std::printf("TZ %s: %s\n", set ? "set" : "unset", result.c_str());
  }
}
#endif

// The kernel's id of the calling thread, as a header's thread field shows it.
unsigned long ThreadId() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<unsigned long>(gettid());
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const char* what = argc > 1 ? argv[1] : "";
  if (std::strcmp(what, "write-all") == 0) {
    WriteAll();
  } else if (std::strcmp(what, "open-line") == 0) {
    // Left open on purpose: unloading the library must end it.
    vtrace::info.Log("Open.cpp", 9) << "never ended by the caller";
  } else if (std::strcmp(what, "marker") == 0) {
    std::printf("marker=%d\n", NORVELD_TOBEX2_INTERNAL_KelMatLogger());
  } else if (std::strcmp(what, "active") == 0) {
    std::printf("out=%d info=%d warning=%d error=%d\n", vtrace::out.IsActive(),
                vtrace::info.IsActive(), vtrace::warning.IsActive(), vtrace::error.IsActive());
  } else if (std::strcmp(what, "two-threads") == 0) {
    // One line from this thread and one from another, each thread's id
    // printed for the test to find in the headers.
    vtrace::info.Log("Main.cpp", 1) << "main thread" << std::endl;
    unsigned long second = 0;
    std::thread([&second] {
      KelMatTrace trace(KelMatTraceConst::MAT_CACHE, KelMatTraceConst::WARNING);
      trace.Log("Second.cpp", 2) << "second thread" << std::endl;
      second = ThreadId();
    }).join();
    std::printf("main=%lu second=%lu\n", ThreadId(), second);
  } else if (std::strcmp(what, "level-change") == 0) {
    // The file opened at load is continued across a level change.
    WriteAll();
    KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::ERROR);
    WriteAll();
  } else if (std::strcmp(what, "time-switch-changed") == 0) {
    // Read once at load: changing it now must change nothing.
    if (KelGetEnv("MAT_NO_TIME_TRACE") != nullptr) {
      KelPutEnv("MAT_NO_TIME_TRACE=");
    } else {
      KelPutEnv("MAT_NO_TIME_TRACE=1");
    }
    WriteAll();
#if !defined(_WIN32)
  } else if (std::strcmp(what, "zone-set-then-unset") == 0) {
    ZoneSetThenUnset();
#endif
  } else {
    std::fprintf(stderr, "unknown scenario '%s'\n", what);
    return 2;
  }
  return 0;
}
