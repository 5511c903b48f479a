#include "trace/KelMatTraceTime.h"

#include <cstdlib>
#include <cstring>

#include "trace/KelMatTraceLock.h"

namespace KelMatTraceTime {
namespace {

// Two decimal digits of a value taken modulo 100, as %m, %d, %y, %H, %M and %S
// print in-range fields.
char* TwoDigits(char* out, int value) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  value %= 100;
  if (value < 0) value += 100;
  out[0] = kPairs[2 * value];
  out[1] = kPairs[2 * value + 1];
  return out + 2;
}

#if !defined(_WIN32)
// localtime() re-reads TZ at every call, localtime_r() need not: a zone set
// while the process runs would be ignored. tzset() applies it, but it also
// re-reads the zone file at every call while TZ is unset, so it runs only when
// this thread sees TZ differ from what it last applied. The record is trivially
// destructible: a thread_local with a destructor would keep the library from
// being unloaded.
void FollowZoneChange() {
  thread_local bool applied = false;
  thread_local bool wasSet = false;
  thread_local char last[256];
  const char* const zone = std::getenv("TZ");
  if (applied && (zone != nullptr) == wasSet && (zone == nullptr || std::strcmp(zone, last) == 0)) {
    return;
  }
  tzset();
  const size_t length = zone != nullptr ? std::strlen(zone) : 0;
  // A zone too long to record is applied again at every header.
  applied = length < sizeof last;
  wasSet = zone != nullptr;
  if (applied && wasSet) std::memcpy(last, zone, length + 1);
}
#endif

}  // namespace

int Format(const std::tm& local, char* out) {
  char* p = out;
  p = TwoDigits(p, local.tm_mon + 1);
  *p++ = '/';
  p = TwoDigits(p, local.tm_mday);
  *p++ = '/';
  p = TwoDigits(p, local.tm_year);  // tm_year counts from 1900, a multiple of 100
  *p++ = '@';
  p = TwoDigits(p, local.tm_hour);
  *p++ = ':';
  p = TwoDigits(p, local.tm_min);
  *p++ = ':';
  p = TwoDigits(p, local.tm_sec);
  return static_cast<int>(p - out);
}

int FormatNow(char* out) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime() shares one static buffer between all threads; use the
  // reentrant form of each platform.
#if defined(_WIN32)
  if (localtime_s(&local, &now) != 0) return 0;
#else
  {
    // TZ is read beside the control calls' writes to the environment, which
    // hold the same lock.
    const KelMatTraceLock::Guard guard;
    FollowZoneChange();
  }
  if (localtime_r(&now, &local) == nullptr) return 0;
#endif
  return Format(local, out);
}

}  // namespace KelMatTraceTime
