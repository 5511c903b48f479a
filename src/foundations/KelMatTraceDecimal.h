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

// "00" to "99": two digits per division halve the divisions of a number.
inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `magnitude`, 1 for 0.
inline int Digits(unsigned long long magnitude) {
#if defined(__GNUC__)
  // From its bit length: log10(2) is about 1233 / 4096, and the power of ten
  // just below tells the two lengths a bit length allows apart.
  static constexpr unsigned long long kPowers[20] = {1ULL,
                                                     10ULL,
                                                     100ULL,
                                                     1000ULL,
                                                     10000ULL,
                                                     100000ULL,
                                                     1000000ULL,
                                                     10000000ULL,
                                                     100000000ULL,
                                                     1000000000ULL,
                                                     10000000000ULL,
                                                     100000000000ULL,
                                                     1000000000000ULL,
                                                     10000000000000ULL,
                                                     100000000000000ULL,
                                                     1000000000000000ULL,
                                                     10000000000000000ULL,
                                                     100000000000000000ULL,
                                                     1000000000000000000ULL,
                                                     10000000000000000000ULL};
  const unsigned long long odd = magnitude | 1;
  const int bits = 64 - __builtin_clzll(odd);
  const int guess = (bits * 1233) >> 12;
  return guess + (odd >= kPowers[guess] ? 1 : 0);
#else
  int digits = 1;
  for (; magnitude >= 10; magnitude /= 10) ++digits;
  return digits;
#endif
}

// Writes the text of `magnitude`, preceded by '-' when `negative`, at `out`
// (at least kMaxLength bytes); returns the end of the text. The digits are
// written in place, from the last: a copy from a scratch buffer would read
// back, in wide loads, the pairs just stored, which waits for the stores.
inline char* Write(char* out, unsigned long long magnitude, bool negative) {
  if (negative) *out++ = '-';
  char* const end = out + Digits(magnitude);
  char* p = end;
  while (magnitude >= 100) {
    const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
    magnitude /= 100;
    p -= 2;
    p[0] = kPairs[pair];
    p[1] = kPairs[pair + 1];
  }
  if (magnitude >= 10) {
    const unsigned pair = static_cast<unsigned>(magnitude) * 2;
    p[-2] = kPairs[pair];
    p[-1] = kPairs[pair + 1];
  } else {
    p[-1] = static_cast<char>('0' + magnitude);
  }
  return end;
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
