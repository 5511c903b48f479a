#include "platform/KelMatTraceTime.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "foundations/KelMatTraceDecimal.h"
#include "foundations/KelMatTraceInline.h"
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

// The last second converted, its text and its zone, published for the
// headers of a process with threads, which copy a text without the lock.
// Written under the trace lock, with `sequence` odd meanwhile; a reader keeps
// what it copied only when the sequence it started from, an even one, is
// still there after the copy. Every field is an atomic, read and written
// relaxed, so that a copy made beside a write is a mix of old and new values,
// never undefined behaviour; every length taken from it is bounded before it
// is used. Each publication is a zone, a second and that second's text in
// that zone: whichever a reader finds, it is right for that zone and second.
constexpr unsigned kZoneLength = 0xff;  // the zone's length, below kZoneWords * 8
constexpr unsigned kZoneSet = 0x100;    // TZ was set
constexpr unsigned kPublished = 0x200;  // not before the first conversion
constexpr int kZoneWords = sizeof AppliedZone::text / 8;
constexpr int kTextWords = 3;
static_assert(kTextWords * 8 >= kTextLength && kTextWords * 8 < kTextLength + 8,
              "the second's text fills its words");

struct Published {
  alignas(64) std::atomic<unsigned long> sequence;
  std::atomic<unsigned> state;
  std::atomic<std::time_t> second;
  std::atomic<std::uint64_t> text[kTextWords];
  std::atomic<std::uint64_t> zone[kZoneWords];
};
Published published;

// Publishes `text`, the second `now` in the zone last applied. Under the
// trace lock, after the conversion.
void Publish(std::time_t now, const char* text) {
  const AppliedZone& zone = appliedZone;
  if (!zone.applied) return;  // a zone too long to record: the last one stays
  const unsigned long sequence = published.sequence.load(std::memory_order_relaxed);
  published.sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  unsigned state = kPublished;
  if (zone.wasSet) {
    const size_t length = std::strlen(zone.text);
    state |= kZoneSet | static_cast<unsigned>(length);
    std::uint64_t words[kZoneWords] = {};
    std::memcpy(words, zone.text, length);
    for (size_t i = 0; i <= length / 8; ++i) {
      published.zone[i].store(words[i], std::memory_order_relaxed);
    }
  }
  std::uint64_t words[kTextWords] = {};
  std::memcpy(words, text, kTextLength);
  for (int i = 0; i < kTextWords; ++i) published.text[i].store(words[i], std::memory_order_relaxed);
  published.second.store(now, std::memory_order_relaxed);
  published.state.store(state, std::memory_order_relaxed);
  published.sequence.store(sequence + 2, std::memory_order_release);
}

#if !defined(_WIN32)
// Copies the published text into `out` (kTextLength bytes, which it may
// overwrite otherwise) when it is that of the second `now` in the zone
// `value`, TZ as it is now.
KELMAT_ALWAYS_INLINE bool CopyPublished(const char* value, std::time_t now, char* out) {
  const unsigned long before = published.sequence.load(std::memory_order_acquire);
  const unsigned state = published.state.load(std::memory_order_relaxed);
  if ((before & 1) != 0 || (state & kPublished) == 0 ||
      ((state & kZoneSet) != 0) != (value != nullptr) ||
      published.second.load(std::memory_order_relaxed) != now) {
    return false;
  }
  std::uint64_t zone[kZoneWords];
  const unsigned length = state & kZoneLength;
  if (value != nullptr) {
    for (unsigned i = 0; i <= length / 8; ++i) {
      zone[i] = published.zone[i].load(std::memory_order_relaxed);
    }
  }
  const std::uint64_t text[kTextWords] = {published.text[0].load(std::memory_order_relaxed),
                                          published.text[1].load(std::memory_order_relaxed),
                                          published.text[2].load(std::memory_order_relaxed)};
  std::atomic_thread_fence(std::memory_order_acquire);
  if (published.sequence.load(std::memory_order_relaxed) != before) return false;
  if (value != nullptr) {
    char* const recorded = reinterpret_cast<char*>(zone);
    recorded[length] = '\0';
    if (std::strcmp(value, recorded) != 0) return false;
  }
  std::memcpy(out, text, kTextLength);
  return true;
}

// Where the headers of a process with threads mark their thread (its
// KelMatTraceLock::Self(), 0 when free) while they read TZ without the lock.
// A thread takes the slot its id leads to, or one of the next few; one cache
// line each, so that threads write only their own lines.
constexpr int kSlots = 64;  // a multiple of 4
constexpr int kProbes = 4;
struct alignas(64) Slot {
  std::atomic<std::uintptr_t> reader;
};
Slot slots[kSlots];
// Writes of the environment under way (EnvironmentWrite).
alignas(64) std::atomic<int> writers{0};

int FirstSlot(std::uintptr_t self) {
  // Thread ids are addresses far apart: the product brings their high bits
  // to the top.
  return static_cast<int>((static_cast<std::uint64_t>(self) * 0x9E3779B97F4A7C15ULL) >> 58);
}

// A reading of TZ without the lock, for as long as it lives; Began() false
// sends the caller to the locked path: a write of the environment is under
// way, or every slot tried was another thread's.
class ZoneReading {
 public:
  ZoneReading() noexcept : slot(nullptr), began(false) {
    const std::uintptr_t self = KelMatTraceLock::Self();
    const int first = FirstSlot(self);
    for (int probe = 0; probe < kProbes && slot == nullptr; ++probe) {
      std::atomic<std::uintptr_t>& reader = slots[(first + probe) & (kSlots - 1)].reader;
      std::uintptr_t seen = 0;
      if (reader.compare_exchange_strong(seen, self, std::memory_order_seq_cst)) {
        slot = &reader;
      } else if (seen == self) {
        // A handler inside this thread's own reading, which holds the
        // writers off until after the handler.
        began = true;
        return;
      }
    }
    if (slot == nullptr) return;
    // Read after the slot was taken, as a writer reads the slots after
    // counting itself: one of the two sees the other.
    if (writers.load(std::memory_order_seq_cst) != 0) {
      Leave();
      return;
    }
    began = true;
  }
  ~ZoneReading() { Leave(); }
  ZoneReading(const ZoneReading&) = delete;
  ZoneReading& operator=(const ZoneReading&) = delete;

  bool Began() const noexcept { return began; }

 private:
  void Leave() noexcept {
    if (slot == nullptr) return;
    slot->store(0, std::memory_order_release);
    slot = nullptr;
    // An asynchronous signal that found this thread reading was kept for now.
    KelMatTraceLock::LeftSection();
  }

  std::atomic<std::uintptr_t>* slot;  // taken by this reading, or null
  bool began;
};

// The child of a fork() has only the thread that forked: the others' slots
// are free.
void FreeSlotsInChild() {
  for (Slot& slot : slots) slot.reader.store(0, std::memory_order_relaxed);
}
const int forkHandler = pthread_atfork(nullptr, nullptr, &FreeSlotsInChild);

// In a process with threads, the text of a second already converted in the
// zone in force is copied without the lock, TZ being read beside no write of
// the library's; 0 sends the caller to the locked path.
KELMAT_OUT_OF_LINE int CopySecondWithoutLock(std::time_t now, char* out) {
  const ZoneReading reading;
  return reading.Began() && CopyPublished(FindZone(), now, out) ? kTextLength : 0;
}
#endif

// The text of the second `now` in the zone in force. Inlined into its one
// caller, as before the threads' path was added to it.
KELMAT_ALWAYS_INLINE int FormatSecond(std::time_t now, char* out) {
#if !defined(_WIN32)
  if (!KelMatTraceThreads::NoOtherThreadCanRun()) {
    const int length = CopySecondWithoutLock(now, out);
    if (length != 0) return length;
  }
#endif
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
  Publish(now, last.text);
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

#if defined(_WIN32)
EnvironmentWrite::EnvironmentWrite() noexcept : counted(false) {}
EnvironmentWrite::~EnvironmentWrite() = default;
bool ThisThreadReadsTheZone() noexcept { return false; }
#else
namespace {

// Waits for the reading of another thread marked in `slot` to end; a mark of
// this thread's own is a reading that a handler interrupted to make this
// call, which ends only after it.
KELMAT_OUT_OF_LINE void WaitForReading(const Slot& slot, std::uintptr_t self) {
  // A reading is a scan of the environment and a copy: a moment, unless its
  // thread was preempted.
  for (int spin = 0;; ++spin) {
    const std::uintptr_t reader = slot.reader.load(std::memory_order_seq_cst);
    if (reader == 0 || reader == self) return;
    if (spin >= 100) sched_yield();
  }
}

}  // namespace

EnvironmentWrite::EnvironmentWrite() noexcept : counted(false) {
  // No header reads without the lock while no other thread can run.
  if (KelMatTraceThreads::NoOtherThreadCanRun()) return;
  counted = true;
  writers.fetch_add(1, std::memory_order_seq_cst);
  // Almost always every slot is free: one look at all of them first.
  std::uintptr_t marked = 0;
  for (int i = 0; i < kSlots; i += 4) {
    marked |= slots[i].reader.load(std::memory_order_seq_cst) |
              slots[i + 1].reader.load(std::memory_order_seq_cst) |
              slots[i + 2].reader.load(std::memory_order_seq_cst) |
              slots[i + 3].reader.load(std::memory_order_seq_cst);
  }
  if (marked == 0) return;
  const std::uintptr_t self = KelMatTraceLock::Self();
  for (const Slot& slot : slots) WaitForReading(slot, self);
}

EnvironmentWrite::~EnvironmentWrite() {
  if (counted) writers.fetch_sub(1, std::memory_order_release);
}

bool ThisThreadReadsTheZone() noexcept {
  const std::uintptr_t self = KelMatTraceLock::Self();
  const int first = FirstSlot(self);
  for (int probe = 0; probe < kProbes; ++probe) {
    if (slots[(first + probe) & (kSlots - 1)].reader.load(std::memory_order_relaxed) == self) {
      return true;
    }
  }
  return false;
}
#endif

}  // namespace KelMatTraceTime
