#ifndef KelMatTraceTime_h
#define KelMatTraceTime_h

#include <ctime>

namespace KelMatTraceTime {

// Length of the time text "MM/DD/YY@HH:MM:SS".
constexpr int kTextLength = 17;
// Length of the milliseconds ".mmm" a header may add after the seconds.
constexpr int kMillisecondsLength = 4;

// Writes the text that strftime("%D@%T") gives for `local` into `out` (at
// least kTextLength bytes, not terminated) and returns its length. Formatted
// by hand, for two reasons: the Windows C runtime (msvcrt) knows neither %D
// nor %T, and digits from a table cost a fraction of strftime()'s parsing of
// its format and locale look-ups. time_format_test compares the two.
int Format(const std::tm& local, char* out);

// Reads the clock, converts to local time (reentrant) and formats it; returns
// the length, or 0 when the time cannot be converted. The clock is read and
// TZ looked up at every call; the conversion and its text are made once a
// second for the process, and a change of TZ is followed at the next call.
// With `milliseconds`, the seconds are those of a finer clock, followed by
// ".mmm" (at least kTextLength + kMillisecondsLength bytes); without, they
// are time()'s. In a process with threads a call takes no lock unless it
// has to convert (a new second, a new zone) or a control call is writing
// the environment.
int FormatNow(char* out, bool milliseconds = false);

// The value of TZ as getenv("TZ") gives it at this moment, or null; looked
// up in the environment at every call, never remembered.
const char* FindZone() noexcept;

// EnvironmentWrite
//
// Held around the library's own writes of the environment (the control
// calls), by a thread that holds the trace lock. Headers of a process with
// threads look TZ up without the lock, each marking its thread in a slot
// while it reads; this waits until no other thread is reading, and sends the
// headers that start meanwhile to the locked path until it ends, so that no
// header reads an environment array that setenv() is moving or freeing.
// Nests. Does nothing on Windows, where headers look TZ up under the lock.
class EnvironmentWrite {
 public:
  EnvironmentWrite() noexcept;
  ~EnvironmentWrite();
  EnvironmentWrite(const EnvironmentWrite&) = delete;
  EnvironmentWrite& operator=(const EnvironmentWrite&) = delete;

 private:
  bool counted;  // among the writers that headers see
};

// For a signal handler: whether the interrupted code of this thread is
// reading TZ without the lock. An asynchronous signal waits for the end of
// that reading as for a section's (KelMatTraceLock::DeferSignal()): a
// handler run inside it that traces would wait for the lock of another
// thread's control call, which waits for the reading. Async-signal-safe.
bool ThisThreadReadsTheZone() noexcept;

// Async-signal-safe: reads the clock and formats it in the zone offset that
// the last FormatNow() met (UTC before the first). No lock, no allocation, no
// zone database: a zone change since that call is not seen.
int FormatNowInLastZone(char* out);

}  // namespace KelMatTraceTime

#endif
