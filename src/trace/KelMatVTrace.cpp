// The library's start-up and shut-down. Everything here is built in the order
// of this file when the library loads, and destroyed in reverse when it
// unloads.
//
// <iostream> comes first: its initialiser makes std::cout usable before the
// traces are built and keeps it alive until after they are destroyed.
#include <iostream>

#include "KelMatTrace.h"
#include "config/KelMatTraceSettings.h"
#include "trace/KelMatTraceShared.h"

// Read once, before the first trace is built; only presence counts.
bool KelMatTrace::deactivateTimePrint = KelMatTraceSettings::TimeStampOff();

// Building vtrace::out creates the settings and the output router, whose
// destruction is therefore registered before the traces': at unload the traces
// end their open lines before the trace file is closed.
namespace vtrace {
KelMatTrace out(KelMatTraceConst::MAT_VISU, KelMatTraceConst::VERBOSE);
KelMatTrace info(KelMatTraceConst::MAT_VISU, KelMatTraceConst::INFO);
KelMatTrace warning(KelMatTraceConst::MAT_VISU, KelMatTraceConst::WARNING);
KelMatTrace error(KelMatTraceConst::MAT_VISU, KelMatTraceConst::ERROR);
}  // namespace vtrace

// Shared by every thread: each other thread gets its own copy of each.
namespace {
const bool shared = [] {
  KelMatTraceShared::Share(vtrace::out, 0);
  KelMatTraceShared::Share(vtrace::info, 1);
  KelMatTraceShared::Share(vtrace::warning, 2);
  KelMatTraceShared::Share(vtrace::error, 3);
  return true;
}();
}  // namespace

extern "C" int NORVELD_TOBEX2_INTERNAL_KelMatLogger() { return 1; }
