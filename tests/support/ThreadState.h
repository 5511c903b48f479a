#ifndef KelMatTestThreadState_h
#define KelMatTestThreadState_h

// What a thread of this process is doing, as the kernel shows it: for
// drivers that must know that a thread has gone to sleep waiting for the
// library's lock, without a timeout. Linux only: /proc/self/task/<id>/syscall
// names the system call a blocked thread is in ("running" otherwise).
//
// Async-signal-safe and free of locks and allocation, so that a thread that
// watches another never makes it wait for a lock of the C library.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kelmat_test {

// The kernel's id of the calling thread.
inline pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True when thread `id` of this process sleeps in a futex wait. The library's
// lock sleeps there; a lock of the C library only when it is contended,
// which a driver's scenario rules out.
inline bool SleepsInFutex(pid_t id) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int count = 0;
  for (unsigned value = static_cast<unsigned>(id); count == 0 || value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  char* p = path + sizeof "/proc/self/task/" - 1;
  while (count > 0) *p++ = digits[--count];
  for (const char* tail = "/syscall"; *tail != '\0';) *p++ = *tail++;
  *p = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0 || text[0] < '0' || text[0] > '9') return false;
  long number = 0;
  for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
  }
  return number == SYS_futex;
}

}  // namespace kelmat_test

#endif
