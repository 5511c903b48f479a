#include "StdoutCapture.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define open _open
// Binary, so the file holds the bytes the program wrote: a text-mode
// descriptor would turn each line feed into CR LF.
constexpr int kCaptureMode = _O_BINARY;
#else
#include <fcntl.h>
#include <unistd.h>
constexpr int kCaptureMode = 0;
#endif

namespace kelmat_test {

StdoutCapture::StdoutCapture() {
  // What is still buffered belongs to the real standard output.
  std::cout.flush();
  std::fflush(stdout);
  saved_ = dup(1);
  const int file =
      open(dir_.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | kCaptureMode, 0600);
  if (saved_ < 0 || file < 0 || dup2(file, 1) < 0) {
    throw std::runtime_error("cannot redirect standard output");
  }
  close(file);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (saved_ < 0) return {};
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  saved_ = -1;
  return MaskTimes(ReadStandardStream(dir_.File("stdout")));
}

}  // namespace kelmat_test
