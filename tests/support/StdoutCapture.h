#ifndef KelMatTestStdoutCapture_h
#define KelMatTestStdoutCapture_h

#include <string>

#include "ChildProcess.h"

namespace kelmat_test {

// Captures the process's standard output at the file-descriptor level while
// it lives: C stdio and std::cout alike, in the order the bytes were written
// (std::cout stays synchronised with stdio). Finish() before asserting, so
// that test failures print to the real standard output.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores standard output and returns what was written meanwhile, with
  // "[TIME]" for every time stamp.
  std::string Finish();

 private:
  TempDir dir_;
  int saved_;
};

}  // namespace kelmat_test

#endif
