#include "base/time.h"

#include <time.h>

#include <limits>
#include <optional>

#include "base/time_quote.h"

namespace base {
namespace {

using detail::TimeQuote;

constexpr int64_t kUnixToInternal = 62135596800;  // 0001-01-01 .. 1970-01-01 in seconds
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int m, int64_t y) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  return kDays[m - 1];
}

// Go's appendInt with a width: sign, then zero padded digits.
void AppendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    u = 0 - u;
  }
  char buf[24];
  int w = sizeof(buf);
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int n = static_cast<int>(sizeof(buf)) - w; n < width; ++n) out += '0';
  out.append(buf + w, sizeof(buf) - w);
}

void AppendFraction(std::string& out, int nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, n);
}

void AppendDateTime(std::string& out, const CivilTime& c, char sep) {
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += sep;
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
}

// "+03:00" (colon) or "+0300"; seconds of the offset are not shown.
void AppendOffset(std::string& out, int offset, bool colon) {
  int zone = offset / 60;  // minutes
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  if (colon) out += ':';
  AppendInt(out, zone % 60, 2);
}

Error RangeError(std::string_view text, std::string_view what) {
  return NewError("parsing time " + TimeQuote(text) + ": " + std::string(what) + " out of range");
}

bool Digits(std::string_view s, size_t n, int64_t& v) {
  if (s.size() < n) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

__int128 TotalNanos(int64_t seconds, int32_t nanos) { return static_cast<__int128>(seconds) * kNanosPerSecond + nanos; }

}  // namespace

int LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec, LocalOffsetAt(ts.tv_sec));
}

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds, int offset_seconds) {
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) {
    seconds += FloorDiv(nanoseconds, kNanosPerSecond);
    nanoseconds = FloorMod(nanoseconds, kNanosPerSecond);
  }
  Time t;
  t.seconds_ = seconds + kUnixToInternal;
  t.nanos_ = static_cast<int32_t>(nanoseconds);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNano(int64_t nanoseconds, int offset_seconds) {
  return FromUnix(FloorDiv(nanoseconds, kNanosPerSecond), FloorMod(nanoseconds, kNanosPerSecond), offset_seconds);
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                     int offset_seconds) {
  // Out-of-range fields carry over as in Go's time.Date.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  year += FloorDiv(m0, 12);
  month = static_cast<int>(FloorMod(m0, 12)) + 1;
  int64_t secs = static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  secs += FloorDiv(nanosecond, kNanosPerSecond);
  int64_t nanos = FloorMod(nanosecond, kNanosPerSecond);
  int64_t days = DaysFromCivil(year, month, 1) + (day - 1);
  int64_t unix = days * kSecondsPerDay + secs - offset_seconds;
  return FromUnix(unix, nanos, offset_seconds);
}

int64_t Time::Unix() const { return seconds_ - kUnixToInternal; }

int64_t Time::UnixNano() const { return Unix() * kNanosPerSecond + nanos_; }

CivilTime Time::Civil() const {
  int64_t local = seconds_ + offset_;
  int64_t days = FloorDiv(local, kSecondsPerDay);  // since 0001-01-01
  int64_t sod = local - days * kSecondsPerDay;
  CivilTime c{};
  CivilFromDays(days - kUnixToInternal / kSecondsPerDay, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod % 3600 / 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nanos_;
  c.weekday = static_cast<int>(FloorMod(days + 1, 7));  // 0001-01-01 was a Monday
  return c;
}

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(Unix())); }

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  Time t = *this;
  t.seconds_ += ns / kNanosPerSecond;
  int64_t nanos = static_cast<int64_t>(t.nanos_) + ns % kNanosPerSecond;
  if (nanos >= kNanosPerSecond) {
    ++t.seconds_;
    nanos -= kNanosPerSecond;
  } else if (nanos < 0) {
    --t.seconds_;
    nanos += kNanosPerSecond;
  }
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

Duration Time::Sub(const Time& other) const {
  __int128 diff = TotalNanos(seconds_, nanos_) - TotalNanos(other.seconds_, other.nanos_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

bool Time::Before(const Time& other) const {
  return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
}

bool Time::After(const Time& other) const { return other.Before(*this); }

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 total = TotalNanos(seconds_, nanos_);
  __int128 r = total % d.count();
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 total = TotalNanos(seconds_, nanos_);
  __int128 r = total % d.count();
  if (r < 0) r += d.count();
  uint64_t ur = static_cast<uint64_t>(r);
  if (ur + ur < static_cast<uint64_t>(d.count())) return Add(Duration(-static_cast<int64_t>(r)));
  return Add(Duration(d.count() - static_cast<int64_t>(r)));
}

Result<std::string> Time::FormatRFC3339Nano() const {
  CivilTime c = Civil();
  if (c.year < 0 || c.year > 9999) {
    return Fail(NewError("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  std::string out;
  out.reserve(35);
  AppendDateTime(out, c, 'T');
  AppendFraction(out, nanos_);
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
  return out;
}

std::string Time::FormatRFC3339() const {
  CivilTime c = Civil();
  std::string out;
  out.reserve(25);
  AppendDateTime(out, c, 'T');
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
  return out;
}

std::string Time::String() const {
  CivilTime c = Civil();
  std::string out;
  out.reserve(40);
  AppendDateTime(out, c, ' ');
  AppendFraction(out, nanos_);
  out += ' ';
  AppendOffset(out, offset_, false);
  out += ' ';
  if (offset_ == 0) {
    out += "UTC";
    return out;
  }
  time_t t = static_cast<time_t>(Unix());
  struct tm tm {};
  if (localtime_r(&t, &tm) != nullptr && tm.tm_gmtoff == offset_ && tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += tm.tm_zone;
  } else {
    AppendOffset(out, offset_, false);
  }
  return out;
}

namespace {

constexpr std::string_view kLocalLayout = "2006-01-02T15:04:05";

// Reads the date and time of layout, then (with_zone) "Z" or an offset; a time
// without a zone is one of the local zone. The hour takes one or two digits.
Result<Time> ParseLayout(std::string_view text, std::string_view layout, bool with_zone) {
  std::string_view s = text;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  auto cannot_parse = [&](std::string_view rest, std::string_view elem) {
    return NewError("parsing time " + TimeQuote(text) + " as " + TimeQuote(layout) + ": cannot parse " +
                    TimeQuote(rest) + " as " + TimeQuote(elem));
  };
  auto expect = [&](char c, std::string_view elem) -> Error {
    if (s.empty() || s[0] != c) return cannot_parse(s, elem);
    s.remove_prefix(1);
    return nullptr;
  };
  auto number = [&](size_t n, int64_t& v, std::string_view elem) -> Error {
    if (!Digits(s, n, v)) return cannot_parse(s, elem);
    s.remove_prefix(n);
    return nullptr;
  };
  auto hours = [&]() -> Error {
    const size_t n = s.size() >= 2 && s[1] >= '0' && s[1] <= '9' ? 2 : 1;
    return number(n, hour, "15");
  };
  if (Error e = number(4, year, "2006")) return Fail(e);
  if (Error e = expect('-', "-")) return Fail(e);
  if (Error e = number(2, month, "01")) return Fail(e);
  if (Error e = expect('-', "-")) return Fail(e);
  if (Error e = number(2, day, "02")) return Fail(e);
  if (Error e = expect('T', "T")) return Fail(e);
  if (Error e = hours()) return Fail(e);
  if (Error e = expect(':', ":")) return Fail(e);
  if (Error e = number(2, minute, "04")) return Fail(e);
  if (Error e = expect(':', ":")) return Fail(e);
  if (Error e = number(2, second, "05")) return Fail(e);
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
    s.remove_prefix(1);
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[0] - '0');
        ++digits;
      }
      s.remove_prefix(1);
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::optional<int> offset;
  if (with_zone && !s.empty() && s[0] == 'Z') {
    offset = 0;
    s.remove_prefix(1);
  } else if (with_zone) {
    std::string_view zone = s;
    int64_t zh = 0, zm = 0;
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || !Digits(s.substr(1), 2, zh) || s[3] != ':' ||
        !Digits(s.substr(4), 2, zm)) {
      return Fail(cannot_parse(zone, "Z07:00"));
    }
    if (zh >= 24 || zm >= 60) return Fail(RangeError(text, "time zone offset"));
    offset = static_cast<int>(zh * 3600 + zm * 60);
    if (s[0] == '-') offset = -*offset;
    s.remove_prefix(6);
  }
  if (!s.empty()) {
    return Fail(NewError("parsing time " + TimeQuote(text) + ": extra text: " + TimeQuote(s)));
  }
  if (month < 1 || month > 12) return Fail(RangeError(text, "month"));
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return Fail(RangeError(text, "day"));
  if (hour >= 24) return Fail(RangeError(text, "hour"));
  if (minute >= 60) return Fail(RangeError(text, "minute"));
  if (second >= 60) return Fail(RangeError(text, "second"));
  if (!offset) {
    // The local offset in force at that wall-clock time: first guessed from
    // the time read as UTC, then looked up again at the instant it gives.
    const int64_t as_utc = Time::FromCivil(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                                           static_cast<int>(minute), static_cast<int>(second), 0, 0)
                               .Unix();
    offset = LocalOffsetAt(as_utc - LocalOffsetAt(as_utc));
  }
  return Time::FromCivil(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                         static_cast<int>(minute), static_cast<int>(second), static_cast<int>(nanos), *offset);
}

}  // namespace

Result<Time> Time::ParseRFC3339(std::string_view text) { return ParseLayout(text, kRFC3339Layout, true); }

Result<Time> Time::ParseLocal(std::string_view text) { return ParseLayout(text, kLocalLayout, false); }

FallbackTime ParseLocalOrRFC3339OrNow(std::string_view text) {
  FallbackTime read;
  auto local = Time::ParseLocal(text);
  if (local) {
    read.time = *local;
    return read;
  }
  read.local_error = local.error();
  auto rfc3339 = Time::ParseRFC3339(text);
  if (rfc3339) {
    read.time = *rfc3339;
    return read;
  }
  read.rfc3339_error = rfc3339.error();
  read.time = Time::Now();
  return read;
}

}  // namespace base
