#pragma once
// An instant with the zone offset it was observed or written in.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace base {

struct CivilTime {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int nanosecond;
  int weekday;  // 0 = Sunday
};

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();  // current instant at the local zone's offset
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0, int offset_seconds = 0);
  static Time FromUnixNano(int64_t nanoseconds, int offset_seconds = 0);
  // A civil date and time at the given offset.
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                        int offset_seconds);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  int64_t Unix() const;      // seconds since 1970-01-01T00:00:00Z
  int64_t UnixNano() const;  // nanoseconds since the epoch (overflows outside 1678..2262)
  int Nanosecond() const { return nanos_; }
  int Offset() const { return offset_; }  // seconds east of UTC
  CivilTime Civil() const;                // fields at this time's offset

  Time In(int offset_seconds) const;  // same instant, other offset
  Time UTC() const { return In(0); }
  Time Local() const;  // same instant at the local zone's offset for that instant

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& other) const;
  bool After(const Time& other) const;
  // Rounds down / to nearest multiple of d since the zero time (as Go does).
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  // RFC 3339 with up to nine fraction digits, trailing zeros and a bare point
  // dropped, "Z" for offset zero. Fails for years outside 0..9999.
  Result<std::string> FormatRFC3339Nano() const;
  // RFC 3339 with whole seconds (the fraction is truncated).
  std::string FormatRFC3339() const;
  // Go's default text form: "2006-01-02 15:04:05.999999999 -0700 MST".
  // Zone name: "UTC" at offset zero, else the local zone's abbreviation when the
  // offset is the local one, else the numeric offset again ("+0300").
  std::string String() const;

  // RFC 3339 with or without a fraction; keeps the offset the text carries.
  // The hour may have one digit, as Go's parser allows.
  static Result<Time> ParseRFC3339(std::string_view text);
  // The same without a zone ("2006-01-02T15:04:05" with an optional
  // fraction), read as a time of the local zone.
  static Result<Time> ParseLocal(std::string_view text);

  // The same instant at the same offset: equal times are written alike. The
  // instant alone compares as a.UTC() == b.UTC().
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_ && a.offset_ == b.offset_;
  }

 private:
  int64_t seconds_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // 0..999999999
  int32_t offset_ = 0;   // seconds east of UTC
};

// The local zone's offset at an instant given in Unix seconds.
int LocalOffsetAt(int64_t unix_seconds);

// What ParseLocalOrRFC3339OrNow read, with why each form it tried failed, so
// that the caller can log each fallback.
struct FallbackTime {
  Time time;
  Error local_error;                                       // null when the local form read
  Error rfc3339_error;                                     // null when RFC 3339 read or was not tried
  bool IsNow() const { return rfc3339_error != nullptr; }  // neither form read
};

// text as a local time (Time::ParseLocal), else as RFC 3339, else the current
// time.
FallbackTime ParseLocalOrRFC3339OrNow(std::string_view text);

}  // namespace base
