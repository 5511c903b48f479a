#ifndef KelMatTraceSearch_h
#define KelMatTraceSearch_h

#include <cstddef>
#include <cstring>

namespace KelMatTraceSearch {

// The last `c` among the `size` bytes at `text`, or null. The C library's
// search from the end, where it has one, takes a few instructions for a line
// that a byte loop takes hundreds for.
inline const char* Last(const char* text, size_t size, char c) {
#if defined(__GLIBC__)
  return static_cast<const char*>(memrchr(text, c, size));
#else
  for (const char* p = text + size; p != text; --p) {
    if (p[-1] == c) return p - 1;
  }
  return nullptr;
#endif
}

}  // namespace KelMatTraceSearch

#endif
