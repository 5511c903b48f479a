#include "trace/KelMatTraceTime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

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

// Seconds east of UTC at the last conversion to local time, for the time
// text of a handler that may not convert. Atomic: headers are built on any
// thread.
std::atomic<long> lastOffset{0};

// Days from 1970-01-01 to the given civil date, and back (proleptic
// Gregorian; H. Hinnant's algorithms).
[[maybe_unused]] long DaysFromCivil(long year, int month, int day) {
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long yearOfEra = year - era * 400;
  const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(long days, std::tm& out) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long dayOfEra = days - era * 146097;
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long shifted = (5 * dayOfYear + 2) / 153;
  out.tm_mday = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  out.tm_mon = static_cast<int>(shifted < 10 ? shifted + 2 : shifted - 10);
  out.tm_year = static_cast<int>(yearOfEra + era * 400 + (out.tm_mon <= 1) - 1900);
}

void NoteOffset(const std::tm& local, std::time_t now) {
#if defined(__GLIBC__) && defined(__USE_MISC)
  (void)now;
  const long offset = local.tm_gmtoff;
#else
  const long offset =
      DaysFromCivil(local.tm_year + 1900L, local.tm_mon + 1, local.tm_mday) * 86400 +
      local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec - static_cast<long>(now);
#endif
  // Stored only when it changes: one load per header otherwise.
  if (lastOffset.load(std::memory_order_relaxed) != offset) {
    lastOffset.store(offset, std::memory_order_relaxed);
  }
}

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
  FollowZoneChange();
  if (localtime_r(&now, &local) == nullptr) return 0;
#endif
  NoteOffset(local, now);
  return Format(local, out);
}

int FormatNowInLastZone(char* out) {
#if defined(_WIN32)
  const long long now = static_cast<long long>(std::time(nullptr));
#else
  // clock_gettime() is async-signal-safe, time() is not listed as such.
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  const long long now = static_cast<long long>(clock.tv_sec);
#endif
  const long long local = now + lastOffset.load(std::memory_order_relaxed);
  long long days = local / 86400;
  long long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  std::tm civil{};
  CivilFromDays(static_cast<long>(days), civil);
  civil.tm_hour = static_cast<int>(seconds / 3600);
  civil.tm_min = static_cast<int>(seconds / 60 % 60);
  civil.tm_sec = static_cast<int>(seconds % 60);
  return Format(civil, out);
}

}  // namespace KelMatTraceTime
