#ifndef KelMatTrace_h
#define KelMatTrace_h

#include <ostream>

#include "KelMatLoggerExport.h"
#include "KelMatTraceConst.h"
#include "KelMatTraceGate.h"
#include "KelMatTraceStream.h"
#include "KelUnicodeString.h"

// The named, levelled trace and the four ready-made traces of namespace vtrace.
//
// A trace writes only when its own name and level are switched on by the
// environment ("KelMatTrace", "KelMatTraceLvl"); each line starts with
//   [MM/DD/YY@HH:MM:SS][LEVEL][NAME][File:Line] :
// where the location appears on the first line after a Log() call only.
// "KelMatTraceHeader" may add the milliseconds after the seconds ("ms") and
// the thread's id after the name ("thread").
class KELMAT_LOGGER_API KelMatTrace : public KelMatTraceStream {
 public:
  // A trace of `name` and `level`, bound at once according to the current
  // settings (active or not).
  KelMatTrace(KelMatTraceConst::Name name, KelMatTraceConst::Level level);

  ~KelMatTrace() override;

  KelMatTrace(const KelMatTrace&) = delete;
  KelMatTrace& operator=(const KelMatTrace&) = delete;

  // KelMatTrace::Log()
  //
  // Records the source location for the next header and re-decides, from the
  // current settings and this trace's own name and level, whether it writes at
  // all. Only the first line written afterwards shows the location; a line
  // still open is continued. One object is not for two threads at once,
  // except the four vtrace traces: through Log() and KELMAT_TRACE, each
  // thread writes to its own copy of them, with its own location, level and
  // blocks, once the process has a second thread. It returns that copy.
  KelMatTrace& Log(const char* file, int line);

  // As Log(file, line), and the next header shows `level` instead of the
  // trace's own level. Whether the line is written still depends on the
  // trace's own level only.
  KelMatTrace& Log(KelMatTraceConst::Level level, const char* file, int line);

  // As Log(file, line), and the next header shows `name` and `level`.
  KelMatTrace& Log(KelMatTraceConst::Name name, KelMatTraceConst::Level level, const char* file,
                   int line);

  // KelMatTrace::SetLog()
  //
  // Changes the trace's own level (and name). The decision to write follows
  // from the next Log() call on; nothing is re-bound now.
  void SetLog(KelMatTraceConst::Level level);
  void SetLog(KelMatTraceConst::Name name, KelMatTraceConst::Level level);

  // KelMatTrace::BeginMultiLine() / EndMultiLine()
  //
  // A block: its first line has the full header, the following lines only
  // four spaces per open block. Opening the outermost block and closing it
  // both end an open line. Blocks nest; EndMultiLine() with no open block only
  // ends the open line.
  void BeginMultiLine();
  void EndMultiLine();

  // The header for the line that starts now; consumes the pending location
  // and the per-call name and level.
  KelUnicodeString GetLineHeader() override;

 protected:
  // The same header written straight into the buffer's room, for this class
  // only (a derived class's GetLineHeader() is asked instead).
  int FormatLineHeader(char* room, int capacity) override;

 public:
  // KelMatTrace::LogStatement()
  //
  // Log(file, line) for KELMAT_TRACE, whose `file` is the static __FILE__
  // text: it is kept by pointer, not copied. Returns this trace when it is
  // then bound, and null otherwise. A switched-off statement is decided here,
  // inline, from KelMatTraceGate::wanted, and costs no call into the
  // library. Not for direct use.
  KelMatTrace* LogStatement(const char* file, int line) {
    if (KelMatTraceGate::IsWanted(defaultName, defaultLevel)) return LogWantedStatement(file, line);
    if (sharedByThreads) return LogSharedStatement(nullptr, file, line);
    staticFile = file;
    sourceLine = line;
    BindTarget(nullptr);
    return nullptr;
  }
  KelMatTrace* LogStatement(KelMatTraceConst::Level level, const char* file, int line) {
    if (sharedByThreads) return LogSharedStatement(&level, file, line);
    currentLevel = level;
    return LogStatement(file, line);
  }

 private:
  // Tests reach the switch below through this class, which only they define.
  friend class KelMatTraceTestAccess;

  // True when the time stamp is left out of every header: set at library
  // start-up when "MAT_NO_TIME_TRACE" is present, which is never read again.
  // Private, as callers must not change what the environment decided; still
  // exported with the class.
  static bool deactivateTimePrint;

  // The header assembled into `room`; its length, or minus the room needed
  // when `capacity` is too small (then nothing is written or consumed).
  int AssembleLineHeader(KelMatTraceConst::Name name, KelMatTraceConst::Level level,
                         const char* file, int fileLength, int line, char* room, int capacity);
  // GetLineHeader()'s work into `room`: assembles and consumes the pending
  // location and per-call name and level; as AssembleLineHeader() returns.
  int TakeLineHeader(char* room, int capacity);
  static constexpr int kShortHeader = 256;
  KelMatTrace* LogWantedStatement(const char* file, int line);
  // LogStatement() on one of the four shared traces, for the calling
  // thread's; `level`, when given, is the per-call level.
  KelMatTrace* LogSharedStatement(const KelMatTraceConst::Level* level, const char* file, int line);
  void Bind();
  // The trace the calling thread writes to: this one, or for one of the four
  // shared traces, once a second thread exists, that thread's own copy of it.
  KelMatTrace& ThisThreads();
  friend struct KelMatTraceShared;
  friend class KelMatTraceBuffer;  // makes a line's header in place

  KelMatTraceConst::Name defaultName;
  KelMatTraceConst::Level defaultLevel;
  KelMatTraceConst::Name currentName;
  KelMatTraceConst::Level currentLevel;
  KelUnicodeString sourceFile;       // the last Log() call's file text
  bool filePending = false;          // sourceFile is still to be shown
  const char* staticFile = nullptr;  // a gated statement's location, in place of sourceFile
  int sourceLine;
  int blockDepth;
  bool blockFirstLine;
  bool sharedByThreads = false;  // one of the four vtrace traces
  // The line started last, or the open block, is written out as it ends.
  bool writesOut = false;
};

// The ready-made traces, all of name MAT_VISU, built when the library loads.
namespace vtrace {
KELMAT_LOGGER_API extern KelMatTrace out;      // VERBOSE
KELMAT_LOGGER_API extern KelMatTrace info;     // INFO
KELMAT_LOGGER_API extern KelMatTrace warning;  // WARNING
KELMAT_LOGGER_API extern KelMatTrace error;    // ERROR
}  // namespace vtrace

// KelMatTraceStatement
//
// The statement behind KELMAT_TRACE; not for direct use. While it lives, an
// active trace collects what the statement writes, and it is written to the
// output in one piece when the statement ends (or an exception leaves it).
class KelMatTraceStatement {
 public:
  // `trace` is the result of LogStatement(): the trace when bound, else null.
  explicit KelMatTraceStatement(KelMatTrace* trace) noexcept : trace_(trace) {
    if (trace_ != nullptr) trace_->BeginStatement();
  }
  ~KelMatTraceStatement() { Close(); }
  KelMatTraceStatement(const KelMatTraceStatement&) = delete;
  KelMatTraceStatement& operator=(const KelMatTraceStatement&) = delete;

  bool IsOpen() const noexcept { return trace_ != nullptr; }
  KelMatTrace& Trace() const noexcept { return *trace_; }
  void Close() noexcept {
    if (trace_ == nullptr) return;
    trace_->EndStatement();
    trace_ = nullptr;
  }

 private:
  KelMatTrace* trace_;
};

// KELMAT_TRACE(trace) << ...;
//
// Calls Log(__FILE__, __LINE__) on `trace` and evaluates the insertions that
// follow only when the trace is then active, so a switched-off statement costs
// one settings lookup and none of its arguments is evaluated. It is a single
// statement (safe under if/else without braces) and evaluates `trace` once.
//   KELMAT_TRACE(vtrace::warning) << "cache miss " << key << std::endl;
//
// The statement's text comes out whole even while other threads trace into
// the same output: it is collected (each header still built when its line
// starts) and written in one piece when the statement ends. No lock is held
// while the arguments are evaluated. What this changes within one thread:
// text that an argument writes to another trace, or to std::cout, comes out
// before the statement's own text, not in the middle of it.
#define KELMAT_TRACE(trace)                                                              \
  for (KelMatTraceStatement kelmat_statement_((trace).LogStatement(__FILE__, __LINE__)); \
       kelmat_statement_.IsOpen(); kelmat_statement_.Close())                            \
  kelmat_statement_.Trace()

// KELMAT_TRACE_LEVEL(trace, level) << ...;
//
// As KELMAT_TRACE, with Log(level, __FILE__, __LINE__): the header shows
// `level`, while the decision still follows the trace's own level.
#define KELMAT_TRACE_LEVEL(trace, level)                                                          \
  for (KelMatTraceStatement kelmat_statement_((trace).LogStatement((level), __FILE__, __LINE__)); \
       kelmat_statement_.IsOpen(); kelmat_statement_.Close())                                     \
  kelmat_statement_.Trace()

// The marker that tells the host this is one of its internal modules.
extern "C" KELMAT_LOGGER_API int NORVELD_TOBEX2_INTERNAL_KelMatLogger();

#endif
