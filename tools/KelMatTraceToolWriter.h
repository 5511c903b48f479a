#ifndef KelMatTraceToolWriter_h
#define KelMatTraceToolWriter_h

#include <cstddef>

#include "KelMatTraceConst.h"

// The module that writes kelmattrace's lines. The program is not linked with
// the library, which opens the trace file as it loads: it loads this module,
// and the library with it, only once it has a line to write.

class KelMatTrace;

// KelMatTraceToolWriter
//
// The module's functions, found under kKelMatTraceToolWriterEntry. None
// throws.
struct KelMatTraceToolWriter {
  // A trace of `name` and `level`, whose own name and level the environment
  // filters on; null when it could not be made.
  KelMatTrace* (*open)(KelMatTraceConst::Name name, KelMatTraceConst::Level level) noexcept;
  // One line with the full header, located at `file` and `line` (0: none):
  // true when the trace was bound to an output, false when the library wrote
  // nothing.
  bool (*write)(KelMatTrace* trace, const char* file, int line, const char* text,
                std::size_t length) noexcept;
  // Writes the trace file's ended lines out now: false when a line written
  // to it did not reach it (also when the output is no trace file, true).
  bool (*finish)() noexcept;
  // Ends an open line and destroys the trace.
  void (*close)(KelMatTrace* trace) noexcept;
};

// The name of the module's one exported function, without decoration:
//   extern "C" const KelMatTraceToolWriter* KelMatTraceToolWriterEntry();
constexpr const char kKelMatTraceToolWriterEntry[] = "KelMatTraceToolWriterEntry";
using KelMatTraceToolWriterEntryFunction = const KelMatTraceToolWriter* (*)();

#endif
