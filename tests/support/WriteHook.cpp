#include "WriteHook.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <vector>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using WritevFunction = ssize_t (*)(int, const iovec*, int);

std::atomic<bool> armed{false};
kelmat_test::WriteLimits limits;
std::atomic<long> calls{0};
std::atomic<long> cut{0};
std::atomic<int> failed{0};

// The next definition after this program's: the sanitizer's or the C library's.
template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// How many of `length` bytes the call may hand on, or -1 with errno set when
// it must fail.
ssize_t Allowed(int fd, size_t length) {
  if (fd <= 2 || !armed.load()) return static_cast<ssize_t>(length);
  const long call = ++calls;
  if (limits.failEvery > 0 && call % limits.failEvery == 0 &&
      (limits.failures < 0 || failed.load() < limits.failures)) {
    ++failed;
    ++cut;
    errno = limits.error;
    return -1;
  }
  if (length > limits.mostPerCall) {
    ++cut;
    return static_cast<ssize_t>(limits.mostPerCall);
  }
  return static_cast<ssize_t>(length);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t length) {
  static const WriteFunction next = Next<WriteFunction>("write");
  const ssize_t allowed = Allowed(fd, length);
  if (allowed < 0) return -1;
  return next(fd, data, static_cast<size_t>(allowed));
}

extern "C" ssize_t writev(int fd, const iovec* pieces, int count) {
  static const WritevFunction next = Next<WritevFunction>("writev");
  size_t length = 0;
  for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
  const ssize_t allowed = Allowed(fd, length);
  if (allowed < 0) return -1;
  if (static_cast<size_t>(allowed) == length) return next(fd, pieces, count);
  // Only a prefix of the pieces, the last of them cut where the limit falls.
  std::vector<iovec> prefix;
  size_t left = static_cast<size_t>(allowed);
  for (int i = 0; i < count && left > 0; ++i) {
    iovec piece = pieces[i];
    if (piece.iov_len > left) piece.iov_len = left;
    left -= piece.iov_len;
    prefix.push_back(piece);
  }
  return next(fd, prefix.data(), static_cast<int>(prefix.size()));
}

namespace kelmat_test {

ScopedWriteLimits::ScopedWriteLimits(const WriteLimits& given) {
  limits = given;
  calls = 0;
  cut = 0;
  failed = 0;
  armed = true;
}

ScopedWriteLimits::~ScopedWriteLimits() { armed = false; }

long ScopedWriteLimits::Cut() const { return cut.load(); }

}  // namespace kelmat_test
#endif
