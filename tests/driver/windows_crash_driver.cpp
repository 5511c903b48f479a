// The unhandled-exception filter and the SIGABRT handler around loading and
// freeing the library. Not linked with the library, so that the
// application's own filter is in place before it loads and FreeLibrary really
// unloads it.
//
//   windows_crash_driver <library> <scenario> <trace file>
//
// "chain": sets an application filter that reports on standard output, loads
// the library with the trace file open, writes two lines, leaves one open and
// writes through a null pointer.
// "unload": the same filter and a SIGABRT handler; loads the library, writes
// the lines, frees it, reports whether both are as before, then writes
// through a null pointer.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "KelMatTrace.h"

// <windows.h> as the library includes it: without ERROR among its macros.
#include "platform/KelMatTraceWindows.h"

namespace {

LONG WINAPI ApplicationFilter(EXCEPTION_POINTERS*) {
  std::printf("application filter\n");
  std::fflush(stdout);
  return EXCEPTION_CONTINUE_SEARCH;
}

void ApplicationAbort(int) {}

LPTOP_LEVEL_EXCEPTION_FILTER CurrentFilter() {
  const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
  SetUnhandledExceptionFilter(current);
  return current;
}

void (*CurrentAbort())(int) {
  void (*const current)(int) = signal(SIGABRT, SIG_DFL);
  signal(SIGABRT, current);
  return current;
}

const char* Compared(bool same, const char* yes, const char* no) { return same ? yes : no; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool unload = std::strcmp(argv[2], "unload") == 0;
  _putenv_s("KelMatTrace", "1");
  _putenv_s("MAT_NO_TIME_TRACE", "1");
  _putenv_s("KelMatTraceOut", argv[3]);
  SetUnhandledExceptionFilter(&ApplicationFilter);
  if (unload) signal(SIGABRT, &ApplicationAbort);

  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) return 3;
  auto* info = reinterpret_cast<KelMatTrace*>(GetProcAddress(module, "_ZN6vtrace4infoE"));
  if (info == nullptr) return 3;
  std::ostream& out = *info;  // bound at load
  out << "line 1" << std::endl << "line 2" << std::endl << "left open";
  if (unload) {
    std::printf("loaded: filter %s, SIGABRT %s\n",
                Compared(CurrentFilter() == &ApplicationFilter, "untouched", "watched"),
                Compared(CurrentAbort() == &ApplicationAbort, "untouched", "watched"));
    FreeLibrary(module);
    std::printf("unloaded: filter %s, SIGABRT %s\n",
                Compared(CurrentFilter() == &ApplicationFilter, "as before", "changed"),
                Compared(CurrentAbort() == &ApplicationAbort, "as before", "changed"));
    std::fflush(stdout);
  }
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  return 4;
}
