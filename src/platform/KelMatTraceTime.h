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
// the length, or 0 when the time cannot be converted. The clock is read at
// every call; its conversion and text are made once a second per thread, and
// a change of TZ is followed at the next call. With `milliseconds`, the
// seconds are those of a finer clock, followed by ".mmm" (at least
// kTextLength + kMillisecondsLength bytes); without, they are time()'s.
int FormatNow(char* out, bool milliseconds = false);

// The value of TZ as getenv("TZ") gives it at this moment, or null; looked
// up in the environment at every call, never remembered.
const char* FindZone() noexcept;

// Async-signal-safe: reads the clock and formats it in the zone offset that
// the last FormatNow() met (UTC before the first). No lock, no allocation, no
// zone database: a zone change since that call is not seen.
int FormatNowInLastZone(char* out);

}  // namespace KelMatTraceTime

#endif
