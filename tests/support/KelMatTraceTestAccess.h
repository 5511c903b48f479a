#ifndef KelMatTestKelMatTraceTestAccess_h
#define KelMatTestKelMatTraceTestAccess_h

#include "KelMatTrace.h"

// The tests' way to the named trace's private time-stamp switch, which the
// library sets once at load. KelMatTrace names this class as its friend; only
// the tests and the fuzzer define it. Use kelmat_test::ScopedTimeStampOff
// rather than this class directly, so that the switch is put back.
class KelMatTraceTestAccess {
 public:
  static bool TimeStampOff() { return KelMatTrace::deactivateTimePrint; }
  static void SetTimeStampOff(bool off) { KelMatTrace::deactivateTimePrint = off; }
};

#endif
