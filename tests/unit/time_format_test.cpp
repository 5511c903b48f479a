// The time stamp is formatted by hand; it must be the very text strftime gives
// for "%D@%T", in every zone, across daylight-saving changes and the turns of
// a year and a century.
// POSIX only: zone database names in TZ, localtime_r and tm_gmtoff.
#if !defined(_WIN32)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ChildProcess.h"
#include "TraceEnvironment.h"
#include "WithinOneSecond.h"
#include "platform/KelMatTraceTime.h"

namespace {
// While `clockFixed`, the second that CLOCK_REALTIME reads in this process.
std::atomic<bool> clockFixed{false};
std::atomic<long long> fixedSecond{0};
}  // namespace

// The clock of this test program: the library's handler reads the time with
// clock_gettime(), which a test sets here to the instants it wants to see.
extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
  using Function = int (*)(clockid_t, timespec*);
  static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (clock != CLOCK_REALTIME || !clockFixed.load()) return next(clock, now);
  now->tv_sec = static_cast<time_t>(fixedSecond.load());
  now->tv_nsec = 0;
  return 0;
}

namespace {

using kelmat_test::ScopedZone;

std::tm Local(std::time_t t) {
  std::tm local{};
  EXPECT_NE(localtime_r(&t, &local), nullptr) << t;
  return local;
}

std::string Reference(const std::tm& local) {
  char text[30];
  const size_t length = std::strftime(text, sizeof text, "%D@%T", &local);
  return std::string(text, length);
}

std::string Ours(const std::tm& local) {
  char text[KelMatTraceTime::kTextLength];
  return std::string(text, static_cast<size_t>(KelMatTraceTime::Format(local, text)));
}

// Zones with whole-hour, half-hour and quarter-hour offsets, a 30-minute
// daylight-saving shift, southern-hemisphere summers, a day skipped at the
// date line, and a POSIX rule without a database file.
const char* const kZones[] = {
    "UTC0",
    "America/New_York",
    "Europe/Berlin",
    "Australia/Lord_Howe",
    "Asia/Kathmandu",
    "America/Sao_Paulo",
    "Pacific/Apia",
    "Asia/Kolkata",
    "EST5EDT,M3.2.0,M11.1.0",
};

constexpr std::time_t kDay = 86400;
constexpr std::time_t kFrom = -2208988800LL;  // 1900-01-01 UTC
constexpr std::time_t kTo = 4133980800LL;     // 2101-01-01 UTC

void ExpectSameAround(std::time_t t, int seconds) {
  for (std::time_t s = t - seconds; s <= t + seconds; ++s) {
    const std::tm local = Local(s);
    ASSERT_EQ(Ours(local), Reference(local)) << "at " << s;
  }
}

TEST(TimeFormat, SameTextAsStrftimeAtRandomInstants) {
  std::mt19937_64 random(20211123);
  std::uniform_int_distribution<std::time_t> instant(kFrom, kTo);
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    for (int i = 0; i < 20000; ++i) {
      const std::tm local = Local(instant(random));
      ASSERT_EQ(Ours(local), Reference(local));
    }
  }
}

TEST(TimeFormat, SameTextAsStrftimeAcrossDaylightSavingChanges) {
  int changes = 0;
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    // Day by day from 1970 to 2040; each change of the UTC offset is narrowed
    // to its second and checked on both sides.
    long previous = Local(0).tm_gmtoff;
    for (std::time_t day = kDay; day < 2208988800LL; day += kDay) {
      const long offset = Local(day).tm_gmtoff;
      if (offset == previous) continue;
      std::time_t before = day - kDay;
      std::time_t after = day;
      while (after - before > 1) {
        const std::time_t middle = before + (after - before) / 2;
        (Local(middle).tm_gmtoff == previous ? before : after) = middle;
      }
      ExpectSameAround(after, 3);
      previous = offset;
      ++changes;
    }
  }
  EXPECT_GT(changes, 500);  // the zones above change their clocks that often
}

TEST(TimeFormat, SameTextAsStrftimeAtTheTurnsOfYearsAndCenturies) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    for (int year : {1900, 1901, 1970, 1971, 1999, 2000, 2001, 2010, 2038, 2099, 2100, 2101}) {
      std::tm midnight{};
      midnight.tm_year = year - 1900;
      midnight.tm_mday = 1;
      midnight.tm_isdst = -1;
      const std::time_t t = std::mktime(&midnight);
      ASSERT_NE(t, static_cast<std::time_t>(-1)) << year;
      ExpectSameAround(t, 3);
      // The two-digit year of the new year must have turned.
      EXPECT_EQ(Ours(Local(t)).substr(6, 2), Reference(Local(t)).substr(6, 2));
    }
  }
}

TEST(TimeFormat, NowIsTheLocalTimeOfTheClockReading) {
  ScopedZone scoped("Asia/Kathmandu");  // +05:45: a UTC stamp would not pass
  char text[KelMatTraceTime::kTextLength];
  int length = 0;
  const auto before =
      kelmat_test::WithinOneSecond([&] { length = KelMatTraceTime::FormatNow(text); });
  ASSERT_TRUE(before) << "the clock kept turning";
  EXPECT_EQ(std::string(text, static_cast<size_t>(length)), Reference(Local(*before)));
}

// With milliseconds, the seconds and their thousandths come from one reading
// of the wall clock: the stamp lies between the readings taken around it.
TEST(TimeFormat, MillisecondsFollowTheSecondsOfTheSameReading) {
  ScopedZone scoped("UTC0");
  const auto millis = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  int compared = 0;
  for (int i = 0; i < 200; ++i) {
    timespec before{};
    timespec after{};
    char text[KelMatTraceTime::kTextLength + KelMatTraceTime::kMillisecondsLength];
    clock_gettime(CLOCK_REALTIME, &before);
    const int length = KelMatTraceTime::FormatNow(text, true);
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_EQ(length, KelMatTraceTime::kTextLength + KelMatTraceTime::kMillisecondsLength);
    if (before.tv_sec != after.tv_sec) continue;  // the second turned meanwhile
    const std::string stamp(text, static_cast<size_t>(length));
    EXPECT_EQ(stamp.substr(0, KelMatTraceTime::kTextLength), Reference(Local(before.tv_sec)));
    ASSERT_EQ(stamp[KelMatTraceTime::kTextLength], '.') << stamp;
    ASSERT_EQ(std::strspn(stamp.c_str() + KelMatTraceTime::kTextLength + 1, "0123456789"), 3u)
        << stamp;
    const long long shown = static_cast<long long>(before.tv_sec) * 1000 +
                            std::atoi(stamp.c_str() + KelMatTraceTime::kTextLength + 1);
    EXPECT_LE(millis(before), shown) << stamp;
    EXPECT_LE(shown, millis(after)) << stamp;
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

TEST(TimeFormat, TheHandlersStampIsTheLocalTimeOfTheClockInTheZoneOfTheLastHeader) {
  // The handler cannot convert: it adds the offset the last header met to
  // the clock and turns days into a date itself. Every day of years around
  // the turns of centuries, leap years and 1970, at its first and last
  // second, in zones east and west of UTC.
  for (const char* zone : {"UTC0", "XST-5:30", "YST+9:45"}) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    char text[KelMatTraceTime::kTextLength];
    KelMatTraceTime::FormatNow(text);  // a header: the zone's offset is noted
    const long offset = Local(0).tm_gmtoff;
    for (int year : {1900, 1901, 1969, 1970, 2000, 2024, 2027, 2100}) {
      std::tm first{};
      first.tm_year = year - 1900;
      first.tm_mday = 1;
      const std::time_t start = timegm(&first) - offset;  // local midnight
      for (int day = 0; day < 366; ++day) {
        for (int second : {0, 86399}) {
          const std::time_t t = start + day * kDay + second;
          fixedSecond = t;
          clockFixed = true;
          const int length = KelMatTraceTime::FormatNowInLastZone(text);
          clockFixed = false;
          ASSERT_EQ(std::string(text, static_cast<size_t>(length)), Reference(Local(t)))
              << "at " << t;
        }
      }
    }
  }
}

// FormatNow() against localtime(), which looks TZ up at every call, read in
// the same second; "" when the clock kept turning.
std::pair<std::string, std::string> NowAndReference() {
  char text[KelMatTraceTime::kTextLength];
  int length = 0;
  const auto before =
      kelmat_test::WithinOneSecond([&] { length = KelMatTraceTime::FormatNow(text); });
  if (!before) return {"", ""};
  char reference[32];
  std::strftime(reference, sizeof reference, "%D@%T", std::localtime(&*before));
  return {std::string(text, static_cast<size_t>(length)), reference};
}

TEST(TimeFormat, EachStampReadsTheClockAnew) {
  // The text of one second is reused, the reading of the clock never: a stamp
  // taken after the second turned shows the new second.
  ScopedZone scoped("UTC0");
  const auto [first, firstReference] = NowAndReference();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, firstReference);
  const std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) {
  }
  const auto [second, secondReference] = NowAndReference();
  EXPECT_EQ(second, secondReference);
  EXPECT_NE(second, first);
}

TEST(TimeFormat, FollowsEveryKindOfChangeToTheZone) {
  // Each step changes the environment the way an application may; the next
  // stamp must be in the zone localtime() then uses. The zones are hours
  // apart, so a stamp in a stale zone differs.
  ScopedZone scoped("UTC0");
  static char edited[] = "TZ=AAA-3";  // a putenv() string, edited in place below
  const std::vector<std::string> added = {"KELMAT_ZONE_TEST_A", "KELMAT_ZONE_TEST_B",
                                          "KELMAT_ZONE_TEST_C"};
  struct Step {
    const char* what;
    void (*change)();
  };
  const Step steps[] = {
      {"TZ replaced", [] { setenv("TZ", "BBB+7", 1); }},
      {"a variable added after TZ", [] { setenv("KELMAT_ZONE_TEST_A", "1", 1); }},
      {"TZ removed", [] { unsetenv("TZ"); }},
      {"a variable removed and TZ added: the environment keeps its length",
       [] {
         unsetenv("KELMAT_ZONE_TEST_A");
         setenv("TZ", "CCC-11", 1);
       }},
      {"a variable added after TZ again", [] { setenv("KELMAT_ZONE_TEST_A", "1", 1); }},
      {"a variable removed, then TZ removed and set in its place",
       [] {
         unsetenv("KELMAT_ZONE_TEST_A");
         unsetenv("TZ");
         setenv("KELMAT_ZONE_TEST_B", "1", 1);
         unsetenv("KELMAT_ZONE_TEST_B");
         setenv("TZ", "DDD+2", 1);
       }},
      {"TZ given by putenv", [] { putenv(edited); }},
      {"the putenv string edited in place", [] { std::memcpy(edited, "TZ=EEE+9", 8); }},
      {"back to an earlier zone", [] { setenv("TZ", "BBB+7", 1); }},
      {"many variables added, the array moves",
       [] {
         for (int i = 0; i < 200; ++i)
           setenv(("KELMAT_ZONE_TEST_MANY_" + std::to_string(i)).c_str(), "1", 1);
       }},
      {"TZ removed with the array moved", [] { unsetenv("TZ"); }},
      {"TZ set once more", [] { setenv("TZ", "FFF-1", 1); }},
  };
  for (const Step& step : steps) {
    step.change();
    const auto [now, reference] = NowAndReference();
    ASSERT_FALSE(now.empty()) << "the clock kept turning";
    EXPECT_EQ(now, reference) << step.what;
  }
  for (const std::string& name : added) unsetenv(name.c_str());
  for (int i = 0; i < 200; ++i) unsetenv(("KELMAT_ZONE_TEST_MANY_" + std::to_string(i)).c_str());
}

TEST(TimeFormat, FollowsTheZoneHoweverTheEnvironmentWasRearranged) {
  // Other variables are removed and added around a new TZ, with no stamp in
  // between; the next stamp must be in the new zone. In each row the
  // environment ends as long as it was, with its last entry back in place.
  static char lastByPutenv[] = "KELMAT_ZONE_TEST_LAST=by putenv";
  static char zoneByPutenv[] = "TZ=KZD+9";
  struct Row {
    const char* what;
    void (*before)();  // the environment at the stamp before the change
    void (*change)();
  };
  const Row rows[] = {
      {"an earlier variable removed, the last one removed and set again to its value, TZ set "
       "between",
       [] {
         setenv("KELMAT_ZONE_TEST_EARLY", "1", 1);
         setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
       },
       [] {
         unsetenv("KELMAT_ZONE_TEST_EARLY");
         unsetenv("KELMAT_ZONE_TEST_LAST");
         setenv("TZ", "KZA-7", 1);
         setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
       }},
      {"the same with the last entry given again by putenv",
       [] {
         setenv("KELMAT_ZONE_TEST_EARLY", "1", 1);
         putenv(lastByPutenv);
       },
       [] {
         unsetenv("KELMAT_ZONE_TEST_EARLY");
         unsetenv("KELMAT_ZONE_TEST_LAST");
         setenv("TZ", "KZB+5", 1);
         putenv(lastByPutenv);
       }},
      {"three earlier variables removed, two others added, TZ set between",
       [] {
         setenv("KELMAT_ZONE_TEST_EARLY", "1", 1);
         setenv("KELMAT_ZONE_TEST_EARLY_2", "1", 1);
         setenv("KELMAT_ZONE_TEST_EARLY_3", "1", 1);
         setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
       },
       [] {
         unsetenv("KELMAT_ZONE_TEST_EARLY");
         unsetenv("KELMAT_ZONE_TEST_EARLY_2");
         unsetenv("KELMAT_ZONE_TEST_EARLY_3");
         unsetenv("KELMAT_ZONE_TEST_LAST");
         setenv("TZ", "KZC-3", 1);
         setenv("KELMAT_ZONE_TEST_OTHER", "1", 1);
         setenv("KELMAT_ZONE_TEST_OTHER_2", "1", 1);
         setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
       }},
      {"TZ given by putenv between",
       [] {
         setenv("KELMAT_ZONE_TEST_EARLY", "1", 1);
         setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
       },
       [] {
         unsetenv("KELMAT_ZONE_TEST_EARLY");
         unsetenv("KELMAT_ZONE_TEST_LAST");
         putenv(zoneByPutenv);
         setenv("KELMAT_ZONE_TEST_LAST", "1", 1);
       }},
  };
  const char* const names[] = {"KELMAT_ZONE_TEST_EARLY",   "KELMAT_ZONE_TEST_EARLY_2",
                               "KELMAT_ZONE_TEST_EARLY_3", "KELMAT_ZONE_TEST_OTHER",
                               "KELMAT_ZONE_TEST_OTHER_2", "KELMAT_ZONE_TEST_LAST"};
  for (const Row& row : rows) {
    ScopedZone unset(nullptr);
    row.before();
    const auto [before, beforeReference] = NowAndReference();
    ASSERT_FALSE(before.empty()) << "the clock kept turning";
    EXPECT_EQ(before, beforeReference) << row.what;
    row.change();
    const auto [after, afterReference] = NowAndReference();
    ASSERT_FALSE(after.empty()) << "the clock kept turning";
    EXPECT_EQ(after, afterReference) << row.what;
    for (const char* name : names) unsetenv(name);
  }
}

TEST(TimeFormat, FindsTheZoneWhereGetenvDoes) {
  // Environments laid out by hand: TZ at every place of the four-entry step,
  // absent, twice, empty, and entries that begin like it without being it.
  const std::vector<std::vector<const char*>> layouts = {
      {},
      {"TZ=KZA-1"},
      {"A=1", "TZ=KZA-1"},
      {"A=1", "B=2", "TZ=KZA-1"},
      {"A=1", "B=2", "C=3", "TZ=KZA-1"},
      {"A=1", "B=2", "C=3", "D=4", "TZ=KZA-1"},
      {"A=1", "B=2", "C=3", "D=4", "E=5", "F=6", "G=7", "TZ=KZA-1", "H=8"},
      {"A=1", "B=2", "C=3", "D=4", "E=5"},
      {"TZ=KZA-1", "TZ=KZB-2"},
      {"T", "", "TZ", "TZX=1", "TX=1", "=TZ=1", "tz=KZC-3", "TZ=", "TZ=KZB-2"},
      {"T", "TZ", "TZZ=1", "Z=TZ=1"},
      {"TZ==KZD-4"},
  };
  char** const saved = environ;
  for (const std::vector<const char*>& layout : layouts) {
    std::vector<std::string> texts(layout.begin(), layout.end());
    std::vector<char*> entries;
    for (std::string& text : texts) entries.push_back(text.data());
    entries.push_back(nullptr);
    environ = entries.data();
    const char* const expected = std::getenv("TZ");
    const char* const found = KelMatTraceTime::FindZone();
    environ = saved;
    std::string where;
    for (const char* entry : layout) where += std::string("\"") + entry + "\" ";
    EXPECT_EQ(found, expected) << where;
  }
  environ = nullptr;
  const char* const expected = std::getenv("TZ");
  const char* const found = KelMatTraceTime::FindZone();
  environ = saved;
  EXPECT_EQ(found, expected) << "no environment at all";
}

TEST(Threads, StampsFollowTheZoneBesideControlCalls) {
  // Eight threads trace while three make control calls, which rewrite the
  // environment under the library's lock; between phases the application
  // rearranges the environment and changes TZ while every thread waits. Each
  // line must be whole and stamped in its phase's zone, within its phase.
  // Headers look TZ up without the lock. In the second row every phase has a
  // zone of its own, and one control thread takes the trace file away and
  // gives it back, call after call: each time back its variable is added to
  // the environment anew, and setenv() moves the environment's array (under
  // AddressSanitizer always, keeping the old one poisoned) while headers,
  // made long by a long environment, look TZ up in it. Lines started
  // meanwhile go to standard output; those started for the file and ended
  // after it was taken away are dropped, so only what arrives is checked.
  const int phases = 8;
  const int lines = 200;
  const std::string all = std::to_string(phases * 8 * lines);
  const std::string verdict = "lines=" + all + " whole=" + all + " in_zone=" + all;
  struct Row {
    const char* what;
    bool moving;
    std::string expected;
  };
  const Row rows[] = {
      {"control calls that replace their variables", false, verdict + "\n"},
      {"a control thread that adds the trace file's variable again and again", true,
       "broken=0 out_of_zone=0 phases=" + std::to_string(phases) + " failed=0\n"},
  };
  for (const Row& row : rows) {
    kelmat_test::TempDir dir;
    const std::string file = dir.File("trace.txt");
    std::vector<std::string> args = {file, std::to_string(phases), std::to_string(lines)};
    kelmat_test::EnvChanges env = {{"KelMatTrace", "1"},
                                   {"KelMatTraceLvl", "INFO"},
                                   {"KelMatTraceOut", file},
                                   {"TZ", std::nullopt}};
    if (row.moving) {
      args.push_back(dir.File("out.txt"));
      env["KelMatTraceAppend"] = "1";
    }
    const auto r = kelmat_test::RunChild(ZONE_DRIVER_PATH, args, env);
    EXPECT_EQ(r.exitCode, 0) << row.what;
    EXPECT_EQ(r.err, "") << row.what;
    EXPECT_EQ(r.out, row.expected) << row.what;
  }
}

}  // namespace
#endif
