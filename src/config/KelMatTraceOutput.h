#ifndef KelMatTraceOutput_h
#define KelMatTraceOutput_h

#include <atomic>
#include <ostream>

#include "KelMatTraceConst.h"
#include "KelMatTraceGate.h"
#include "KelMatTraceStream.h"
#include "KelUnicodeString.h"
#include "platform/KelMatTraceHandOff.h"

class KelMatTraceSettings;

// KelMatTraceOutput
//
// Owns the trace output: standard output, one trace file, or nothing. Hands
// out streams bound to it for wanted name and level pairs. Internal to the
// library. A reload runs under the trace lock, which every write to the output
// holds too, so it never overlaps a write; binding reads the settings and the
// output without the lock, and gets the old output or the new one.
//
// The file stream object lives as long as the router and is only closed and
// reopened, never destroyed, by a reload. A stream bound before a reload
// therefore never writes through a dead object: its text goes into the file
// open now, or nowhere while no file is open or tracing is off.
//
// While the output is a trace file, the crash guard watches it: a fatal
// signal still gets the buffered text, the open line, a signal line and the
// crash report into the file (config/KelMatTraceCrash.h).
class KelMatTraceOutput {
 public:
  // How a reload treats a trace file that is already open on the same path.
  enum class FileMode {
    Reopen,          // open it anew, truncating it unless appending (the output file was set)
    KeepIfSamePath,  // keep it and continue it (only names or level changed)
  };

  // The one instance, created on first use (thread-safe) after the settings,
  // destroyed when the library unloads, before them. Inline: every Log()
  // asks for it, and then only the guard's test is left.
  static KelMatTraceOutput& Instance() {
    static KelMatTraceOutput instance;
    return instance;
  }

  virtual ~KelMatTraceOutput();

  // Re-reads the settings and sets up the output they ask for. An output file
  // that cannot be opened gets one error line on standard output, and only
  // then is the result false.
  bool Reload(FileMode mode = FileMode::Reopen);

  // A new stream bound to the output when `name` and `level` are wanted, and
  // unbound otherwise.
  KelMatTraceStream BindStream(KelMatTraceConst::Name name, KelMatTraceConst::Level level);

  // Writes the trace file's ended lines out now; false when that failed.
  bool WriteOutEndedLines();

  // The target BindStream() would give: the output, or null.
  std::ostream* TargetFor(KelMatTraceConst::Name name, KelMatTraceConst::Level level) const {
    // The settings' IsTraceActive(), inline: asked at every Log().
    return KelMatTraceGate::IsWanted(name, level) ? output.load(std::memory_order_acquire)
                                                  : nullptr;
  }

  KelMatTraceOutput(const KelMatTraceOutput&) = delete;
  KelMatTraceOutput& operator=(const KelMatTraceOutput&) = delete;

 private:
  KelMatTraceOutput();

  void CloseFile();
  // Closes or keeps the file and opens what the settings ask for; returns the
  // new output.
  std::ostream* SetUpOutput(FileMode mode);

  std::atomic<std::ostream*> output;  // not owned: null, std::cout or &fileStream
  // The trace file, when one is open; lives as long as the router.
  KelMatTraceFileStream fileStream;
  KelUnicodeString openPath;      // the path fileStream was opened on
  KelMatTraceSettings* settings;  // not owned
};

#endif
