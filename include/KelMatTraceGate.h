#ifndef KelMatTraceGate_h
#define KelMatTraceGate_h

#include <atomic>

#include "KelMatLoggerExport.h"
#include "KelMatTraceConst.h"

// The activity of every trace name and level, kept by the library so that
// KELMAT_TRACE can skip a switched-off statement without a call into it.
namespace KelMatTraceGate {

constexpr int kNames = KelMatTraceConst::UNKNOWN + 1;
// Set aside as in KelMatTraceConst.h: <windows.h> defines ERROR as a macro.
#pragma push_macro("ERROR")
#undef ERROR
constexpr int kLevels = KelMatTraceConst::ERROR + 1;
#pragma pop_macro("ERROR")

// KelMatTraceGate::wanted
//
// wanted[name][level]: whether the settings let a line of that name and level
// through, rewritten by every reload of the settings. The last row stands for
// names outside the enumeration. Read only; any thread may read it while a
// control call in another thread rewrites it, and then sees each entry old or
// new.
KELMAT_LOGGER_API extern std::atomic<bool> wanted[kNames + 1][kLevels];

// KelMatTraceGate::IsWanted()
//
// The settings' answer for `name` and `level`, as a trace's binding asks it.
inline bool IsWanted(KelMatTraceConst::Name name, KelMatTraceConst::Level level) noexcept {
  const unsigned n = static_cast<unsigned>(name);
  const unsigned l = static_cast<unsigned>(level);
  if (l >= static_cast<unsigned>(kLevels)) return false;
  return wanted[n < static_cast<unsigned>(kNames) ? n : kNames][l].load(std::memory_order_relaxed);
}

}  // namespace KelMatTraceGate

#endif
