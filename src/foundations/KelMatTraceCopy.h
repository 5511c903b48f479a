#ifndef KelMatTraceCopy_h
#define KelMatTraceCopy_h

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundations/KelMatTraceInline.h"

namespace KelMatTraceCopy {

// Short()
//
// std::memcpy(to, from, length) for the short runs a line is made of (a text,
// a header's tail, a number): up to 64 bytes, copied inline with two
// overlapping pieces of the widest size that fits, all loaded before any is
// stored; a longer run calls std::memcpy(). A call to the C library's copy
// costs more than such a run's bytes. Reads and writes exactly the bytes
// std::memcpy() would; async-signal-safe. `kLongest`, when given, is a bound
// on `length` that leaves the longer cases out.
// GCC follows a caller's array into the cases longer than it, which never
// run there, and warns of reads past its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
template <std::size_t kLongest = static_cast<std::size_t>(-1)>
KELMAT_ALWAYS_INLINE void Short(char* to, const char* from, std::size_t length) noexcept {
  struct Block16 {
    char bytes[16];
  };
  if constexpr (kLongest > 64) {
    if (length > 64) {
      std::memcpy(to, from, length);
      return;
    }
  }
  if constexpr (kLongest > 32) {
    if (length > 32) {
      Block16 a, b, c, d;
      std::memcpy(&a, from, 16);
      std::memcpy(&b, from + 16, 16);
      std::memcpy(&c, from + length - 32, 16);
      std::memcpy(&d, from + length - 16, 16);
      std::memcpy(to, &a, 16);
      std::memcpy(to + 16, &b, 16);
      std::memcpy(to + length - 32, &c, 16);
      std::memcpy(to + length - 16, &d, 16);
      return;
    }
  }
  if constexpr (kLongest >= 16) {
    if (length >= 16) {
      Block16 a, b;
      std::memcpy(&a, from, 16);
      std::memcpy(&b, from + length - 16, 16);
      std::memcpy(to, &a, 16);
      std::memcpy(to + length - 16, &b, 16);
      return;
    }
  }
  if (length >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + length - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + length - 8, &b, 8);
  } else if (length >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + length - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + length - 4, &b, 4);
  } else if (length != 0) {
    const char first = from[0];
    const char middle = from[length / 2];
    const char last = from[length - 1];
    to[0] = first;
    to[length / 2] = middle;
    to[length - 1] = last;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace KelMatTraceCopy

#endif
