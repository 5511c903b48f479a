// An application that knows the library only as an installed package: the
// headers it includes are found through find_package(). That each public
// header compiles alone is checked in the build (kelmat_header_check).
#include <iostream>
#include <sstream>

#include "KelEnv.h"
#include "KelMatTrace.h"
#include "KelMatTraceConst.h"
#include "KelMatTraceFixedHeader.h"
#include "KelMatTracePrivate.h"
#include "KelUnicodeString.h"
#include "PymSysPath.h"

int main() {
  std::ostringstream captured;
  {
    KelMatTraceFixedHeader prefixed(&captured, "- ");
    prefixed << "package" << '\n';
  }
  if (captured.str() != "- package\n") return 1;
  if (NORVELD_TOBEX2_INTERNAL_KelMatLogger() != 1) return 2;
  KelMatTracePrivate::SetActiveTraceNames(1);
  vtrace::error.Log("consumer/main.cpp", 22) << "from the installed package" << std::endl;
  std::cout << KelMatTraceConst::Name_ToStr(KelMatTraceConst::MAT_VISU) << std::endl;
  return 0;
}
