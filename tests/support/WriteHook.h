#ifndef KelMatTestWriteHook_h
#define KelMatTestWriteHook_h

#include <cerrno>
#include <cstddef>
#include <cstdint>

// The seam through which tests meet a hostile kernel: a program that links
// WriteHook.cpp gets write(2) and writev(2) of its own, which hand every call
// to the C library's and, while a ScopedWriteLimits lives, let the kernel take
// only part of the bytes or refuse the call with an error, as a pipe, a
// signal or a full disk would. Descriptors 0 to 2 are never touched, so the
// test's own output stays whole. Not on Windows, whose writes do not go
// through write(2).
namespace kelmat_test {

struct WriteLimits {
  size_t mostPerCall = SIZE_MAX;  // what the kernel takes of one call at most
  int failEvery = 0;              // every n-th call fails with `error`, writing nothing (0: none)
  int error = EINTR;
  int failures = -1;  // how many calls fail in all (-1: no limit)
};

// Applies `limits` to the calls made while it lives (one at a time: they do
// not nest).
class ScopedWriteLimits {
 public:
  explicit ScopedWriteLimits(const WriteLimits& limits);
  ~ScopedWriteLimits();
  ScopedWriteLimits(const ScopedWriteLimits&) = delete;
  ScopedWriteLimits& operator=(const ScopedWriteLimits&) = delete;

  // Calls that took fewer bytes than asked, or failed: a test checks them to
  // know that the limits were met at all.
  long Cut() const;
};

}  // namespace kelmat_test

#endif
