#include "TraceEnvironment.h"

#include "ChildProcess.h"

namespace kelmat_test {

std::string CoutCapture::TakeMasked() {
  std::string text = MaskTimes(captured_.str());
  captured_.str("");
  return text;
}

}  // namespace kelmat_test
