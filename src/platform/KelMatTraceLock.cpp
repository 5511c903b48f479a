#include "platform/KelMatTraceLock.h"

#include <atomic>

#include "platform/KelMatTraceWindows.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

namespace KelMatTraceLock {
namespace {

#if defined(_WIN32)
using ThreadId = DWORD;
ThreadId Self() noexcept { return GetCurrentThreadId(); }

// A slim reader/writer lock needs no set-up and no clean-up: it is usable from
// the library's start-up to after its last destructor.
SRWLOCK lock = SRWLOCK_INIT;
void Lock() noexcept { AcquireSRWLockExclusive(&lock); }
bool TryLock() noexcept { return TryAcquireSRWLockExclusive(&lock) != 0; }
void Unlock() noexcept { ReleaseSRWLockExclusive(&lock); }
void Pause() noexcept { Sleep(1); }
void StepAside() noexcept { SwitchToThread(); }
#else
using ThreadId = pthread_t;
// pthread_self() reads the thread pointer: no call into the kernel, and safe
// in a signal handler.
ThreadId Self() noexcept { return pthread_self(); }

// Statically initialised, so usable from the library's start-up to after its
// last destructor. Adaptive: the lock is held for the copy of one line, so a
// waiter spins briefly before it sleeps.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
#define KELMAT_MUTEX_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#else
#define KELMAT_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif
pthread_mutex_t lock = KELMAT_MUTEX_INITIALIZER;
void Lock() noexcept { pthread_mutex_lock(&lock); }
bool TryLock() noexcept { return pthread_mutex_trylock(&lock) == 0; }
void Unlock() noexcept { pthread_mutex_unlock(&lock); }
void Pause() noexcept {
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
}
// Not a cancellation point, unlike a sleep: it is called before the lock
// keeps the thread from being cancelled, in functions that must not throw.
void StepAside() noexcept { sched_yield(); }
#endif

// The thread that holds the lock, or none. Only that thread stores its own
// id here and only it reads `depth` and `cancelState`, so another thread can
// never mistake itself for the holder.
std::atomic<ThreadId> owner{};
int depth = 0;                         // guards of the holder, the outermost included
[[maybe_unused]] int cancelState = 0;  // the holder's cancellation state before it locked

// Set while a handler waits for the lock. Threads that are writing lines
// take the lock again at once, over and over; a handler that only tried it
// now and then could find it held every time, and give up. New holders wait
// while this is set, so the handler is next once the current line is out.
std::atomic<bool> handlerWaiting{false};

void BecomeOwner(ThreadId self) noexcept {
  owner.store(self, std::memory_order_relaxed);
  depth = 1;
#if !defined(_WIN32)
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
#endif
}

#if !defined(_WIN32)
// fork() copies the lock as it is. Taken around the fork, it is never copied
// while another thread, which will not exist in the child, holds it; the
// child then starts with it free and no holder.
bool heldForFork = false;
void BeforeFork() {
  const ThreadId self = Self();
  if (owner.load(std::memory_order_relaxed) == self) return;  // forked from under the lock
  Lock();
  // Recorded as any holder is, so that a handler elsewhere waits for it.
  owner.store(self, std::memory_order_relaxed);
  depth = 1;
  heldForFork = true;
}
void AfterForkInParent() {
  if (!heldForFork) return;
  heldForFork = false;
  depth = 0;
  owner.store(ThreadId{}, std::memory_order_relaxed);
  Unlock();
}
void AfterForkInChild() {
  if (!heldForFork) return;
  heldForFork = false;
  owner.store(ThreadId{}, std::memory_order_relaxed);
  depth = 0;
  pthread_mutex_t fresh = KELMAT_MUTEX_INITIALIZER;
  lock = fresh;
}
const int forkHandlers = pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
#endif

}  // namespace

Taken AcquireShared() noexcept {
  const ThreadId self = Self();
  if (owner.load(std::memory_order_relaxed) == self) {
    ++depth;
    return Taken::Nested;
  }
  while (handlerWaiting.load(std::memory_order_relaxed)) StepAside();
  Lock();
  BecomeOwner(self);
  return Taken::Locked;
}

void ReleaseShared(Taken taken) noexcept {
  if (--depth != 0) return;
  (void)taken;
  owner.store(ThreadId{}, std::memory_order_relaxed);
#if !defined(_WIN32)
  const int restored = cancelState;
#endif
  Unlock();
#if !defined(_WIN32)
  int ignored = 0;
  pthread_setcancelstate(restored, &ignored);
#endif
}

bool HeldByThisThread() noexcept { return owner.load(std::memory_order_relaxed) == Self(); }

Taken AcquireFromHandler(int milliseconds, bool& heldHere) noexcept {
  handlerWaiting.store(true, std::memory_order_relaxed);
  Taken taken = Taken::Nothing;
  heldHere = false;
  // A holder is recorded from the moment it has the lock to the moment it
  // gives it back, but for the few instructions between those moments and
  // the lock's own. A signal may land on a thread there, and its handler
  // would wait for its own thread. A lock that stays taken with no holder
  // recorded at each of these looks is taken by that thread: any other would
  // have left those instructions long before. In them the holder has not
  // touched, or is done with, what the lock guards.
  constexpr int kUnrecordedLooks = 20;
  int unrecorded = 0;
  for (int waited = 0;; ++waited) {
    if (TryLock()) {
      BecomeOwner(Self());
      taken = Taken::Locked;
      break;
    }
    if (owner.load(std::memory_order_relaxed) != ThreadId{}) {
      unrecorded = 0;
    } else if (++unrecorded == kUnrecordedLooks) {
      heldHere = true;
      break;
    }
    if (waited >= milliseconds) break;
    Pause();
  }
  // Holding the lock now, or given up on a holder that never lets go: either
  // way the others may contend again.
  handlerWaiting.store(false, std::memory_order_relaxed);
  return taken;
}

#if defined(_WIN32)
NoCancel::NoCancel() noexcept : previous(0) {}
NoCancel::~NoCancel() = default;
#else
NoCancel::NoCancel() noexcept : previous(0) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
}
NoCancel::~NoCancel() {
  int ignored = 0;
  pthread_setcancelstate(previous, &ignored);
}
#endif

}  // namespace KelMatTraceLock
