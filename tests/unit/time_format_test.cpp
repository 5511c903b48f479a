// The time stamp is formatted by hand; it must be the very text strftime gives
// for "%D@%T", in every zone, across daylight-saving changes and the turns of
// a year and a century.
// POSIX only: zone database names in TZ, localtime_r and tm_gmtoff.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "TraceEnvironment.h"
#include "trace/KelMatTraceTime.h"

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
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    char text[KelMatTraceTime::kTextLength];
    const int length = KelMatTraceTime::FormatNow(text);
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;  // the second turned meanwhile: try again
    EXPECT_EQ(std::string(text, static_cast<size_t>(length)), Reference(Local(before)));
    return;
  }
  FAIL() << "the clock kept turning";
}

}  // namespace
#endif
