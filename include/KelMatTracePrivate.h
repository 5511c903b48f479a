#ifndef KelMatTracePrivate_h
#define KelMatTracePrivate_h

#include <list>

#include "KelMatLoggerExport.h"
#include "KelMatTraceConst.h"
#include "KelUnicodeString.h"

// Run-time control of tracing. Each function writes one environment variable
// of the process (so child processes started afterwards inherit the change)
// and reloads the whole configuration from the environment. Existing traces
// pick the change up at their next Log() call.
//
// Any thread may call them while other threads trace: the environment and the
// output switch under the library's lock, and a line being written goes wholly
// to the old output or the new one. (The application's own setenv() beside
// tracing is its own business, as POSIX says.)
//
// Every function returns -1 when, after the reload, tracing is on, a trace
// file is named and it could not be opened (the error line of
// SetTraceOutputFile() is written then); 0 in every other case, tracing off
// included. A file that cannot be opened is tried again at every call, so a
// level or name change can fail too.
namespace KelMatTracePrivate {

// SetActiveTraceLevel()
//
// Sets "KelMatTraceLvl" to the level's text: that level and the more severe
// ones are let through. The trace file in use is kept and continued.
KELMAT_LOGGER_API long SetActiveTraceLevel(KelMatTraceConst::Level level);

// SetActiveTraceNames(enable)
//
// Sets "KelMatTrace" to "1" (every name on) when `enable` is non-zero, or
// removes it (tracing off) when it is zero. The trace file in use is kept and
// continued; nothing is written to it while tracing is off.
KELMAT_LOGGER_API long SetActiveTraceNames(unsigned char enable);

// SetActiveTraceNames(enable, names)
//
// As above, but with a non-zero `enable` and a non-empty list, "KelMatTrace"
// lists the names' texts in list order, each followed by one space.
KELMAT_LOGGER_API long SetActiveTraceNames(unsigned char enable,
                                           const std::list<KelMatTraceConst::Name>& names);

// SetTraceOutputFile()
//
// Sets "KelMatTraceOut" to `path` (a text, a std::string or a host string)
// and opens that file anew, truncating it, even when it is the file already
// in use; with "KelMatTraceAppend" set and not empty, it is continued. An empty path sends the
// output to standard output. A file that cannot be opened gets one error line on standard output
// and no output until the next successful change; the result is then -1.
KELMAT_LOGGER_API long SetTraceOutputFile(const KelUnicodeString& path);

// FlushTraceFile()
//
// Writes every ended line of the trace file out now, for a process to be
// watched while it runs or hangs; an open line stays buffered. Returns -1
// when the write failed, or an earlier write to the file did (its text and
// every line since were dropped); 0 otherwise (also when the output is no
// trace file).
// To have every line written out as it ends, set "KelMatTraceFlush" instead.
KELMAT_LOGGER_API long FlushTraceFile();

// WriteTraceFileFromHandler()
//
// For an application's own fatal-signal handler or exception filter, which
// replaces the library's: writes every ended line of the trace file out, then
// the calling thread's open lines, each ended with a line feed. Nothing else
// is written; the handler then ends the process its own way. Async-signal-
// safe: it allocates nothing, takes no lock that another thread could hold
// for long (it waits a second at most), and uses neither stdio nor streams.
// Does nothing when the output is no trace file.
KELMAT_LOGGER_API void WriteTraceFileFromHandler();

}  // namespace KelMatTracePrivate

#endif
