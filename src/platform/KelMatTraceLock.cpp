#include "platform/KelMatTraceLock.h"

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
#endif

namespace KelMatTraceLock {
namespace {

// How deep this thread is inside the lock. Trivially destructible, so it does
// not keep the library from being unloaded. Four bytes of the static
// thread-local block, which the C library keeps spare for libraries loaded
// later: reached without a call, at every write of a process with threads.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((tls_model("initial-exec")))
#endif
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

Taken AcquireShared() noexcept {
  if (depth++ != 0) return Taken::Nested;
  Lock();
  return Taken::Locked;
}

void ReleaseShared(Taken taken) noexcept {
  if (taken == Taken::Nested) {
    --depth;
    return;
  }
  depth = 0;
  Unlock();
}

}  // namespace KelMatTraceLock
