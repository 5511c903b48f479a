#ifndef KelMatTraceHeader_h
#define KelMatTraceHeader_h

#include <cstddef>
#include <cstring>

#include "KelMatTraceConst.h"
#include "foundations/KelMatTraceDecimal.h"

namespace KelMatTraceHeader {

// The longest text AppendAfterTime() writes for a component of
// `componentLength` bytes.
constexpr std::size_t kLongestLevelAndName = 32;
inline std::size_t LongestAfterTime(std::size_t componentLength) noexcept {
  return 2 + kLongestLevelAndName + 4 + 2 + KelMatTraceDecimal::kMaxLength + 2 + componentLength +
         1 + KelMatTraceDecimal::kMaxLength + 4;
}

// A line header from the end of its time text on, into `out`:
// "][LEVEL][NAME]", then "[thread]" when `thread` is not 0, then
// "[component:line]" when `component` is not null, even an empty one
// (":line" only for a line above 0), then " : ". Returns the end. Async-signal-safe: the crash
// handler's lines take their header from here too.
inline char* AppendAfterTime(char* out, KelMatTraceConst::Level level, KelMatTraceConst::Name name,
                             unsigned long thread, const char* component,
                             std::size_t componentLength, int line) noexcept {
  const auto copy = [&out](const char* text, std::size_t length) {
    std::memcpy(out, text, length);
    out += length;
  };
  const char* const levelText = KelMatTraceConst::Level_ToStr(level);
  const char* const nameText = KelMatTraceConst::Name_ToStr(name);
  *out++ = ']';
  *out++ = '[';
  copy(levelText, std::strlen(levelText));
  *out++ = ']';
  *out++ = '[';
  copy(nameText, std::strlen(nameText));
  *out++ = ']';
  if (thread != 0) {
    *out++ = '[';
    out = KelMatTraceDecimal::Write(out, thread);
    *out++ = ']';
  }
  if (component != nullptr) {
    *out++ = '[';
    copy(component, componentLength);
    if (line > 0) {
      *out++ = ':';
      out = KelMatTraceDecimal::Write(out, line);  // as BuildFromNum(line, "%d")
    }
    *out++ = ']';
  }
  copy(" : ", 3);
  return out;
}

}  // namespace KelMatTraceHeader

#endif
