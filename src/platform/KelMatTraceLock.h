#ifndef KelMatTraceLock_h
#define KelMatTraceLock_h

// KelMatTraceLock
//
// The one lock behind everything the library writes: every trace stream holds
// it while it hands a line (or a statement) to its target, and a control call
// holds it while it rewrites the environment and switches the output. A line
// therefore reaches a shared target in one piece, and a trace that writes
// during a switch writes into the old output or the new one, never into a
// half-made one.
//
// A thread may take it again while it holds it (a target whose own buffer
// traces, a header that writes to a trace): only the outermost guard locks.
// While a thread holds it, that thread cannot be cancelled: the targets'
// writes are cancellation points, and an unwinding that left the lock held, or
// met a function that must not throw, would end the process. A process that
// has never started a second thread takes no lock at all.
//
// The lock keeps no thread-local state: the library loads with dlopen() into
// a process whose static thread-local block is used up. A fork() waits until
// no other thread holds it, and the child starts with it free.
#include "platform/KelMatTraceThreads.h"

namespace KelMatTraceLock {

// What Acquire() did, for Release() to undo.
enum class Taken { Nothing, Nested, Locked };

// The work of Acquire() and Release() once a second thread may exist.
Taken AcquireShared() noexcept;
void ReleaseShared(Taken taken) noexcept;

// Takes the lock unless this thread holds it already, or no other thread can
// exist.
inline Taken Acquire() noexcept {
  return KelMatTraceThreads::NoOtherThreadCanRun() ? Taken::Nothing : AcquireShared();
}

inline void Release(Taken taken) noexcept {
  if (taken != Taken::Nothing) ReleaseShared(taken);
}

// For a signal or exception handler: whether the interrupted code of this
// thread holds the lock. Async-signal-safe.
bool HeldByThisThread() noexcept;

// For a signal or exception handler on a thread that does not hold the lock:
// tries to take it for up to `milliseconds`, so that a thread that holds it
// forever (stopped, or blocked on a full pipe) cannot hold the handler too.
// Locked when it was taken, Nothing when not; then `heldHere` tells that the
// interrupted code of this very thread was found taking or giving back the
// lock, outside what it guards: the handler may go on as its holder.
Taken AcquireFromHandler(int milliseconds, bool& heldHere) noexcept;

class Guard {
 public:
  Guard() noexcept : taken(Acquire()) {}
  // Locks only when `wanted`.
  explicit Guard(bool wanted) noexcept : taken(wanted ? Acquire() : Taken::Nothing) {}
  ~Guard() { Release(taken); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  const Taken taken;
};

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

}  // namespace KelMatTraceLock

#endif
