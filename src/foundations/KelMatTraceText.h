#ifndef KelMatTraceText_h
#define KelMatTraceText_h

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundations/KelMatTraceDecimal.h"

// KelMatTraceText
//
// A line being written into a caller's buffer of `room` bytes; what does not
// fit is dropped. Nothing here allocates, locks or calls the C library but
// for its string length: the crash report, the signal line and the library's
// own ERROR lines are written with it, in signal handlers too.
class KelMatTraceText {
 public:
  KelMatTraceText(char* out, std::size_t room) : text(out), capacity(room) {}

  std::size_t Length() const { return length; }

  void Append(const char* part, std::size_t size) {
    if (size > capacity - length) size = capacity - length;
    for (std::size_t i = 0; i < size; ++i) text[length++] = part[i];
  }
  template <std::size_t N>
  void Append(const char (&literal)[N]) {
    Append(literal, N - 1);
  }
  // A text known only by its terminator.
  void AppendText(const char* part) { Append(part, std::strlen(part)); }
  void Append(char c) { Append(&c, 1); }

  // What is free for `part` when `keep` bytes must stay free behind it.
  std::size_t Room(std::size_t keep) const {
    return capacity - length > keep ? capacity - length - keep : 0;
  }

  // `part`, cut to leave `keep` bytes free and then ended by "...".
  void AppendClipped(const char* part, std::size_t size, std::size_t keep) {
    const std::size_t room = Room(keep);
    if (size <= room) return Append(part, size);
    if (room > 3) Append(part, room - 3);
    Append("...");
  }

  // Text that `fill` writes in place, up to `most` bytes and its first NUL,
  // cut as AppendClipped() cuts. `fill(out, size)` returns what it wrote.
  template <typename Fill>
  void AppendFilled(std::size_t most, std::size_t keep, const Fill& fill) {
    const std::size_t room = Room(keep);
    std::size_t wanted = room + 1 < most ? room + 1 : most;
    if (wanted > capacity - length) wanted = capacity - length;
    char* const at = text + length;
    const std::size_t got = fill(at, wanted);
    std::size_t size = 0;
    while (size < got && at[size] != '\0') ++size;
    if (size <= room) {
      length += size;
      return;
    }
    length += room > 3 ? room - 3 : 0;
    Append("...");
  }

  // 0x and the digits, at least `digits` of them, in lower case or upper.
  void Hex(std::uint64_t value, int digits, bool upper = false) {
    const char* const figures = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[16];
    int count = 0;
    do {
      reversed[count++] = figures[value & 0xF];
      value >>= 4;
    } while (value != 0 || count < digits);
    Append("0x");
    while (count > 0) Append(&reversed[--count], 1);
  }

  void Decimal(unsigned long long value) {
    char digits[KelMatTraceDecimal::kMaxLength];
    const char* end = KelMatTraceDecimal::Write(digits, value);
    Append(digits, static_cast<std::size_t>(end - digits));
  }

 private:
  char* const text;
  const std::size_t capacity;
  std::size_t length = 0;
};

#endif
