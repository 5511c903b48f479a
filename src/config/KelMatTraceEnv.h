#ifndef KelMatTraceEnv_h
#define KelMatTraceEnv_h

// The environment variables that configure tracing, spelled once.
namespace KelMatTraceEnv {

constexpr const char kTraceNames[] = "KelMatTrace";      // active names; set = tracing on
constexpr const char kTraceLevel[] = "KelMatTraceLvl";   // least severe level let through
constexpr const char kTraceOutput[] = "KelMatTraceOut";  // trace file; unset = standard output
constexpr const char kNoTime[] = "MAT_NO_TIME_TRACE";    // present = no time stamp
// A level's name: lines of that level and above reach the trace file as they
// end; any other text, set and not empty: every ended line does.
constexpr const char kFlush[] = "KelMatTraceFlush";
// Words separated by spaces: "thread" adds the thread's id to the header,
// "ms" the milliseconds to its time.
constexpr const char kHeader[] = "KelMatTraceHeader";
// Set and not empty: the trace file is continued when opened, never emptied.
constexpr const char kAppend[] = "KelMatTraceAppend";

// Every one of them, for the tools that look for near misses.
constexpr const char* const kAll[] = {kTraceNames, kTraceLevel, kTraceOutput, kNoTime,
                                      kFlush,      kHeader,     kAppend};

// The words of kHeader.
constexpr const char kThreadWord[] = "thread";
constexpr const char kMillisecondsWord[] = "ms";

}  // namespace KelMatTraceEnv

#endif
