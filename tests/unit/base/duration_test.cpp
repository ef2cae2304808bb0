/*
 * Checks the conversion between Go-style duration text and a signed 64-bit count of nanoseconds,
 * in both directions. Tables pair each input with its exact result or full error message, and the
 * tests loop over them. The formatting table is used a second time, to send its output back
 * through the parser.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The lowest value lies one further from zero than the highest, so 9223372036854775808ns is
// accepted only with a minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An accepted text and its count. Units add up in whatever order they come: "10.5s4m" is 240s +
// 10.5s. The row with 2^53 + 1 needs integer arithmetic, as a double cannot hold that number. The
// row of repeating threes must give exactly 20 minutes, though the exact product lies a hair below
// and cutting it off would lose a nanosecond.
struct ParseCase {
  const char* text;
  int64_t nanos;
};

// Go's own time.ParseDuration cases.
const ParseCase kParseCases[] = {
    {"0", 0},
    {"5s", 5'000'000'000},
    {"30s", 30'000'000'000},
    {"1478s", 1478'000'000'000},
    {"-5s", -5'000'000'000},
    {"+5s", 5'000'000'000},
    {"-0", 0},
    {"+0", 0},
    {"5.0s", 5'000'000'000},
    {"5.6s", 5'600'000'000},
    {"5.s", 5'000'000'000},
    {".5s", 500'000'000},
    {"1.0s", 1'000'000'000},
    {"1.00s", 1'000'000'000},
    {"1.004s", 1'004'000'000},
    {"1.0040s", 1'004'000'000},
    {"100.00100s", 100'001'000'000},
    {"10ns", 10},
    {"11us", 11'000},
    {"12\xC2\xB5s", 12'000},  // U+00B5 micro sign
    {"12\xCE\xBCs", 12'000},  // U+03BC Greek mu
    {"13ms", 13'000'000},
    {"14s", 14'000'000'000},
    {"15m", 15 * 60'000'000'000},
    {"16h", 16 * 3600'000'000'000},
    {"3h30m", (3 * 60 + 30) * 60'000'000'000},
    {"10.5s4m", 4 * 60'000'000'000 + 10'500'000'000},
    {"-2m3.4s", -(2 * 60'000'000'000 + 3'400'000'000)},
    {"1h2m3s4ms5us6ns", 3723'004'005'006},
    {"39h9m14.425s", 140954'425'000'000},
    {"52763797000ns", 52763797000},
    {"0.3333333333333333333h", 20 * 60'000'000'000},
    {"9007199254740993ns", (int64_t{1} << 53) + 1},
    {"9223372036854775807ns", kMax},
    {"9223372036854775.807us", kMax},
    {"9223372036s854ms775us807ns", kMax},
    {"-9223372036854775808ns", kMin},
    {"-9223372036854775.808us", kMin},
    {"0.100000000000000000000h", 6 * 60'000'000'000},
    {"0.830103483285477580700h", 2988'372'539'827},
};

TEST(ParseDuration, GoTable) {
  for (const auto& c : kParseCases) {
    auto d = ParseDuration(c.text);
    // ASSERT leaves the test on failure, since the next line reads a value that would not be
    // there.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << ErrorText(d.error());
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* error;
};

// A number without a unit and an unknown unit have their own messages; other bad input, overflow
// included, is an invalid duration. 3000000h overflows because it is 1.08e19ns, above the limit of
// about 9.22e18. The "\xff" literal is split because a hex escape would swallow the "ff" after it.
const ErrorCase kErrorCases[] = {
    {"", R"(time: invalid duration "")"},
    {"5", R"(time: missing unit in duration "5")"},
    {"3", R"(time: missing unit in duration "3")"},
    {"-", R"(time: invalid duration "-")"},
    {"s", R"(time: invalid duration "s")"},
    {".", R"(time: invalid duration ".")"},
    {"-.", R"(time: invalid duration "-.")"},
    {".s", R"(time: invalid duration ".s")"},
    {"+.s", R"(time: invalid duration "+.s")"},
    {"1x", R"(time: unknown unit "x" in duration "1x")"},
    {"1d", R"(time: unknown unit "d" in duration "1d")"},
    {"1.5", R"(time: missing unit in duration "1.5")"},
    {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
    {"\xff"
     "ff",
     R"(time: invalid duration "\xffff")"},
    {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
    {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
    {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
    {"3000000h", R"(time: invalid duration "3000000h")"},
};

TEST(ParseDuration, Errors) {
  for (const auto& c : kErrorCases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(ErrorText(d.error()), c.error) << c.text;
  }
}

struct FormatCase {
  int64_t nanos;
  const char* text;
};

// Below a second a single unit with decimals is used; from a second on, hours, minutes and
// seconds, with zeros kept after the first unit, as in "1h0m0s". For kMax, 9223372036s is 2562047
// * 3600 + 47 * 60 + 16. kMin cannot simply be negated, as its positive does not fit.
const FormatCase kFormatCases[] = {
    {0, "0s"},
    {1, "1ns"},
    {1'100, "1.1\xC2\xB5s"},
    {42'000, "42\xC2\xB5s"},
    {2'200'000, "2.2ms"},
    {850'300'000, "850.3ms"},
    {1'500'000'000, "1.5s"},
    {3'300'000'000, "3.3s"},
    {62'500'000'000, "1m2.5s"},
    {245'000'000'000, "4m5s"},
    {245'001'000'000, "4m5.001s"},
    {18367'001'000'000, "5h6m7.001s"},
    {480'000'000'001, "8m0.000000001s"},
    {3600'000'000'000, "1h0m0s"},
    {-1'500'000'000, "-1.5s"},
    {-1, "-1ns"},
    {kMax, "2562047h47m16.854775807s"},
    {kMin, "-2562047h47m16.854775808s"},
};

TEST(FormatDuration, GoTable) {
  for (const auto& c : kFormatCases) {
    EXPECT_EQ(FormatDuration(Duration(c.nanos)), c.text) << c.nanos;
  }
}

// Compares counts, not texts, since many texts share one count.
TEST(Duration, RoundTrip) {
  for (const auto& c : kFormatCases) {
    auto d = ParseDuration(FormatDuration(Duration(c.nanos)));
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

}  // namespace
}  // namespace base
