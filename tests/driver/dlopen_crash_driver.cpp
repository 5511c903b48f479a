// Signal handlers around loading and unloading the library. Not linked with
// the library: the application's own handlers must be in place before it is
// loaded, and dlclose() must really unload it.
//
//   dlopen_crash_driver <library> <scenario> <trace file>
//
// "chain-siginfo", "chain-plain": installs an application handler for
// SIGSEGV (SA_SIGINFO or a plain one) that reports on standard output, loads
// the library with the trace file open, writes two lines, leaves one open
// and writes through a null pointer.
// "unload": an application handler for SIGTERM, none for the rest; loads the
// library, writes a line, unloads it, reports whether it is still loaded and
// whether every handler is the one from before, then writes through a null
// pointer. "unload-off": the same with tracing off, so no file is guarded.
// "chained-unload": after loading, the application installs a SIGSEGV
// handler over the library's that calls the library's, and so keeps the
// library loaded as the library's documentation asks (RTLD_NODELETE); then
// unloads the library and writes through a null pointer.
// "ignored": SIGINT ignored before loading; reports whether it still is, then
// raises it and exits normally.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "KelMatTrace.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const int kWatched[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT};
constexpr int kCount = sizeof kWatched / sizeof kWatched[0];

void Say(const char* text) {
  ssize_t ignored = write(1, text, std::strlen(text));
  (void)ignored;
}

void ApplicationWithInfo(int number, siginfo_t* info, void*) {
  // A real fault keeps its own information through the library's handler.
  Say(number == SIGSEGV && info != nullptr && info->si_code > 0 && info->si_addr == nullptr
          ? "application handler (siginfo): SIGSEGV, fault at address 0\n"
          : "application handler (siginfo): something else\n");
  signal(number, SIG_DFL);
}

struct sigaction chained {};
void ApplicationChaining(int number, siginfo_t* info, void* context) {
  Say("application handler (chaining)\n");
  chained.sa_sigaction(number, info, context);
}

void ApplicationPlain(int number) {
  Say(number == SIGSEGV ? "application handler (plain): SIGSEGV\n"
                        : "application handler (plain): something else\n");
  signal(number, SIG_DFL);
}

// The same disposition: handler and the flags an application sets (the C
// library adds flags of its own on the way to the kernel).
bool Same(const struct sigaction& a, const struct sigaction& b) {
  const int settable = SA_SIGINFO | SA_RESTART | SA_NODEFER | SA_RESETHAND | SA_ONSTACK;
  return (a.sa_flags & settable) == (b.sa_flags & settable) &&
         ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                         : a.sa_handler == b.sa_handler);
}

// Let through by the sanitizer build, whose check would report and exit.
__attribute__((no_sanitize_undefined)) void NullWrite() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* library = argv[1];
  const char* scenario = argv[2];
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  setenv("KelMatTrace", "1", 1);
  setenv("MAT_NO_TIME_TRACE", "1", 1);
  setenv("KelMatTraceOut", argv[3], 1);

  struct sigaction application {};
  sigemptyset(&application.sa_mask);
  if (std::strcmp(scenario, "chain-siginfo") == 0) {
    application.sa_sigaction = &ApplicationWithInfo;
    application.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &application, nullptr);
  } else if (std::strcmp(scenario, "chain-plain") == 0) {
    application.sa_handler = &ApplicationPlain;
    sigaction(SIGSEGV, &application, nullptr);
  } else if (std::strcmp(scenario, "unload") == 0 || std::strcmp(scenario, "unload-off") == 0 ||
             std::strcmp(scenario, "chained-unload") == 0) {
    if (std::strcmp(scenario, "unload-off") == 0) unsetenv("KelMatTrace");
    application.sa_handler = &ApplicationPlain;
    application.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &application, nullptr);
  } else if (std::strcmp(scenario, "ignored") == 0) {
    signal(SIGINT, SIG_IGN);
  } else {
    return 2;
  }
  struct sigaction before[kCount];
  for (int i = 0; i < kCount; ++i) sigaction(kWatched[i], nullptr, &before[i]);

  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto* info = static_cast<KelMatTrace*>(dlsym(handle, "_ZN6vtrace4infoE"));
  if (info == nullptr) return 3;
  std::ostream& out = *info;  // bound at load
  out << "line 1" << std::endl << "line 2" << std::endl << "left open";

  if (std::strcmp(scenario, "ignored") == 0) {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    std::printf("SIGINT %s\n", Same(now, before[6]) ? "still ignored" : "taken");
    std::fflush(stdout);
    raise(SIGINT);
    std::printf("survived\n");
    return 0;
  }
  if (std::strcmp(scenario, "chained-unload") == 0) {
    struct sigaction over {};
    over.sa_sigaction = &ApplicationChaining;
    over.sa_flags = SA_SIGINFO;
    sigemptyset(&over.sa_mask);
    sigaction(SIGSEGV, &over, &chained);
    dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    dlclose(handle);
    std::printf("unloaded: %s\n",
                dlopen(library, RTLD_NOW | RTLD_NOLOAD) == nullptr ? "gone" : "still loaded");
    std::fflush(stdout);
  }
  if (std::strncmp(scenario, "unload", 6) == 0) {
    struct sigaction armed {};
    sigaction(SIGSEGV, nullptr, &armed);
    std::printf("loaded: SIGSEGV %s\n", Same(armed, before[0]) ? "untouched" : "watched");
    dlclose(handle);
    int restored = 0;
    for (int i = 0; i < kCount; ++i) {
      struct sigaction now {};
      sigaction(kWatched[i], nullptr, &now);
      if (Same(now, before[i])) ++restored;
    }
    std::printf("unloaded: %s, %d of %d handlers as before\n",
                dlopen(library, RTLD_NOW | RTLD_NOLOAD) == nullptr ? "gone" : "still loaded",
                restored, kCount);
    std::fflush(stdout);
  }
  NullWrite();
  return 4;
}
#else
int main() { return 2; }
#endif
