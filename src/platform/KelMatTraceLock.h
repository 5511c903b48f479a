#ifndef KelMatTraceLock_h
#define KelMatTraceLock_h

#include <atomic>
#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

// KelMatTraceLock
//
// The one lock behind everything the library hands to an output: a line
// going into the trace file's buffer or to a stream of the application's, the
// buffer going to the file, a control call switching the output.
//
// Its word names its holder. A thread takes it by one compare-and-swap of
// the word from 0 to its own id and gives it back by storing 0, so at every
// instruction the word says exactly whether this thread holds it: a signal
// handler never has to guess, whatever the scheduler did. A waiter spins
// briefly, then sleeps in the kernel (a futex on Linux) until the holder
// gives the lock back.
//
// While no other thread can run (KelMatTraceThreads) nobody can contend: a
// section then only counts itself, inline, and the handler reads the count.
//
// Sections are short and never wait: code that must wait for an output (a
// full pipe) gives the lock back while it waits. A handler that finds its own
// thread inside a section therefore knows the section ends in a moment, and
// an asynchronous signal found there is delivered again when it ends
// (DeferSignal()).
//
// A thread may take it again while it holds it: only the outermost guard
// locks. While a thread holds it, that thread cannot be cancelled: every
// cancellation point a section reaches is announced first
// (BeforeCancellationPoint()), and the thread stays uncancellable from there
// to the section's end; a section that reaches none, the usual one, leaves
// the cancellation state alone. The lock
// keeps no thread-local state (the library loads with dlopen() into
// processes whose static thread-local block is used up). A fork() waits
// until no other thread holds it, and the child starts with it free.
#include "foundations/KelMatTraceInline.h"
#include "platform/KelMatTraceThreads.h"

namespace KelMatTraceLock {

// The id a thread's lock word holds: pthread_self(), or on Windows the
// thread's id. Never 0. Async-signal-safe.
#if defined(_WIN32)
std::uintptr_t Self() noexcept;
#else
// Reads the thread pointer: no call into the kernel, safe in a handler.
inline std::uintptr_t Self() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }
#endif

// What Acquire() did, for Release() to undo.
enum class Taken { Nothing, Nested, Locked, Alone };

// The work of Acquire() and Release() where another thread may run.
Taken AcquireShared() noexcept;
void ReleaseShared() noexcept;

namespace Internal {
// Sections entered while no other thread can run: nobody to exclude, so the
// lock word is left alone and only this count tells this thread's handlers.
extern int aloneDepth;
}  // namespace Internal

KELMAT_ALWAYS_INLINE Taken Acquire() noexcept {
  if (Internal::aloneDepth > 0 || KelMatTraceThreads::NoOtherThreadCanRun()) {
    ++Internal::aloneDepth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return Taken::Alone;
  }
  return AcquireShared();
}

KELMAT_ALWAYS_INLINE void LeftSection() noexcept;

KELMAT_ALWAYS_INLINE void Release(Taken taken) noexcept {
  if (taken == Taken::Alone) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (--Internal::aloneDepth == 0) LeftSection();
    return;
  }
  if (taken != Taken::Nothing) ReleaseShared();
}

// For a signal or exception handler: whether the interrupted code of this
// thread holds the lock. Async-signal-safe and exact.
bool HeldByThisThread() noexcept;

// For a handler on a thread that does not hold the lock: waits for it until
// `deadlineNs` on the monotonic clock (see Now()). Locked, or Nothing when
// the deadline passed first.
Taken AcquireFromHandler(long long deadlineNs) noexcept;

// The monotonic clock in nanoseconds. Async-signal-safe.
long long Now() noexcept;

// For a handler that found its own thread inside a section, or inside a
// line's change (KelMatTraceLine): the signal is delivered again, with its
// information, the moment the section ends. `info` is the handler's
// siginfo_t, or null.
void DeferSignal(int number, const void* info) noexcept;
// Where a section ends: delivers a deferred signal.
void RedeliverDeferred() noexcept;

class Guard {
 public:
  KELMAT_ALWAYS_INLINE Guard() noexcept : taken(Acquire()) {}
  KELMAT_ALWAYS_INLINE ~Guard() { Release(taken); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  const Taken taken;
};

// Gives the lock back for as long as it lives, if this thread holds it (as
// the outermost guard), and takes it again when it ends: for a section that
// has to wait for an output.
class Unlocked {
 public:
  Unlocked() noexcept;
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  int heldDepth;  // the holder's guards, 0 when it did not hold the lock
  int heldAlone;  // the sections entered alone, 0 when none
  int heldCancelState;
  bool heldCancelDisabled;
};

// For library code inside a section, right before a call that may be a
// cancellation point (a write, a wait, an open, a stream of the
// application's): the thread holding the lock cannot be cancelled from then
// until its section ends, so that it never leaves one half done. A section
// that reaches no such call leaves the cancellation state alone. Nothing to
// do in a section entered while no other thread can run.
void BeforeCancellationPointShared() noexcept;
KELMAT_ALWAYS_INLINE void BeforeCancellationPoint() noexcept {
  if (Internal::aloneDepth == 0) BeforeCancellationPointShared();
}

// NoCancel
//
// Keeps this thread from being cancelled while it lives, for library code
// that reaches a cancellation point (a write, a zone file being opened)
// without the lock. Nests. Does nothing on Windows.
class NoCancel {
 public:
  NoCancel() noexcept;
  ~NoCancel();
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int previous;
};

namespace Internal {
extern std::atomic<std::uint64_t> deferred;  // one bit a signal number
}

KELMAT_ALWAYS_INLINE void LeftSection() noexcept {
  if (Internal::deferred.load(std::memory_order_relaxed) != 0) RedeliverDeferred();
}

}  // namespace KelMatTraceLock

#endif
