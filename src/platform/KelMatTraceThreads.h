#ifndef KelMatTraceThreads_h
#define KelMatTraceThreads_h

// KelMatTraceThreads
//
// Whether the process has ever had a second thread: a trace stream collects
// its open line, and writes it whole when it ends, only in a process that has.
//
// - glibc keeps the answer itself (__libc_single_threaded): it is cleared by
//   the thread that starts the second one, before that thread exists.
// - On Windows the library counts the threads of the process when the DLL
//   loads, and each thread that starts afterwards tells the DLL so as it
//   begins to run (DLL_THREAD_ATTACH), before its own code does.
// - Elsewhere the process counts as one with threads from the start.
//
// Once a second thread is known of, the answer stays: a process whose other
// threads have ended since is still taken for one with threads.
#if !defined(_WIN32) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#include <sys/single_threaded.h>
#define KELMAT_THREADS_FROM_GLIBC 1
#elif defined(_WIN32)
#include <atomic>
#define KELMAT_THREADS_FROM_DLL 1
#endif

#if defined(_WIN32)
#include "platform/KelMatTraceWindows.h"
#else
#include <unistd.h>
#endif

namespace KelMatTraceThreads {

// The calling thread's number as the system gives it: the kernel's thread id
// (gettid(), what ps -L and /proc/<pid>/task show) on Linux, the thread id on
// Windows. What a header's "thread" field shows, and a crash report's
// "thread N". Async-signal-safe.
inline unsigned long Number() noexcept {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<unsigned long>(gettid());
#endif
}

#if defined(KELMAT_THREADS_FROM_DLL)
// Set by the DLL's entry point only: true once the threads counted at load
// were this one alone, false for good at the first thread started after.
extern std::atomic<bool> singleThreaded;
#endif

// True while the process is not known to have had a second thread. Cheap
// enough for every character a stream writes: one load.
inline bool IsSingleThreaded() noexcept {
#if defined(KELMAT_THREADS_FROM_GLIBC)
  return __libc_single_threaded != 0;
#elif defined(KELMAT_THREADS_FROM_DLL)
  return singleThreaded.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// True while no other thread can run at all, so that leaving out a lock is
// safe: only where a new thread is known of before it exists. glibc clears
// its flag in the thread that starts the second one, and only this thread can
// start one. Windows tells the DLL of a new thread in that thread, once it
// runs: its creator may have gone on writing meanwhile, sure that it was
// alone. There the lock is always taken.
inline bool NoOtherThreadCanRun() noexcept {
#if defined(KELMAT_THREADS_FROM_GLIBC)
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

}  // namespace KelMatTraceThreads

#endif
