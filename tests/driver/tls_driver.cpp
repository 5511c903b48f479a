// Loads the library into a process whose static thread-local block is used
// up, as a host does whose other modules took it with initial-exec storage.
//
//   tls_driver LIBRARY HOG...
//
// Loads each HOG in turn and keeps those that load: given largest first, in
// sizes halving down to 8 bytes, they leave less than 8 bytes of the block.
// Then loads the library and writes one line on vtrace::info from this thread
// and one from a second thread, both with the time stamp, whose per-thread
// text lives in the library's thread-local storage. Prints "hogs=N" and the
// C library's error when the library does not load.
#include <cstdio>
#include <ostream>
#include <thread>

#include "KelMatTrace.h"

#if !defined(_WIN32)
#include <dlfcn.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tls_driver LIBRARY HOG...\n");
    return 2;
  }
  int hogs = 0;
  for (int i = 2; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) != nullptr) ++hogs;
  }
  std::printf("hogs=%d\n", hogs);
  std::fflush(stdout);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("%s\n", dlerror());
    return 3;
  }
  auto* info = static_cast<KelMatTrace*>(dlsym(library, "_ZN6vtrace4infoE"));
  if (info == nullptr) return 4;
  // vtrace::info is bound as at load: no Log() needed. One object, used by
  // one thread after the other.
  std::ostream& out = *info;
  out << "from the main thread" << std::endl;
  std::thread second([&out] { out << "from a second thread" << std::endl; });
  second.join();
  return 0;
}
#else
int main() { return 2; }
#endif
