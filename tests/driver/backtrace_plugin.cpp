// A module that backtrace_driver loads after it has prepared its report: the
// report must still find it, and name its static function from its full
// symbol table.
namespace {

// The sanitizer build must let the fault happen.
__attribute__((noinline, no_sanitize_undefined)) void FaultInKelMatBacktracePlugin() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace

using PluginFunction = void (*)();

extern "C" __attribute__((visibility("default"))) PluginFunction KelMatBacktracePluginFunction() {
  return &FaultInKelMatBacktracePlugin;
}
