#include "platform/KelMatTraceLock.h"

#include <atomic>

#include "platform/KelMatTraceWindows.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <time.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#endif

namespace KelMatTraceLock {
namespace {

#if defined(_WIN32)
using ThreadId = DWORD;
ThreadId Self() noexcept { return GetCurrentThreadId(); }
#else
using ThreadId = pthread_t;
// pthread_self() reads the thread pointer: no call into the kernel, and safe
// in a signal handler.
ThreadId Self() noexcept { return pthread_self(); }
#endif

// The thread that holds the lock, or none. Only that thread stores its own
// id here and only it reads `depth` and `cancelState`, so another thread can
// never mistake itself for the holder.
std::atomic<ThreadId> owner{};
int depth = 0;                         // guards of the holder, the outermost included
[[maybe_unused]] int cancelState = 0;  // the holder's cancellation state before it locked

#if defined(_WIN32)
// A slim reader/writer lock needs no set-up and no clean-up: it is usable from
// the library's start-up to after its last destructor. The exception filter
// runs on a thread stopped by its own fault, never between the two steps of
// taking or giving back the lock.
SRWLOCK lock = SRWLOCK_INIT;
void Lock(ThreadId self) noexcept {
  AcquireSRWLockExclusive(&lock);
  owner.store(self, std::memory_order_relaxed);
}
bool TryLock(ThreadId self) noexcept {
  if (TryAcquireSRWLockExclusive(&lock) == 0) return false;
  owner.store(self, std::memory_order_relaxed);
  return true;
}
void Unlock() noexcept {
  owner.store(ThreadId{}, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&lock);
}
void Pause() noexcept { Sleep(1); }
void StepAside() noexcept { SwitchToThread(); }
#else
// The holder's id is the lock itself: one compare-and-swap takes it and says
// who took it. A signal sent to the process lands on a thread at any
// instruction; with a mutex and a separate record of its holder, one landing
// between the two would find the lock taken by nobody it knows, and its
// handler would wait for its own thread.
//
// Waiters spin briefly (a line is copied in a moment), then sleep on
// `wakeups`, which every release bumps while someone sleeps. Statically
// initialised, so usable from the library's start-up to after its last
// destructor.
std::atomic<int> sleepers{0};
std::atomic<int> wakeups{0};

bool TryLock(ThreadId self) noexcept {
  ThreadId none{};
  return owner.compare_exchange_strong(none, self);
}

void SleepUntilWoken(int seen) noexcept {
#if defined(__linux__)
  // Not a cancellation point, unlike the library's own waits: a raw call.
  syscall(SYS_futex, reinterpret_cast<int*>(&wakeups), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
          0);
#else
  (void)seen;
  sched_yield();
#endif
}

void WakeOne() noexcept {
  wakeups.fetch_add(1);
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<int*>(&wakeups), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
}

void Lock(ThreadId self) noexcept {
  for (int spin = 0; spin < 100; ++spin) {
    if (owner.load(std::memory_order_relaxed) == ThreadId{} && TryLock(self)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  for (;;) {
    // Counted as a sleeper before the last try: a release that comes after
    // it sees the count and bumps `wakeups`, so the sleep below returns.
    sleepers.fetch_add(1);
    const int seen = wakeups.load();
    const bool taken = TryLock(self);
    if (!taken) SleepUntilWoken(seen);
    sleepers.fetch_sub(1);
    if (taken) return;
  }
}

void Unlock() noexcept {
  owner.store(ThreadId{});
  if (sleepers.load() != 0) WakeOne();
}

void Pause() noexcept {
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
}
// Not a cancellation point, unlike a sleep: it is called before the lock
// keeps the thread from being cancelled, in functions that must not throw.
void StepAside() noexcept { sched_yield(); }
#endif

// Set while a handler waits for the lock. Threads that are writing lines
// take the lock again at once, over and over; a handler that only tried it
// now and then could find it held every time, and give up. New holders wait
// while this is set, so the handler is next once the current line is out.
std::atomic<bool> handlerWaiting{false};

void BecomeOwner() noexcept {
  depth = 1;
#if !defined(_WIN32)
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
#endif
}

#if !defined(_WIN32)
// fork() copies the lock as it is. Taken around the fork, it is never copied
// while another thread, which will not exist in the child, holds it; the
// child then starts with it free, no holder and no sleeper.
bool heldForFork = false;
void BeforeFork() {
  const ThreadId self = Self();
  if (owner.load(std::memory_order_relaxed) == self) return;  // forked from under the lock
  Lock(self);
  heldForFork = true;
}
void AfterForkInParent() {
  if (!heldForFork) return;
  heldForFork = false;
  Unlock();
}
void AfterForkInChild() {
  if (!heldForFork) return;
  heldForFork = false;
  depth = 0;
  sleepers.store(0);
  wakeups.store(0);
  owner.store(ThreadId{});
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
  Lock(self);
  BecomeOwner();
  return Taken::Locked;
}

void ReleaseShared(Taken taken) noexcept {
  if (--depth != 0) return;
  (void)taken;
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

Taken AcquireFromHandler(int milliseconds) noexcept {
  handlerWaiting.store(true, std::memory_order_relaxed);
  Taken taken = Taken::Nothing;
  for (int waited = 0;; ++waited) {
    if (TryLock(Self())) {
      BecomeOwner();
      taken = Taken::Locked;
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
