/*
 * Checks the text helpers against Go's output: quoting, printf-style formatting, shortest float
 * text and bracketed lists, along with trimming and upper-casing that touch ASCII only. Most
 * expectations sit in tables of input and exact output. Format prints by the argument's type, so
 * its tests run errors, durations, times, lists and a type with a String method through the same
 * verbs.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string_view in;
  const char* out;
};

// Outputs of Go's strconv.Quote.
const QuoteCase kQuotes[] = {
    {"hello", R"("hello")"},
    {"", R"("")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {std::string_view("\x00", 1), R"("\x00")"},
    {"\x1b[0m", R"("\x1b[0m")"},
    {"\x7f", R"("\x7f")"},
    {"\xff", R"("\xff")"},
    {"a\xc3", R"("a\xc3")"},
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
    {"日本語", R"("日本語")"},
    {"\u263a", "\"\u263a\""},
    {"\U0001F600", "\"\U0001F600\""},
    {"caf\u00e9", "\"caf\u00e9\""},
    {"\u00a0", R"("\u00a0")"},
    {"\u00ad", R"("\u00ad")"},
    {"\u2028", R"("\u2028")"},
    {"\u200b", R"("\u200b")"},
    {"\ufeff", R"("\ufeff")"},
    {"\u0085", R"("\u0085")"},
    {"\U0010ffff", R"("\U0010ffff")"},
    {"'", R"("'")"},
};

TEST(Quote, GoTable) {
  for (const auto& c : kQuotes) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// Gives Format a type whose text can only come from its String method.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Format, Verbs) {
  Error err = NewError("boom");
  Error none;
  EXPECT_EQ(Format("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(Format("%v %v", std::string("s"), -12L), "s -12");
  EXPECT_EQ(Format("%q", "x y"), R"("x y")");
  EXPECT_EQ(Format("%q", std::string_view("a\"b")), R"("a\"b")");
  EXPECT_EQ(Format("%t %v", true, false), "true false");
  EXPECT_EQ(Format("%v / %s", err, none), "boom / <nil>");
  EXPECT_EQ(Format("took %v", 1500ms), "took 1.5s");
  EXPECT_EQ(Format("%v", Time()), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Format("%v", Named{}), "named");
  EXPECT_EQ(Format("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Format("%v", std::vector<int>{}), "[]");
  EXPECT_EQ(Format("%v %v", 1.5, 2.0f), "1.5 2");
  // The largest unsigned value does not fit in int64_t; passed through a signed type it would
  // print as -1.
  EXPECT_EQ(Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("plain"), "plain");
  // A width pads on the left, and a minus sign moves the padding to the right.
  EXPECT_EQ(Format("[%5s|%-5s]", "ab", "cd"), "[   ab|cd   ]");
}

// A mismatch between verbs and arguments does not fail the call but leaves a marker in the text.
// Missing arguments are marked where the verb stands, extra ones are listed at the end.
TEST(Format, MissingAndExtra) {
  EXPECT_EQ(Format("%s and %s", "a"), "a and %!s(MISSING)");
  EXPECT_EQ(Format("%d"), "%!d(MISSING)");
  EXPECT_EQ(Format("x", "a"), "x%!(EXTRA string=a)");
  EXPECT_EQ(Format("%s", "a", "b", "c"), "a%!(EXTRA string=b, string=c)");
  EXPECT_EQ(Format("%s", "a", 5), "a%!(EXTRA 5)");
  EXPECT_EQ(Format("100%"), "100%!(NOVERB)");
}

// The text has the fewest digits that still read back as the same double. Exponents appear from
// 1e6 upwards and below 0.0001, so 123456 stays plain while 1234567 does not. Negative zero keeps
// its sign.
struct FloatCase {
  double v;
  const char* out;
};

// fmt.Sprint(float64) in Go.
const FloatCase kFloats[] = {
    {0, "0"},
    {1, "1"},
    {-2.5, "-2.5"},
    {0.1, "0.1"},
    {1.0 / 3, "0.3333333333333333"},
    {100, "100"},
    {123456, "123456"},
    {1e6, "1e+06"},
    {1234567, "1.234567e+06"},
    {1e21, "1e+21"},
    {0.0001, "0.0001"},
    {0.00001, "1e-05"},
    {1.5e-7, "1.5e-07"},
    {1e100, "1e+100"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {-0.0, "-0"},
};

TEST(FormatFloat, GoTable) {
  for (const auto& c : kFloats) EXPECT_EQ(FormatFloat(c.v), c.out) << c.out;
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

// The C locale's isspace set, and nothing beyond ASCII.
TEST(TrimASCIISpace, Table) {
  // The views carry their own length, so the last row really holds a zero byte followed by x, and
  // that zero byte is not trimmed as space.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {" \t\n\v\f\r42\r\f\v\n\t ", "42"},
      {"a b", "a b"},
      {" \t ", ""},
      {"", ""},
      {"\u00a0x\u3000", "\u00a0x\u3000"},  // Unicode spaces stay
      {"\x85x", "\x85x"},
      {std::string_view("\0x", 2), std::string_view("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimASCIISpace(c.in), c.out) << Quote(c.in);
}

TEST(ToUpperASCII, OnlyLatinLetters) {
  EXPECT_EQ(ToUpperASCII("info-Warn_z09"), "INFO-WARN_Z09");
  // Only the bytes a to z change: the two bytes of U+00DF and the stray 0xff pass through, while
  // the e after them is raised.
  EXPECT_EQ(ToUpperASCII("stra\u00dfe \xff"), "STRA\u00dfE \xff");
}

TEST(JoinList, Brackets) {
  // An empty list still gets its brackets.
  EXPECT_EQ(JoinList({}), "[]");
  EXPECT_EQ(JoinList({"a"}), "[a]");
  EXPECT_EQ(JoinList({"a", "b", "c"}), "[a b c]");
}

}  // namespace
}  // namespace base
