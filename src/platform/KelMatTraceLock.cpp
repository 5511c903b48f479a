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
int aloneDepth = 0;
}  // namespace Internal

namespace {

using Internal::deferred;

// The holder's id, 0 when free, with kContended set once a thread sleeps
// waiting for it. Only the holder stores its own id here, and only it reads
// `depth` and `cancelState`.
constexpr std::uintptr_t kContended = 1;  // ids are even: pthread_self(), thread ids
// The holder's own state shares the word's cache line: an acquisition moves
// one line between processors, not two.
alignas(64) std::atomic<std::uintptr_t> holder{0};
int depth = 0;                         // guards of the holder, the outermost included
[[maybe_unused]] int cancelState = 0;  // the holder's cancellation state before it locked
bool cancelDisabled = false;           // ... and whether the outermost guard changed it

// Set while a handler waits for the lock. Threads that are writing lines
// take the lock again at once, over and over; new holders wait while this
// is set, so the handler is next once the current section is over.
alignas(64) std::atomic<bool> handlerWaiting{false};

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

bool TryTake(std::uintptr_t from, std::uintptr_t to) noexcept {
  return holder.compare_exchange_strong(from, to, std::memory_order_seq_cst,
                                        std::memory_order_relaxed);
}

#if defined(__linux__)
// The futex is the word's low half, where the contended mark lives: a sleeper
// that compares it with what it saw misses no change that matters (a new
// holder's id is even, the mark odd).
std::uint32_t* FutexWord() noexcept {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || sizeof(std::uintptr_t) == 4,
                "the low half of the word must come first");
  return reinterpret_cast<std::uint32_t*>(&holder);
}
#endif

// Sleeps while the word still holds `seen`, until `deadlineNs` (negative: no
// deadline). May return early for any reason.
void Sleep(std::uintptr_t seen, long long deadlineNs) noexcept {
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
  syscall(SYS_futex, FutexWord(), FUTEX_WAIT_PRIVATE, static_cast<std::uint32_t>(seen), timeout,
          nullptr, 0);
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
  syscall(SYS_futex, FutexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
}

// Takes the lock for `self`, waiting until `deadlineNs` (negative: for as
// long as it takes). A thread about to sleep marks the word contended first,
// and a thread woken takes the lock marked, so that every release after a
// sleep wakes the next sleeper, as in a futex mutex.
bool Take(std::uintptr_t self, long long deadlineNs) noexcept {
  for (int spin = 0; spin < 50; ++spin) {
    if (holder.load(std::memory_order_relaxed) == 0 && TryTake(0, self)) return true;
    CpuRelax();
  }
  for (;;) {
    std::uintptr_t seen = holder.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (TryTake(0, self | kContended)) return true;
      continue;
    }
    if ((seen & kContended) == 0) {
      if (!TryTake(seen, seen | kContended)) continue;
      seen |= kContended;
    }
    if (deadlineNs >= 0 && Now() >= deadlineNs) return false;
    Sleep(seen, deadlineNs);
  }
}

void Give() noexcept {
  if ((holder.exchange(0, std::memory_order_seq_cst) & kContended) != 0) WakeOne();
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
  if ((holder.load(std::memory_order_relaxed) & ~kContended) == self) return;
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
  handlerWaiting.store(false, std::memory_order_relaxed);
  if (!heldForFork) return;
  heldForFork = false;
  depth = 0;
  holder.store(0, std::memory_order_relaxed);
}
const int forkHandlers = pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
#endif

}  // namespace

#if defined(_WIN32)
std::uintptr_t Self() noexcept { return static_cast<std::uintptr_t>(GetCurrentThreadId()); }
#endif

long long Now() noexcept {
#if defined(_WIN32)
  return static_cast<long long>(GetTickCount64()) * 1000000;
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
#endif
}

Taken AcquireShared() noexcept {
  const std::uintptr_t self = Self();
  if ((holder.load(std::memory_order_relaxed) & ~kContended) == self) {
    ++depth;
    return Taken::Nested;
  }
  while (handlerWaiting.load(std::memory_order_relaxed)) StepAside();
  Take(self, -1);
  depth = 1;
  return Taken::Locked;
}

void BeforeCancellationPointShared() noexcept {
  // The holder's own state, read by the holder only.
  if ((holder.load(std::memory_order_relaxed) & ~kContended) != Self()) return;
  if (!cancelDisabled) DisableCancel();
}

void ReleaseShared() noexcept {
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

bool HeldByThisThread() noexcept {
  return Internal::aloneDepth > 0 ||
         (holder.load(std::memory_order_relaxed) & ~kContended) == Self();
}

Taken AcquireFromHandler(long long deadlineNs) noexcept {
  handlerWaiting.store(true, std::memory_order_relaxed);
  const bool taken = Take(Self(), deadlineNs);
  handlerWaiting.store(false, std::memory_order_relaxed);
  if (!taken) return Taken::Nothing;
  depth = 1;
  cancelDisabled = false;
  return Taken::Locked;
}

Unlocked::Unlocked() noexcept
    : heldDepth(0), heldAlone(0), heldCancelState(0), heldCancelDisabled(false) {
  if (Internal::aloneDepth > 0) {
    heldAlone = Internal::aloneDepth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Internal::aloneDepth = 0;
    LeftSection();
    return;
  }
  if ((holder.load(std::memory_order_relaxed) & ~kContended) != Self()) return;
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
  if (heldAlone != 0) {
    Internal::aloneDepth = heldAlone;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return;
  }
  if (heldDepth == 0) return;
  while (handlerWaiting.load(std::memory_order_relaxed)) StepAside();
  Take(Self(), -1);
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
    if (deferredHasInfo[number] && syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid),
                                           number, &deferredInfo[number]) == 0) {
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
