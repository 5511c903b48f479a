#ifndef KelMatTraceTime_h
#define KelMatTraceTime_h

#include <ctime>

namespace KelMatTraceTime {

// Length of the time text "MM/DD/YY@HH:MM:SS".
constexpr int kTextLength = 17;

// Writes the text that strftime("%D@%T") gives for `local` into `out` (at
// least kTextLength bytes, not terminated) and returns its length. Formatted
// by hand: some C runtimes return an empty text for %D and %T.
int Format(const std::tm& local, char* out);

// Reads the clock, converts to local time (reentrant) and formats it; returns
// the length, or 0 when the time cannot be converted.
int FormatNow(char* out);

// Async-signal-safe: reads the clock and formats it in the zone offset that
// the last FormatNow() met (UTC before the first). No lock, no allocation, no
// zone database: a zone change since that call is not seen.
int FormatNowInLastZone(char* out);

}  // namespace KelMatTraceTime

#endif
