#include "platform/KelMatTraceLock.h"

#include <atomic>
#include <cstring>

#include "platform/KelMatTraceWindows.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#endif

namespace KelMatTraceLock {

namespace Internal {
std::atomic<std::uint64_t> deferred{0};
}

namespace {

using Internal::deferred;

// The holder's id, 0 when free. Only the holder stores its own id here, and
// only it reads `depth` and `cancelState`.
std::atomic<std::uintptr_t> holder{0};
int depth = 0;                         // guards of the holder, the outermost included
[[maybe_unused]] int cancelState = 0;  // the holder's cancellation state before it locked
bool cancelDisabled = false;           // ... and whether the outermost guard changed it

// Threads asleep, or about to sleep, waiting for the lock; and the word they
// sleep on, which every release that finds a sleeper changes.
std::atomic<std::uint32_t> sleepers{0};
std::atomic<std::uint32_t> wakeups{0};

// Set while a handler waits for the lock. Threads that are writing lines
// take the lock again at once, over and over; new holders wait while this
// is set, so the handler is next once the current section is over.
std::atomic<bool> handlerWaiting{false};

// What DeferSignal() keeps for the end of the section, by signal number.
#if !defined(_WIN32)
constexpr int kSignals = 64;
siginfo_t deferredInfo[kSignals + 1];
bool deferredHasInfo[kSignals + 1];
#endif

void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void StepAside() noexcept {
#if defined(_WIN32)
  SwitchToThread();
#else
  // Not a cancellation point, unlike a sleep.
  sched_yield();
#endif
}

bool TryTake(std::uintptr_t self) noexcept {
  std::uintptr_t expected = 0;
  return holder.compare_exchange_strong(expected, self, std::memory_order_seq_cst,
                                        std::memory_order_relaxed);
}

// Sleeps while `wakeups` still holds `seen`, until `deadlineNs` (negative:
// no deadline). May return early for any reason.
void Sleep(std::uint32_t seen, long long deadlineNs) noexcept {
#if defined(__linux__)
  timespec wait{};
  timespec* timeout = nullptr;
  if (deadlineNs >= 0) {
    long long left = deadlineNs - Now();
    if (left <= 0) return;
    wait.tv_sec = static_cast<time_t>(left / 1000000000);
    wait.tv_nsec = static_cast<long>(left % 1000000000);
    timeout = &wait;
  }
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wakeups), FUTEX_WAIT_PRIVATE, seen,
          timeout, nullptr, 0);
#else
  (void)seen;
  (void)deadlineNs;
  // Without a futex the sleeper looks again every millisecond.
#if defined(_WIN32)
  ::Sleep(1);
#else
  const timespec millisecond{0, 1000000};
  nanosleep(&millisecond, nullptr);
#endif
#endif
}

void WakeOne() noexcept {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wakeups), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
#endif
}

// Takes the lock for `self`, waiting until `deadlineNs` (negative: for as
// long as it takes). A sleeper announces itself before it looks at the word a
// last time, and a holder looks for sleepers after it has given the word
// back: one of the two always sees the other.
bool Take(std::uintptr_t self, long long deadlineNs) noexcept {
  for (int spin = 0; spin < 200; ++spin) {
    if (holder.load(std::memory_order_relaxed) == 0 && TryTake(self)) return true;
    CpuRelax();
  }
  for (;;) {
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = wakeups.load(std::memory_order_seq_cst);
    if (TryTake(self)) {
      sleepers.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    if (deadlineNs >= 0 && Now() >= deadlineNs) {
      sleepers.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    Sleep(seen, deadlineNs);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (TryTake(self)) return true;
  }
}

void Give() noexcept {
  holder.store(0, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) != 0) {
    wakeups.fetch_add(1, std::memory_order_seq_cst);
    WakeOne();
  }
}

void DisableCancel() noexcept {
#if !defined(_WIN32)
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
#endif
  cancelDisabled = true;
}

#if !defined(_WIN32)
// fork() copies the lock as it is. Taken around the fork, it is never copied
// while another thread, which will not exist in the child, holds it. The
// forking thread keeps its id in the child (pthread_self() is the same), so
// a fork from inside a section leaves the child inside it too.
bool heldForFork = false;
void BeforeFork() {
  const std::uintptr_t self = Self();
  if (holder.load(std::memory_order_relaxed) == self) return;
  Take(self, -1);
  depth = 1;
  heldForFork = true;
}
void AfterForkInParent() {
  if (!heldForFork) return;
  heldForFork = false;
  depth = 0;
  Give();
}
void AfterForkInChild() {
  sleepers.store(0, std::memory_order_relaxed);
  handlerWaiting.store(false, std::memory_order_relaxed);
  if (!heldForFork) return;
  heldForFork = false;
  depth = 0;
  holder.store(0, std::memory_order_relaxed);
}
const int forkHandlers = pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
#endif

}  // namespace

std::uintptr_t Self() noexcept {
#if defined(_WIN32)
  return static_cast<std::uintptr_t>(GetCurrentThreadId());
#else
  // Reads the thread pointer: no call into the kernel, safe in a handler.
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(pthread_self()));
#endif
}

long long Now() noexcept {
#if defined(_WIN32)
  return static_cast<long long>(GetTickCount64()) * 1000000;
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
#endif
}

Taken Acquire() noexcept {
  const std::uintptr_t self = Self();
  if (holder.load(std::memory_order_relaxed) == self) {
    ++depth;
    return Taken::Nested;
  }
  if (KelMatTraceThreads::NoOtherThreadCanRun()) {
    // Nobody to contend with: the word only tells this thread's handlers.
    holder.store(self, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    depth = 1;
    return Taken::Locked;
  }
  while (handlerWaiting.load(std::memory_order_relaxed)) StepAside();
  Take(self, -1);
  depth = 1;
  DisableCancel();
  return Taken::Locked;
}

void Release(Taken taken) noexcept {
  if (taken == Taken::Nothing) return;
  if (--depth != 0) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const bool restore = cancelDisabled;
  if (restore) {
    // Read before the lock goes: the next holder stores its own.
    const int restored = cancelState;
    cancelDisabled = false;
    Give();
#if !defined(_WIN32)
    int ignored = 0;
    pthread_setcancelstate(restored, &ignored);
#else
    (void)restored;
#endif
  } else {
    Give();
  }
  LeftSection();
}

bool HeldByThisThread() noexcept { return holder.load(std::memory_order_relaxed) == Self(); }

Taken AcquireFromHandler(long long deadlineNs) noexcept {
  handlerWaiting.store(true, std::memory_order_relaxed);
  const bool taken = Take(Self(), deadlineNs);
  handlerWaiting.store(false, std::memory_order_relaxed);
  if (!taken) return Taken::Nothing;
  depth = 1;
  cancelDisabled = false;
  return Taken::Locked;
}

Unlocked::Unlocked() noexcept : heldDepth(0), heldCancelState(0), heldCancelDisabled(false) {
  if (!HeldByThisThread()) return;
  // The thread stays uncancellable while it waits: it is inside a section.
  heldDepth = depth;
  heldCancelState = cancelState;
  heldCancelDisabled = cancelDisabled;
  depth = 0;
  cancelDisabled = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Give();
  LeftSection();
}

Unlocked::~Unlocked() {
  if (heldDepth == 0) return;
  const std::uintptr_t self = Self();
  if (KelMatTraceThreads::NoOtherThreadCanRun()) {
    holder.store(self, std::memory_order_relaxed);
  } else {
    while (handlerWaiting.load(std::memory_order_relaxed)) StepAside();
    Take(self, -1);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  depth = heldDepth;
  cancelState = heldCancelState;
  cancelDisabled = heldCancelDisabled;
}

void DeferSignal(int number, const void* info) noexcept {
#if !defined(_WIN32)
  if (number <= 0 || number > kSignals) return;
  deferredHasInfo[number] = info != nullptr;
  if (info != nullptr) std::memcpy(&deferredInfo[number], info, sizeof(siginfo_t));
  deferred.fetch_or(std::uint64_t{1} << (number - 1), std::memory_order_relaxed);
#else
  (void)number;
  (void)info;
#endif
}

void RedeliverDeferred() noexcept {
#if !defined(_WIN32)
  const std::uint64_t numbers = deferred.exchange(0, std::memory_order_relaxed);
  for (int number = 1; number <= kSignals; ++number) {
    if ((numbers & (std::uint64_t{1} << (number - 1))) == 0) continue;
#if defined(__linux__)
    if (deferredHasInfo[number] &&
        syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), number,
                &deferredInfo[number]) == 0) {
      continue;
    }
#endif
    raise(number);
  }
#endif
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
