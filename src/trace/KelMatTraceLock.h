#ifndef KelMatTraceLock_h
#define KelMatTraceLock_h

// KelMatTraceLock
//
// The one lock behind everything the library writes: every trace stream holds
// it while it hands text (and the header that starts a line) to its target,
// and a control call holds it while it rewrites the environment and switches
// the output. One insertion therefore reaches a shared target in one piece,
// and a trace that writes during a switch writes into the old output or the
// new one, never into a half-made one.
//
// A thread may take it again while it holds it (a target whose own buffer
// traces, a header that writes to a trace): only the outermost guard locks.
// A process that has never started a second thread takes no lock at all.
namespace KelMatTraceLock {

// What Acquire() did, for Release() to undo.
enum class Taken { Nothing, Nested, Locked };

// Takes the lock unless this thread holds it already, or no other thread can
// exist.
Taken Acquire() noexcept;
void Release(Taken taken) noexcept;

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

}  // namespace KelMatTraceLock

#endif
