// A small application for the tests that need a process of their own: the
// library reads the environment when it loads and writes its last text when
// it unloads. The first argument names what to do.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>

#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"

namespace {

void WriteAll() {
  vtrace::out.Log("/src/material/Out.cpp", 1) << "out line" << std::endl;
  vtrace::info.Log("C:\\src\\material\\Info.cpp", 2) << "info line" << std::endl;
  vtrace::warning.Log("Warning.cpp", 3) << "warning line" << std::endl;
  vtrace::error.Log("", 4) << "error line" << std::endl;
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
  } else if (std::strcmp(what, "level-change") == 0) {
    // The file opened at load is continued across a level change.
    WriteAll();
    KelMatTracePrivate::SetActiveTraceLevel(KelMatTraceConst::ERROR);
    WriteAll();
  } else {
    std::fprintf(stderr, "unknown scenario '%s'\n", what);
    return 2;
  }
  return 0;
}
