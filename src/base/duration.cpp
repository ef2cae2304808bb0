// A port of Go's time.ParseDuration and Duration.String, texts included.
#include "base/duration.h"

#include <cstdint>

#include "base/time_quote.h"

namespace base {
namespace {

using detail::TimeQuote;

// Magnitudes are gathered unsigned and may reach 2^63, one more than the largest int64_t, because
// the most negative duration needs it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error Invalid(std::string_view orig) { return NewError("time: invalid duration " + TimeQuote(orig)); }

// Moves leading digits from s into x. Finding none is a success with x = 0, so the caller compares
// lengths to tell. The check before multiplying keeps x * 10 within 64 bits; on failure s stays as
// it was.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after the point as x over scale: "25" gives 25 and 100. Digits that no longer
// fit are consumed but ignored, so an overlong fraction loses precision instead of failing.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Microseconds may be spelled with the micro sign (U+00B5) or the Greek mu (U+03BC), which look
// alike.
bool UnitOf(std::string_view u, uint64_t& unit) {
  if (u == "ns")
    unit = 1;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
    unit = 1000;
  else if (u == "ms")
    unit = 1000000;
  else if (u == "s")
    unit = 1000000000;
  else if (u == "m")
    unit = 60ull * 1000000000;
  else if (u == "h")
    unit = 3600ull * 1000000000;
  else
    return false;
  return true;
}

// Writes the fraction of v (prec digits) right to left, trailing zeros dropped.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // v is left holding the whole part: 1500000 with prec 6 writes ".5" and leaves 1. A zero
  // fraction writes nothing, not even the point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Adds up pairs of number and unit in nanoseconds. For "1.5h" v is 1, f is 5 and scale is 10,
// giving 3600000000000 + 5 * 360000000000 = 5400000000000.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    size_t pl = s.size();
    if (!LeadingInt(s, v)) return Fail(Invalid(orig));
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      LeadingFraction(s, f, scale);
      post = pl2 != s.size();
    }
    // Digits on one side of the point are enough, so ".5s" and "5.s" pass while ".s" fails.
    if (!pre && !post) return Fail(Invalid(orig));
    size_t i = 0;
    // The unit runs up to the next digit or point, so in "1h 5m" it is "h " and gets rejected as
    // unknown.
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Fail(NewError("time: missing unit in duration " + TimeQuote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return Fail(NewError("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    }
    if (v > kMaxMagnitude / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    d += v;
    if (d > kMaxMagnitude) return Fail(Invalid(orig));
  }
  // Negated while unsigned, since 2^63 has no positive int64_t; the check below rejects that
  // magnitude when there is no minus sign.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

std::string FormatDuration(Duration dur) {
  // Filled from the end backwards; the longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof(buf);
  int64_t d = dur.count();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000ull) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      --w;  // "µ" takes two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes and hours appear only when something is left for them, but the units below then stay
    // even at zero: 3600 s prints as "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace base
