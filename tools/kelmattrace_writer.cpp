// kelmattrace's writer module: the only part of the program linked with the
// library (KelMatTraceToolWriter.h says why).
#include <string_view>

#include "KelMatTrace.h"
#include "KelMatTracePrivate.h"
#include "KelMatTraceToolWriter.h"

#if defined(_WIN32)
#define KELMAT_TOOL_WRITER_API __declspec(dllexport)
#else
#define KELMAT_TOOL_WRITER_API __attribute__((visibility("default")))
#endif

namespace {

KelMatTrace* Open(KelMatTraceConst::Name name, KelMatTraceConst::Level level) noexcept {
  try {
    return new KelMatTrace(name, level);
  } catch (...) {
    return nullptr;
  }
}

// One statement per line, so every line carries the full header with the
// location, exactly as an application's Log(file, line) statement would.
bool Write(KelMatTrace* trace, const char* file, int line, const char* text,
           std::size_t length) noexcept {
  try {
    trace->Log(file, line);
    if (!trace->IsActive()) return false;
    *trace << std::string_view(text, length) << '\n';
    return true;
  } catch (...) {
    return false;
  }
}

bool Finish() noexcept { return KelMatTracePrivate::FlushTraceFile() == 0; }

void Close(KelMatTrace* trace) noexcept { delete trace; }

const KelMatTraceToolWriter kWriter{&Open, &Write, &Finish, &Close};

}  // namespace

extern "C" KELMAT_TOOL_WRITER_API const KelMatTraceToolWriter* KelMatTraceToolWriterEntry() {
  return &kWriter;
}
