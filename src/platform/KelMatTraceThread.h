#ifndef KelMatTraceThread_h
#define KelMatTraceThread_h

// The calling thread's number as the system gives it: the kernel's thread id
// (gettid(), what ps -L and /proc/<pid>/task show) on Linux, the thread id on
// Windows. The number a header's "thread" field shows, and the one a crash
// report's "thread N" gives.
#if defined(_WIN32)
#include "platform/KelMatTraceWindows.h"
#else
#include <unistd.h>
#endif

namespace KelMatTraceThread {

inline unsigned long Number() noexcept {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<unsigned long>(gettid());
#endif
}

}  // namespace KelMatTraceThread

#endif
