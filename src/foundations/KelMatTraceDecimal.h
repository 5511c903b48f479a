#ifndef KelMatTraceDecimal_h
#define KelMatTraceDecimal_h

#include <cstddef>

#include "foundations/KelMatTraceCopy.h"

// KelMatTraceDecimal
//
// The decimal text of an integer, as BuildFromNum() with "%d" and the classic
// locale's num_put write it: an optional '-', then the digits, no grouping.
// Used where a header's line number or an inserted integer is written without
// building a host string or going through the locale.
namespace KelMatTraceDecimal {

// Enough for the sign and the digits of any 64-bit value.
constexpr std::size_t kMaxLength = 21;

// "00" to "99": two digits per division halve the divisions of a number.
inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the text of `magnitude`, preceded by '-' when `negative`, at `out`
// (at least kMaxLength bytes); returns the end of the text.
inline char* Write(char* out, unsigned long long magnitude, bool negative) {
  char digits[kMaxLength];
  char* first = digits + sizeof digits;
  while (magnitude >= 100) {
    const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
    magnitude /= 100;
    *--first = kPairs[pair + 1];
    *--first = kPairs[pair];
  }
  if (magnitude >= 10) {
    const unsigned pair = static_cast<unsigned>(magnitude) * 2;
    *--first = kPairs[pair + 1];
    *--first = kPairs[pair];
  } else {
    *--first = static_cast<char>('0' + magnitude);
  }
  if (negative) *--first = '-';
  const std::size_t length = static_cast<std::size_t>(digits + sizeof digits - first);
  KelMatTraceCopy::Short<kMaxLength>(out, first, length);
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
