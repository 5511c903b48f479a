#include "trace/KelMatTraceLock.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#include <sys/single_threaded.h>
#define KELMAT_HAVE_SINGLE_THREADED 1
#endif
#endif

namespace KelMatTraceLock {
namespace {

// How deep this thread is inside the lock. Trivially destructible, so it does
// not keep the library from being unloaded.
thread_local int depth = 0;

#if defined(_WIN32)
// A slim reader/writer lock needs no set-up and no clean-up: it is usable from
// the library's start-up to after its last destructor.
SRWLOCK lock = SRWLOCK_INIT;
void Lock() noexcept { AcquireSRWLockExclusive(&lock); }
void Unlock() noexcept { ReleaseSRWLockExclusive(&lock); }
#else
// Statically initialised for the same reason. Adaptive: the lock is held for
// the copy of one insertion, so a waiter spins briefly before it sleeps.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
#endif
void Lock() noexcept { pthread_mutex_lock(&lock); }
void Unlock() noexcept { pthread_mutex_unlock(&lock); }
#endif

}  // namespace

Taken Acquire() noexcept {
#if defined(KELMAT_HAVE_SINGLE_THREADED)
  // glibc clears this for good when the process starts its second thread, and
  // only this thread can start one: until then nothing can come between.
  if (__libc_single_threaded) return Taken::Nothing;
#endif
  if (depth++ != 0) return Taken::Nested;
  Lock();
  return Taken::Locked;
}

void Release(Taken taken) noexcept {
  switch (taken) {
    case Taken::Nothing:
      return;
    case Taken::Nested:
      --depth;
      return;
    case Taken::Locked:
      depth = 0;
      Unlock();
      return;
  }
}

}  // namespace KelMatTraceLock
