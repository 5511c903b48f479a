#ifndef KelMatTestLongEnvironment_h
#define KelMatTestLongEnvironment_h

// POSIX only: environ.
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace kelmat_test {

// Adds `count` entries to the end of the environment, one text over and over,
// so that each look-up of a variable that is not set (TZ at every header)
// reads that many more, while a fork() copies little more than before. For a
// driver's main thread, once, before other threads start. The array lives
// until the process ends; the C library copies it when it adds a variable.
inline void LengthenEnvironment(std::size_t count) {
  static char filler[] = "KELMAT_TEST_FILLER=1";
  static std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.push_back(*entry);
  entries.insert(entries.end(), count, filler);
  entries.push_back(nullptr);
  environ = entries.data();
}

}  // namespace kelmat_test

#endif
