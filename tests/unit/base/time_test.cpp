/*
 * Checks a time type that pairs an instant with an offset from UTC: building it from calendar
 * fields or Unix counts, parsing and printing it, and computing with it. The instant and the
 * offset are tested apart, since two times can name the same instant and still compare unequal.
 * Tests that depend on the local zone hold a LocalZone object for their whole length, because the
 * zone is a setting of the process. Calendar work is checked far outside the usual years, where
 * rounding towards zero would go wrong.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Offsets are in seconds east of UTC.
constexpr int kPlus3 = 3 * 3600;

// Fixes the local zone for the tests that print zone names: New York rules
// as a POSIX TZ string, so no zone database is needed.
class LocalZone {
 public:
  // The old value is copied into a string, because the pointer from getenv need not survive the
  // setenv that follows. tzset then makes the C library read the new zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    // A TZ that was not set is removed again rather than set to an empty string, which the C
    // library treats differently.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Time, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.FormatRFC3339Nano().value(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.String(), "0001-01-01 00:00:00 +0000 UTC");
  // The zero time lies 719162 days of 86400 seconds before 1970.
  EXPECT_EQ(t.Unix(), -62135596800);
  CivilTime c = t.Civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.weekday, 1);  // Monday
  EXPECT_TRUE(Time::FromCivil(1, 1, 1, 0, 0, 0, 0, 0).IsZero());
  // The Unix epoch is an ordinary time, so IsZero does not mistake a Unix count of 0 for an unset
  // time.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// A time with its two printed forms: nano has the fraction without trailing zeros, whole cuts the
// fraction off. Nothing is rounded, so 23:59:59.999999999 on the last day of 1999 stays in 1999.
struct FormatCase {
  Time time;
  const char* nano;
  const char* whole;
};

TEST(Time, FormatRFC3339) {
  const FormatCase cases[] = {
      {Time::FromCivil(2024, 5, 6, 12, 0, 0, 500'000'000, kPlus3), "2024-05-06T12:00:00.5+03:00",
       "2024-05-06T12:00:00+03:00"},
      {Time::FromCivil(2024, 5, 6, 12, 0, 0, 500'000'000, 0), "2024-05-06T12:00:00.5Z", "2024-05-06T12:00:00Z"},
      {Time::FromCivil(2024, 5, 6, 12, 0, 0, 123'456'789, -(7 * 3600 + 30 * 60)), "2024-05-06T12:00:00.123456789-07:30",
       "2024-05-06T12:00:00-07:30"},
      {Time::FromCivil(2024, 5, 6, 23, 59, 59, 1'000, 0), "2024-05-06T23:59:59.000001Z", "2024-05-06T23:59:59Z"},
      {Time::FromCivil(1999, 12, 31, 23, 59, 59, 999'999'999, 0), "1999-12-31T23:59:59.999999999Z",
       "1999-12-31T23:59:59Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromCivil(0, 1, 1, 0, 0, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto nano = c.time.FormatRFC3339Nano();
    ASSERT_TRUE(nano.has_value()) << c.nano;
    EXPECT_EQ(*nano, c.nano);
    EXPECT_EQ(c.time.FormatRFC3339(), c.whole);
  }
}

TEST(Time, FormatFailsOutsideYearRange) {
  // The year is judged at the time's own offset. The third time is 9999-12-31 23:00 in UTC, but
  // one hour further east it is already the year 10000.
  for (Time t : {Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0), Time::FromCivil(-1, 12, 31, 0, 0, 0, 0, 0),
                 Time::FromCivil(9999, 12, 31, 23, 0, 0, 0, 0).In(3600)}) {
    auto r = t.FormatRFC3339Nano();
    ASSERT_FALSE(r.has_value()) << t.FormatRFC3339();
    EXPECT_EQ(ErrorText(r.error()), "Time.MarshalJSON: year outside of range [0,9999]");
  }
  // FormatRFC3339 has no error to return and prints such years as they are, a negative one with
  // its sign and four digits.
  EXPECT_EQ(Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0).FormatRFC3339(), "10000-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromCivil(-1, 12, 31, 0, 0, 0, 0, 0).FormatRFC3339(), "-0001-12-31T00:00:00Z");
}

TEST(Time, ParseKeepsOffset) {
  auto t = Time::ParseRFC3339("2024-05-06T12:00:00.5+03:00");
  ASSERT_TRUE(t.has_value()) << ErrorText(t.error());
  EXPECT_EQ(t->Offset(), kPlus3);
  EXPECT_EQ(t->Nanosecond(), 500'000'000);
  EXPECT_EQ(t->Civil().hour, 12);
  EXPECT_EQ(t->FormatRFC3339Nano().value(), "2024-05-06T12:00:00.5+03:00");
  // Equality includes the offset, so instants are compared by taking both to UTC: 12:00 at +03:00
  // is 09:00.
  EXPECT_EQ(t->UTC(), Time::FromCivil(2024, 5, 6, 9, 0, 0, 500'000'000, 0));
  EXPECT_FALSE(*t == Time::FromCivil(2024, 5, 6, 9, 0, 0, 500'000'000, 0));  // offsets differ
  EXPECT_EQ(*t, Time::FromCivil(2024, 5, 6, 12, 0, 0, 500'000'000, kPlus3));
}

TEST(Time, ParseRoundTrip) {
  // These texts are already in canonical form, so printing must give back the same characters. The
  // row for 9999 with -23:59 falls in the year 10000 in UTC, yet still prints because its local
  // year is in range.
  const char* texts[] = {
      "2024-05-06T12:00:00Z",
      "2024-05-06T12:00:00.123456789Z",
      "2024-05-06T12:00:00.1-07:30",
      "2024-02-29T00:00:00+14:00",
      "0001-01-01T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999-23:59",
      "1970-01-01T00:00:00.000000001+00:01",
  };
  for (const char* text : texts) {
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << ErrorText(t.error());
    EXPECT_EQ(t->FormatRFC3339Nano().value(), text);
  }
}

TEST(Time, ParseNormalizes) {
  // Trailing zeros, "+00:00" and a comma are accepted, and print canonically.
  auto t = Time::ParseRFC3339("2024-05-06T12:00:00.500+00:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->FormatRFC3339Nano().value(), "2024-05-06T12:00:00.5Z");
  // Of the thirteen digits only the first nine count, as a nanosecond is the finest step.
  auto many = Time::ParseRFC3339("2024-05-06T12:00:00.1234567891234Z");
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->Nanosecond(), 123'456'789);
  auto comma = Time::ParseRFC3339("2024-05-06T12:00:00,25Z");
  ASSERT_TRUE(comma.has_value());
  EXPECT_EQ(comma->Nanosecond(), 250'000'000);
}

TEST(Time, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // On a mismatch the message names the rest of the text and the layout element that was due
  // there. A dot without digits is no fraction, so ".Z" as a whole is held against the zone
  // element. Fields that read well but do not exist, such as February 29 in 2023 or second 60, get
  // a shorter message without the layout.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-06", R"(parsing time "2024-05-06" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2024-05-06 12:00:00Z",
       R"(parsing time "2024-05-06 12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 12:00:00Z" as "T")"},
      {"2024-05-06T12:00:00",
       R"(parsing time "2024-05-06T12:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-06T12:00:00.Z",
       R"(parsing time "2024-05-06T12:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-05-06T12:00:00Zx", R"(parsing time "2024-05-06T12:00:00Zx": extra text: "x")"},
      {"2024-13-06T12:00:00Z", R"(parsing time "2024-13-06T12:00:00Z": month out of range)"},
      {"2023-02-29T12:00:00Z", R"(parsing time "2023-02-29T12:00:00Z": day out of range)"},
      {"2024-05-06T24:00:00Z", R"(parsing time "2024-05-06T24:00:00Z": hour out of range)"},
      {"2024-05-06T12:60:00Z", R"(parsing time "2024-05-06T12:60:00Z": minute out of range)"},
      {"2024-05-06T12:00:60Z", R"(parsing time "2024-05-06T12:00:60Z": second out of range)"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(ErrorText(t.error()), c.error);
  }
}

TEST(Time, ParseLocalReadsTheLocalZone) {
  // POSIX counts offsets westwards, so the 5 means five hours behind UTC. Summer time runs from
  // the second Sunday in March to the first Sunday in November.
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* text;
    const char* rfc3339;  // the instant read, at the offset it was read with
  };
  // The text has no offset, so it comes from the rules for the date itself: -05:00 in February,
  // -04:00 in July.
  const Case cases[] = {
      {"2023-02-01T10:00:00", "2023-02-01T10:00:00-05:00"},
      {"2023-07-01T10:00:00", "2023-07-01T10:00:00-04:00"},  // summer time
      {"2023-02-01T7:05:09", "2023-02-01T07:05:09-05:00"},   // one-digit hour
      {"2023-02-01T10:00:00.250", "2023-02-01T10:00:00.25-05:00"},
      {"2023-02-01T10:00:00,5", "2023-02-01T10:00:00.5-05:00"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseLocal(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << ErrorText(t.error());
    EXPECT_EQ(t->FormatRFC3339Nano().value(), c.rfc3339) << c.text;
  }
}

TEST(Time, ParseLocalOrRFC3339OrNowSaysWhichFormRead) {
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  const FallbackTime local = ParseLocalOrRFC3339OrNow("2023-02-01T7:05:09");
  EXPECT_EQ(local.time.FormatRFC3339Nano().value(), "2023-02-01T07:05:09-05:00");
  EXPECT_EQ(local.local_error, nullptr);
  EXPECT_EQ(local.rfc3339_error, nullptr);
  EXPECT_FALSE(local.IsNow());

  const FallbackTime rfc3339 = ParseLocalOrRFC3339OrNow("2023-02-01T07:05:09.5+03:00");
  EXPECT_EQ(rfc3339.time.FormatRFC3339Nano().value(), "2023-02-01T07:05:09.5+03:00");
  // The local form is tried first, and its error is kept even though the second form succeeds. One
  // error alone therefore does not mean that the text was unreadable.
  EXPECT_EQ(ErrorText(rfc3339.local_error), R"(parsing time "2023-02-01T07:05:09.5+03:00": extra text: "+03:00")");
  EXPECT_EQ(rfc3339.rfc3339_error, nullptr);
  EXPECT_FALSE(rfc3339.IsNow());

  // The current time cannot be known exactly, so clock readings before and after the call enclose
  // it. Both comparisons accept an equal reading.
  const Time before = Time::Now();
  const FallbackTime now = ParseLocalOrRFC3339OrNow("01.02.2023 10:00");
  const Time after = Time::Now();
  EXPECT_NE(now.local_error, nullptr);
  EXPECT_EQ(
      ErrorText(now.rfc3339_error),
      R"(parsing time "01.02.2023 10:00" as "2006-01-02T15:04:05Z07:00": cannot parse "01.02.2023 10:00" as "2006")");
  EXPECT_TRUE(now.IsNow());
  EXPECT_FALSE(now.time.Before(before));
  EXPECT_FALSE(now.time.After(after));
}

TEST(Time, ParseLocalErrorsNameTheLocalLayout) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The local layout ends after the seconds, so a "Z" is extra text here, where the RFC 3339 form
  // asks for it.
  const Case cases[] = {
      {"2023-02-01T07:00:00Z", R"(parsing time "2023-02-01T07:00:00Z": extra text: "Z")"},
      {"01.02.2023 10:00",
       R"(parsing time "01.02.2023 10:00" as "2006-01-02T15:04:05": cannot parse "01.02.2023 10:00" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05": cannot parse "" as "2006")"},
      {"2023-02-01Tx:00:00",
       R"(parsing time "2023-02-01Tx:00:00" as "2006-01-02T15:04:05": cannot parse "x:00:00" as "15")"},
      {"2023-02-01T24:00:00", R"(parsing time "2023-02-01T24:00:00": hour out of range)"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseLocal(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(ErrorText(t.error()), c.error);
  }
}

TEST(Time, ParseRFC3339TakesAOneDigitHour) {
  auto t = Time::ParseRFC3339("2023-02-01T7:00:00Z");
  ASSERT_TRUE(t.has_value()) << ErrorText(t.error());
  // The short hour is accepted on input but printed with two digits.
  EXPECT_EQ(t->FormatRFC3339(), "2023-02-01T07:00:00Z");
}

// The last word is the zone's abbreviation if the offset is the one the local zone has at that
// moment; otherwise the numeric offset is repeated. Offset 0 prints as UTC even with a New York
// zone set.
TEST(Time, StringForm) {
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(Time::FromCivil(2009, 11, 10, 23, 0, 0, 0, 0).String(), "2009-11-10 23:00:00 +0000 UTC");
  EXPECT_EQ(Time::FromCivil(2009, 11, 10, 23, 0, 0, 123'456'700, 0).String(), "2009-11-10 23:00:00.1234567 +0000 UTC");
  EXPECT_EQ(Time::FromCivil(2009, 11, 10, 23, 0, 0, 0, kPlus3).String(), "2009-11-10 23:00:00 +0300 +0300");
  EXPECT_EQ(Time::FromCivil(2009, 1, 10, 8, 0, 0, 0, -5 * 3600).String(), "2009-01-10 08:00:00 -0500 EST");
  EXPECT_EQ(Time::FromCivil(2009, 7, 10, 8, 0, 0, 0, -4 * 3600).String(), "2009-07-10 08:00:00 -0400 EDT");
  // -0500 in July is not New York's offset then.
  EXPECT_EQ(Time::FromCivil(2009, 7, 10, 8, 0, 0, 0, -5 * 3600).String(), "2009-07-10 08:00:00 -0500 -0500");
}

TEST(Time, LocalOffset) {
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  Time winter = Time::FromCivil(2024, 1, 15, 12, 0, 0, 0, 0);
  Time summer = Time::FromCivil(2024, 7, 15, 12, 0, 0, 0, 0);
  EXPECT_EQ(LocalOffsetAt(winter.Unix()), -5 * 3600);
  EXPECT_EQ(LocalOffsetAt(summer.Unix()), -4 * 3600);
  EXPECT_EQ(winter.Local().Offset(), -5 * 3600);
  // Noon in UTC less five hours.
  EXPECT_EQ(winter.Local().Civil().hour, 7);
  // Local changes the offset and leaves the instant alone.
  EXPECT_EQ(winter.Local().UTC(), winter.UTC());
  Time now = Time::Now();
  EXPECT_EQ(now.Offset(), LocalOffsetAt(now.Unix()));
}

TEST(Time, UnixConversions) {
  Time t = Time::FromUnix(1'700'000'000, 5, kPlus3);
  EXPECT_EQ(t.Unix(), 1'700'000'000);
  EXPECT_EQ(t.UnixNano(), 1'700'000'000'000'000'005);
  EXPECT_EQ(t.Nanosecond(), 5);
  EXPECT_EQ(t.Offset(), kPlus3);
  EXPECT_EQ(t.UTC().FormatRFC3339Nano().value(), "2023-11-14T22:13:20.000000005Z");
  // The offset moves only the printed fields: 22:13:20 plus three hours is 01:13:20 on the next
  // day, while Unix above still gives the same count.
  EXPECT_EQ(t.FormatRFC3339Nano().value(), "2023-11-15T01:13:20.000000005+03:00");
  // One nanosecond before the epoch is second -1 with 999999999 nanoseconds. Dividing towards zero
  // would give second 0 and a negative fraction.
  EXPECT_EQ(Time::FromUnixNano(-1).FormatRFC3339Nano().value(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnix(0, -1).UnixNano(), -1);
  EXPECT_EQ(Time::FromUnix(0).Civil().weekday, 4);  // Thursday
}

TEST(Time, CivilRoundTripOverWideRange) {
  // Every 97th day from 5000 BC to 12000 AD, plus consecutive days must advance by one.
  Time prev = Time::FromCivil(-5000, 1, 1, 0, 0, 0, 0, 0);
  CivilTime pc = prev.Civil();
  EXPECT_EQ(pc.year, -5000);
  // 69999 steps of 97 days are about 18590 years, which leads from -5000 past the year 12000
  // checked at the end.
  for (int i = 1; i < 70000; ++i) {
    Time t = prev.Add(24h * 97);
    CivilTime c = t.Civil();
    Time back = Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, 0);
    ASSERT_TRUE(back == t) << c.year << "-" << c.month << "-" << c.day;
    // Since 97 is 13 weeks and 6 days, the weekday moves on by six at each step, and a lost or
    // doubled day would break the chain.
    ASSERT_EQ((pc.weekday + 97) % 7, c.weekday);
    prev = t;
    pc = c;
  }
  EXPECT_GT(pc.year, 12000);
}

TEST(Time, CivilKnownDates) {
  struct Case {
    // Seconds at midnight UTC. Weekdays count from Sunday as 0.
    int64_t unix;
    int64_t year;
    int month, day, weekday;
  };
  // Each row is checked in both directions. The rows cover the leap day of 2000, the day before
  // the zero time, and the years 0 and -1, as year 0 exists here and is a leap year.
  const Case cases[] = {
      {0, 1970, 1, 1, 4},
      {951782400, 2000, 2, 29, 2},
      {-62135596800 - 86400, 0, 12, 31, 0},  // 0000-12-31, a Sunday
      {-62167219200, 0, 1, 1, 6},            // 0000-01-01, a Saturday (leap year 0)
      {253402214400, 9999, 12, 31, 5},
      {-62198755200, -1, 1, 1, 5},
  };
  for (const auto& c : cases) {
    CivilTime got = Time::FromUnix(c.unix).Civil();
    EXPECT_EQ(got.year, c.year) << c.unix;
    EXPECT_EQ(got.month, c.month) << c.unix;
    EXPECT_EQ(got.day, c.day) << c.unix;
    EXPECT_EQ(got.weekday, c.weekday) << c.unix;
    EXPECT_EQ(Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, 0).Unix(), c.unix);
  }
}

TEST(Time, FromCivilNormalizes) {
  // Fields out of range carry into the next larger one. February 2024 has 29 days, so day 30
  // becomes March 1, and a nanosecond of -1 borrows all the way back into the year before.
  EXPECT_EQ(Time::FromCivil(2024, 13, 1, 0, 0, 0, 0, 0), Time::FromCivil(2025, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(Time::FromCivil(2024, 2, 30, 0, 0, 0, 0, 0), Time::FromCivil(2024, 3, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 0, 0, 0, -1, 0), Time::FromCivil(2023, 12, 31, 23, 59, 59, 999'999'999, 0));
}

TEST(Time, Arithmetic) {
  Time a = Time::FromCivil(2024, 5, 6, 12, 0, 0, 900'000'000, 0);
  Time b = a.Add(200ms);
  // 0.9s plus 0.2s carries into the seconds and leaves a fraction of 0.1s.
  EXPECT_EQ(b.FormatRFC3339Nano().value(), "2024-05-06T12:00:01.1Z");
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  EXPECT_EQ(b.Add(-200ms), a);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.After(a));
  EXPECT_EQ(a.In(kPlus3).UTC(), a.UTC());
  // Almost 10000 years do not fit in a duration, which holds about 292 years in nanoseconds.
  // Without the limit the result would wrap and could even change its sign.
  EXPECT_EQ(Time::FromCivil(9999, 1, 1, 0, 0, 0, 0, 0).Sub(Time()), Duration::max());  // saturates
  EXPECT_EQ(Time().Sub(Time::FromCivil(9999, 1, 1, 0, 0, 0, 0, 0)), Duration::min());
}

TEST(Time, TruncateAndRound) {
  // Go's documented examples.
  Time t = Time::FromCivil(2012, 12, 7, 12, 15, 30, 918'273'645, 0);
  struct Case {
    Duration d;
    const char* truncated;
    const char* rounded;
  };
  // Rounding goes by the remainder: for 10min it is 5min 30.9s, more than half, so the time goes
  // up to 12:20, while for 2s it is 0.918s, less than half, so it stays at 30. A step of zero or
  // less returns the time unchanged.
  const Case cases[] = {
      {1ns, "2012-12-07T12:15:30.918273645Z", "2012-12-07T12:15:30.918273645Z"},
      {1us, "2012-12-07T12:15:30.918273Z", "2012-12-07T12:15:30.918274Z"},
      {1ms, "2012-12-07T12:15:30.918Z", "2012-12-07T12:15:30.918Z"},
      {1s, "2012-12-07T12:15:30Z", "2012-12-07T12:15:31Z"},
      {2s, "2012-12-07T12:15:30Z", "2012-12-07T12:15:30Z"},
      {1min, "2012-12-07T12:15:00Z", "2012-12-07T12:16:00Z"},
      {10min, "2012-12-07T12:10:00Z", "2012-12-07T12:20:00Z"},
      {1h, "2012-12-07T12:00:00Z", "2012-12-07T12:00:00Z"},
      {0ns, "2012-12-07T12:15:30.918273645Z", "2012-12-07T12:15:30.918273645Z"},
      {-1s, "2012-12-07T12:15:30.918273645Z", "2012-12-07T12:15:30.918273645Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Truncate(c.d).FormatRFC3339Nano().value(), c.truncated) << c.d.count();
    EXPECT_EQ(t.Round(c.d).FormatRFC3339Nano().value(), c.rounded) << c.d.count();
  }
  // Relative to the zero time in UTC, whatever the offset; the offset is kept.
  Time local = Time::FromCivil(2024, 5, 6, 1, 30, 0, 0, kPlus3);
  // 01:30 at +03:00 is 22:30 UTC on May 5. Cutting to a whole day gives midnight UTC of May 5,
  // which reads 03:00 at this offset.
  EXPECT_EQ(local.Truncate(24h).FormatRFC3339Nano().value(), "2024-05-05T03:00:00+03:00");
  // Halfway rounds up.
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 0, 0, 0, 500'000'000, 0).Round(1s).FormatRFC3339(), "2024-01-01T00:00:01Z");
  // Before year 1 the remainder is still taken downwards.
  Time early = Time::FromCivil(0, 12, 31, 23, 59, 59, 250'000'000, 0);
  // This time is 0.75s before the zero time, so the whole second below it is one second before.
  // Cutting towards zero would land in year 1 instead. Rounding sees a remainder of 0.25s and also
  // goes down.
  EXPECT_EQ(early.Truncate(1s).FormatRFC3339Nano().value(), "0000-12-31T23:59:59Z");
  EXPECT_EQ(early.Round(1s).FormatRFC3339Nano().value(), "0000-12-31T23:59:59Z");
}

}  // namespace
}  // namespace base
