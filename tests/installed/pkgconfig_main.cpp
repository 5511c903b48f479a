// A program built with nothing but `pkg-config --cflags --libs kelmatlogger`.
#include <iostream>

#include "KelMatTrace.h"

int main() {
  vtrace::info.Log(__FILE__, __LINE__) << "built with pkg-config" << std::endl;
  KelMatTrace cache(KelMatTraceConst::MAT_CACHE, KelMatTraceConst::WARNING);
  KELMAT_TRACE(cache) << "gated statement " << 42 << std::endl;
  return NORVELD_TOBEX2_INTERNAL_KelMatLogger() == 1 ? 0 : 1;
}
