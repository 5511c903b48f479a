#include "platform/KelMatTraceTime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
#include <unistd.h>  // environ
#endif

#include "foundations/KelMatTraceDecimal.h"
#include "platform/KelMatTraceLock.h"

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

// The zone this thread last applied. All records here are trivially
// destructible: a thread_local with a destructor would keep the library from
// being unloaded.
struct ZoneRecord {
  bool applied;
  bool wasSet;     // TZ was set when last applied
  char text[256];  // the zone last applied, when set
#if !defined(_WIN32)
  char** environment;  // the environment array when TZ was last looked up
  size_t index;        // where TZ was found, or the array's length without it
  const char* entry;   // the "TZ=" entry, or the last entry when TZ was not found
  bool found;
#endif
};

#if defined(_WIN32)
// The C runtime reads TZ once, at its first conversion; _tzset() applies a
// zone set later, as localtime() on other systems does by itself.
const char* FindZone(ZoneRecord&) { return std::getenv("TZ"); }
void ApplyZone() { _tzset(); }
#else
// localtime() re-reads TZ at every call, localtime_r() need not: a zone set
// while the process runs would be ignored. tzset() applies it, but it also
// re-reads the zone file at every call while TZ is unset, so it runs only when
// this thread sees TZ differ from what it last applied.
//
// Finding TZ costs a search of the environment at every header. Instead this
// thread remembers where it found the variable, or how long the environment
// was without it and what its last entry was. setenv() and putenv() replace
// an entry's pointer, or append one at the end, or move the array; unsetenv()
// shifts the later entries down. So while the array is where it was and the
// remembered entry still stands at its place, TZ has not been set, changed or
// removed; its text is compared all the same, since a string given to
// putenv() may be edited in place. Measured: about 360 instructions a header.
// time_format_test follows every kind of change.
const char* FindZone(ZoneRecord& record) {
  char** const environment = environ;
  if (record.applied && environment == record.environment && environment != nullptr) {
    if (record.found && environment[record.index] == record.entry) return record.entry + 3;
    if (!record.found && environment[record.index] == nullptr &&
        (record.index == 0 || environment[record.index - 1] == record.entry)) {
      return nullptr;
    }
  }
  record.environment = environment;
  record.found = false;
  size_t i = 0;
  for (; environment != nullptr && environment[i] != nullptr; ++i) {
    const char* const e = environment[i];
    if (e[0] == 'T' && e[1] == 'Z' && e[2] == '=') {
      record.found = true;
      break;
    }
  }
  record.index = i;
  record.entry = record.found ? environment[i] : (i > 0 ? environment[i - 1] : nullptr);
  return record.found ? record.entry + 3 : nullptr;
}

void ApplyZone() { tzset(); }
#endif

// Applies TZ when it differs from what this thread last applied; returns true
// then, so that earlier conversions are stale.
bool FollowZoneChange(ZoneRecord& record) {
  const char* const zone = FindZone(record);
  if (record.applied && (zone != nullptr) == record.wasSet &&
      (zone == nullptr || std::strcmp(zone, record.text) == 0)) {
    return false;
  }
  ApplyZone();
  const size_t length = zone != nullptr ? std::strlen(zone) : 0;
  // A zone too long to record is looked up and applied at every header.
  record.applied = length < sizeof record.text;
  record.wasSet = zone != nullptr;
  if (record.applied && record.wasSet) std::memcpy(record.text, zone, length + 1);
  return true;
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

// The text of the last second this thread converted. The conversion and its
// text are the same for every reading of one second in one zone, so they are
// made once a second; the clock itself is read at every header. Measured:
// about 1,100 of 3,300 instructions a line.
struct SecondText {
  bool valid;
  std::time_t second;
  int length;
  char text[kTextLength];
};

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

namespace {
// One record per thread, so that one look-up of thread-local storage serves
// the whole header.
struct ThreadState {
  ZoneRecord zone;
  SecondText last;
};
thread_local ThreadState threadState;

// The record's address, looked up once a header: where the address is taken
// in place, the compiler looks it up again after every call.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
ThreadState*
ThisThreadsState() {
  return &threadState;
}
}  // namespace

int FormatNow(char* out) {
  const std::time_t now = std::time(nullptr);
  ThreadState& state = *ThisThreadsState();
  SecondText& last = state.last;
  bool zoneChanged;
  {
    // TZ is read beside the control calls' writes to the environment, which
    // hold the same lock.
    const KelMatTraceLock::Guard guard;
    zoneChanged = FollowZoneChange(state.zone);
  }
  if (last.valid && !zoneChanged && last.second == now) {
    std::memcpy(out, last.text, static_cast<size_t>(last.length));
    return last.length;
  }
  std::tm local{};
  // localtime() shares one static buffer between all threads; use the
  // reentrant form of each platform.
#if defined(_WIN32)
  if (localtime_s(&local, &now) != 0) return 0;
#else
  if (localtime_r(&now, &local) == nullptr) return 0;
#endif
  NoteOffset(local, now);
  last.length = Format(local, out);
  std::memcpy(last.text, out, static_cast<size_t>(last.length));
  last.second = now;
  last.valid = true;
  return last.length;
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
