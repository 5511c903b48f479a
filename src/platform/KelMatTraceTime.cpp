#include "platform/KelMatTraceTime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "foundations/KelMatTraceDecimal.h"
#include "platform/KelMatTraceLock.h"
#include "platform/KelMatTraceWindows.h"

namespace KelMatTraceTime {
namespace {

// Two decimal digits of a value taken modulo 100, as %m, %d, %y, %H, %M and %S
// print in-range fields.
char* TwoDigits(char* out, int value) {
  value %= 100;
  if (value < 0) value += 100;
  out[0] = KelMatTraceDecimal::kPairs[2 * value];
  out[1] = KelMatTraceDecimal::kPairs[2 * value + 1];
  return out + 2;
}

// The zone last applied, for the whole process, read and written under the
// trace lock only. `generation` counts the zones applied, so that the text of
// a second made in an earlier zone is known to be stale.
struct AppliedZone {
  bool applied;    // false before the first header, and while TZ is too long to record
  bool wasSet;     // TZ was set when last applied
  char text[256];  // its value then, when set
  unsigned long generation;
};
AppliedZone appliedZone{};

#if defined(_WIN32)
// The C runtime reads TZ once, at its first conversion; _tzset() applies a
// zone set later, as localtime() on other systems does by itself.
void ApplyZone() { _tzset(); }
#else
// localtime() re-reads TZ at every call, localtime_r() need not: a zone set
// while the process runs would be ignored. tzset() applies it, but it also
// re-reads the zone file at every call while TZ is unset, so it runs only when
// TZ differs from what was last applied.
void ApplyZone() { tzset(); }
#endif

}  // namespace

const char* FindZone() noexcept {
#if defined(_WIN32)
  return std::getenv("TZ");
#else
  // What getenv("TZ") answers: the value of the first entry that begins
  // with "TZ=", from the array as it is now. Almost every entry fails at its
  // first byte, so the scan tests that byte alone, four entries a step; each
  // entry is at least its terminating byte, so nothing past it is read.
  char* const* entry = environ;
  if (entry == nullptr) return nullptr;
  for (;; entry += 4) {
    for (int i = 0; i < 4; ++i) {
      const char* const text = entry[i];
      if (text == nullptr) return nullptr;
      if (text[0] == 'T' && text[1] == 'Z' && text[2] == '=') return text + 3;
    }
  }
#endif
}

namespace {

// Applies TZ when it differs from what was last applied, and returns the
// generation of the zone in force. Called under the trace lock.
//
// TZ is looked up anew at every header. A remembered place in the environment
// cannot be trusted: setenv() and unsetenv() move entries and reallocate the
// array, and a shorter array may take the freed one's address, so a memo that
// checks the address and an entry read stale zones and past the array's end.
unsigned long FollowZoneChange() {
  AppliedZone& zone = appliedZone;
  const char* const value = FindZone();
  if (zone.applied && (value != nullptr) == zone.wasSet &&
      (value == nullptr || std::strcmp(value, zone.text) == 0)) {
    return zone.generation;
  }
  {
    // tzset() opens the zone file, a cancellation point; the lock keeps this
    // thread from being cancelled only in a process with threads.
    const KelMatTraceLock::NoCancel noCancel;
    ApplyZone();
  }
  const size_t length = value != nullptr ? std::strlen(value) : 0;
  // A zone too long to record is looked up and applied at every header.
  zone.applied = length < sizeof zone.text;
  zone.wasSet = value != nullptr;
  if (zone.applied && zone.wasSet) std::memcpy(zone.text, value, length + 1);
  return ++zone.generation;
}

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

// The text of the last second converted, for the whole process, read and
// written under the trace lock only. The conversion and its text are the same
// for every reading of one second in one zone, so they are made once a
// second; the clock itself is read at every header. Not a thread_local: the library keeps no
// thread-local storage, which would take room in the static block that other
// modules may have used up, or leave dynamic blocks behind at an unload.
struct SecondText {
  bool valid;
  std::time_t second;
  unsigned long zone;  // the generation of the zone it was converted in
  char text[kTextLength];
};
SecondText lastSecond{};

// The text of the second `now` in the zone in force.
int FormatSecond(std::time_t now, char* out) {
  // TZ is read beside the control calls' writes to the environment, which
  // hold the same lock. The conversion holds it too: a fork() waits for the
  // lock, so it never copies the C library's zone state, and the lock that
  // guards it, while another thread is converting; the child would wait for
  // that lock at its first conversion.
  const KelMatTraceLock::Guard guard;
  const unsigned long zone = FollowZoneChange();
  SecondText& last = lastSecond;
  if (last.valid && last.zone == zone && last.second == now) {
    // Every text made is kTextLength long: a copy of known size, made inline.
    std::memcpy(out, last.text, kTextLength);
    return kTextLength;
  }
  std::tm local{};
  {
    // A conversion may read the zone file, a cancellation point; the lock
    // keeps this thread from being cancelled only in a process with threads.
    const KelMatTraceLock::NoCancel noCancel;
    // localtime() shares one static buffer between all threads; use the
    // reentrant form of each platform.
#if defined(_WIN32)
    if (localtime_s(&local, &now) != 0) return 0;
#else
    if (localtime_r(&now, &local) == nullptr) return 0;
#endif
  }
  NoteOffset(local, now);
  const int length = Format(local, out);
  std::memcpy(last.text, out, kTextLength);
  last.second = now;
  last.zone = zone;
  last.valid = true;
  return length;
}

// The wall clock in seconds and milliseconds, from one reading.
std::time_t ReadMilliseconds(int& milliseconds) {
#if defined(_WIN32)
  // 100 ns intervals since 1601-01-01, 11,644,473,600 s before 1970.
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const unsigned long long sinceEpoch = ticks - 116444736000000000ULL;
  milliseconds = static_cast<int>(sinceEpoch / 10000 % 1000);
  return static_cast<std::time_t>(sinceEpoch / 10000000);
#else
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  milliseconds = static_cast<int>(clock.tv_nsec / 1000000);
  return clock.tv_sec;
#endif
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

int FormatNow(char* out, bool milliseconds) {
  // One call of FormatSecond(), which is then inlined: the plain stamp costs
  // what it did before the milliseconds.
  int fraction = -1;
  const std::time_t now = milliseconds ? ReadMilliseconds(fraction) : std::time(nullptr);
  const int length = FormatSecond(now, out);
  if (fraction < 0 || length == 0) return length;
  char* p = out + length;
  *p++ = '.';
  *p++ = static_cast<char>('0' + fraction / 100);
  return static_cast<int>(TwoDigits(p, fraction) - out);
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
