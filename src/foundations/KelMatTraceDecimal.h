#ifndef KelMatTraceDecimal_h
#define KelMatTraceDecimal_h

#include <cstddef>

// KelMatTraceDecimal
//
// The decimal text of an integer, as BuildFromNum() with "%d" and the classic
// locale's num_put write it: an optional '-', then the digits, no grouping.
// Used where a header's line number or an inserted integer is written without
// building a host string or going through the locale.
namespace KelMatTraceDecimal {

// Enough for the sign and the digits of any 64-bit value.
constexpr std::size_t kMaxLength = 21;

// Writes the text of `magnitude`, preceded by '-' when `negative`, at `out`
// (at least kMaxLength bytes); returns the end of the text.
inline char* Write(char* out, unsigned long long magnitude, bool negative) {
  char digits[kMaxLength];
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--first = '-';
  const std::size_t length = static_cast<std::size_t>(digits + sizeof digits - first);
  for (std::size_t i = 0; i < length; ++i) out[i] = first[i];
  return out + length;
}

// The same for any integer type; the most negative value included.
template <typename Integer>
inline char* Write(char* out, Integer value) {
  const bool negative = value < 0;
  const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
  return Write(out, magnitude, negative);
}

}  // namespace KelMatTraceDecimal

#endif
