#ifndef KelMatTestWithinOneSecond_h
#define KelMatTestWithinOneSecond_h

#include <ctime>
#include <optional>

namespace kelmat_test {

// WithinOneSecond()
//
// Runs `step` until the clock shows the same second before and after it, and
// returns that second: a time stamp made during the step can then only show
// that second. std::nullopt when the second turned during each of five tries.
//
// `step` starts over at every try, so it sets up what it needs itself (a
// fresh capture, TZ) and keeps what it saw in variables of the caller; they
// hold the last try's when this returns. Compare after the call, not in the
// step: converting a time for a comparison applies TZ, and a try that came
// after it would no longer show whether the library followed TZ by itself.
template <typename Step>
std::optional<std::time_t> WithinOneSecond(Step&& step) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    step();
    if (std::time(nullptr) == before) return before;
  }
  return std::nullopt;
}

}  // namespace kelmat_test

#endif
