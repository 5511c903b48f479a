#ifndef KelMatTraceEnv_h
#define KelMatTraceEnv_h

// The environment variables that configure tracing, spelled once.
namespace KelMatTraceEnv {

constexpr const char kTraceNames[] = "KelMatTrace";      // active names; set = tracing on
constexpr const char kTraceLevel[] = "KelMatTraceLvl";   // least severe level let through
constexpr const char kTraceOutput[] = "KelMatTraceOut";  // trace file; unset = standard output
constexpr const char kNoTime[] = "MAT_NO_TIME_TRACE";    // present = no time stamp
// Set and not empty: each ended line reaches the trace file at once.
constexpr const char kFlush[] = "KelMatTraceFlush";

}  // namespace KelMatTraceEnv

#endif
