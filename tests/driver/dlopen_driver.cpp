// Loads and unloads the library again and again in one process, the way a
// host loads a module on demand. It is not linked with the library: a library
// linked at start-up stays loaded whatever dlclose() is asked.
//
//   dlopen_driver <library> <rounds> <directory>
//
// Round N points "KelMatTraceOut" at <directory>/trace-N.txt, loads the
// library (which reads the environment), makes a control call, leaves a line
// open on vtrace::info and unloads the library. It then checks that the
// library is gone and that unloading ended the open line in the file, and
// prints how many rounds met each of the three.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "KelMatTrace.h"

#if !defined(_WIN32)
#include <dlfcn.h>

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* library = argv[1];
  const int rounds = std::atoi(argv[2]);
  int loaded = 0;
  int unloaded = 0;
  int ended = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string file = std::string(argv[3]) + "/trace-" + std::to_string(round) + ".txt";
    setenv("KelMatTraceOut", file.c_str(), 1);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "round %d: %s\n", round, dlerror());
      return 3;
    }
    // The exported data and functions, found by their decorated names.
    auto* info = static_cast<KelMatTrace*>(dlsym(handle, "_ZN6vtrace4infoE"));
    auto* setLevel = reinterpret_cast<long (*)(KelMatTraceConst::Level)>(
        dlsym(handle, "_ZN18KelMatTracePrivate19SetActiveTraceLevelEN16KelMatTraceConst5LevelE"));
    auto* marker =
        reinterpret_cast<int (*)()>(dlsym(handle, "NORVELD_TOBEX2_INTERNAL_KelMatLogger"));
    if (info != nullptr && setLevel != nullptr && marker != nullptr && marker() == 1) {
      ++loaded;
      setLevel(KelMatTraceConst::INFO);  // keeps the file opened at load
      std::ostream& out = *info;         // still bound as at load: no Log() needed
      out << "round " << round << std::endl << "left open in round " << round;
    }
    dlclose(handle);
    if (dlopen(library, RTLD_NOW | RTLD_NOLOAD) == nullptr) ++unloaded;
    const std::string expected = "[][INFO][MAT_VISU] : round " + std::to_string(round) +
                                 "\n[][INFO][MAT_VISU] : left open in round " +
                                 std::to_string(round) + "\n";
    if (Slurp(file) == expected) ++ended;
  }
  std::printf("loaded=%d unloaded=%d ended=%d\n", loaded, unloaded, ended);
  return 0;
}
#else
int main() { return 2; }
#endif
