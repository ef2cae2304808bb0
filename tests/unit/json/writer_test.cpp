// The writer's escaping and the validating compactor of raw values.
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"

namespace json {
namespace {

// Checks the low-level text functions and the Writer against tables of input and exact output or
// error message. AppendString and AppendCompact add to a string the caller owns; Quoted starts
// from an empty one to show the escaping alone. AppendCompact and Validate are given the same
// broken inputs and must both refuse them, while FirstValueLength stops after one value and
// ignores what follows. Writer gathers output and holds on to its first error, so the order of
// calls decides which failure is reported.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(AppendStringTest, EscapesAsGoDoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"slash / and del \x7f stay", "\"slash / and del \x7f stay\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"кириллица ёЁ €", "\"кириллица ёЁ €\""},
      {"emoji \U0001F697", "\"emoji \U0001F697\""},
      {"U+FFFD itself \uFFFD stays", "\"U+FFFD itself \uFFFD stays\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(AppendStringTest, InvalidUTF8BytesBecomeReplacementEscapes) {
  struct Case {
    std::string in, want;
  };
  // Replacement goes byte by byte, not per sequence: the two bytes \xe2\x82 give two escapes.
  // Valid neighbours are kept, so in the last case \xd0\xb4 stays a letter and only the stray \x80
  // is replaced. The first literal is split because "\xffb" would be read as a single hex escape.
  const Case cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated two-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated three-byte sequence: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"ok\xd0\xb4\x80", "\"ok\xd0\xb4\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

TEST(AppendCompactTest, CompactsAndEscapes) {
  struct Case {
    std::string in, want;
  };
  // Blanks go only outside strings. Numbers keep their spelling, so 2.5e-3 and -0 are not
  // reformatted. Escapes already in the input are copied as they are, while a bare <, >, &, U+2028
  // or bad byte in a string is escaped as AppendString does it.
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2.5e-3 , -0 ] ,\n\t\"b\" : { } , \"c\" : [ ] } ", R"({"a":[1,2.5e-3,-0],"b":{},"c":[]})"},
      {"\"x\"", "\"x\""},
      {" true ", "true"},
      {"null", "null"},
      {"\"<b>&\"", R"("\u003cb\u003e\u0026")"},
      {"\"a\u2028b\u2029\"", R"("a\u2028b\u2029")"},
      {"\"keep \\u003c \\n \\\" escapes\"", R"("keep \u003c \n \" escapes")"},
      {"\"sp a ce\"", "\"sp a ce\""},
      {"\"bad \xff byte\"", R"("bad \ufffd byte")"},
      {"[\"кот\"]", "[\"кот\"]"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer must survive, since the result is appended and does not replace
    // it.
    std::string out = "prefix:";
    base::Error err = AppendCompact(out, c.in);
    ASSERT_EQ(err, nullptr) << c.in << ": " << err->Message();
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

TEST(AppendCompactTest, RejectsInvalidJSONWithGoTexts) {
  struct Case {
    std::string in, want;
  };
  // A number or literal cut off by the end of input is reported as if a blank followed it, hence '
  // ' for "-" and "tru". An open string, list or object gives the end-of-input text instead. In
  // "01" the 0 is already a complete number, which makes the 1 stray text after the value.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{x}", "invalid character 'x' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"open", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"'single'", "invalid character '\\'' looking for beginning of value"},
      {"{\"a\":1}}", "invalid character '}' after top-level value"},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    base::Error err = AppendCompact(out, c.in);
    ASSERT_NE(err, nullptr) << c.in;
    EXPECT_EQ(err->Message(), c.want) << c.in;
    // A failure leaves the buffer as it was, even when valid parts such as "[1," came before the
    // error.
    EXPECT_EQ(out, "unchanged") << c.in;
    EXPECT_NE(Validate(c.in), nullptr) << c.in;
  }
}

TEST(AppendCompactTest, DepthLimit) {
  // 10000 open levels pass and one more is refused at its opening bracket. This limit is the
  // validator's own and far above the 64 levels that Unmarshal takes.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_EQ(Validate(deep), nullptr);
  std::string deeper = "[" + deep + "]";
  base::Error err = Validate(deeper);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "invalid character '[' exceeded max depth");
}

TEST(FirstValueLengthTest, StopsAfterTheFirstValue) {
  struct Case {
    std::string in;
    size_t want;
  };
  // The length takes in blanks on both sides of the value, so it ends where the next one begins.
  // In the second case that is 1 blank + 7 characters + 2 newlines = 10. In the first, 9
  // characters and one blank also make 10.
  const Case cases[] = {
      {R"({"a":"}"} trailing {garbage)", 10},  // a brace inside a string does not close
      {" [1,[2]]\n\n[3]", 10},
      {"12x", 2},
      {"\"s\"", 3},
      {"{}", 2},
  };
  for (const auto& c : cases) {
    auto length = FirstValueLength(c.in);
    ASSERT_TRUE(length.has_value()) << c.in << ": " << length.error()->Message();
    EXPECT_EQ(*length, c.want) << c.in;
  }
}

TEST(FirstValueLengthTest, FailsWhenTheFirstValueIsNotJSON) {
  struct Case {
    std::string in, want;
  };
  // Only the first value matters: the valid {} at the end of the last case does not rescue the
  // broken object before it.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\" 1} {}", "invalid character '1' after object key"},
  };
  for (const auto& c : cases) {
    auto length = FirstValueLength(c.in);
    ASSERT_FALSE(length.has_value()) << c.in;
    EXPECT_EQ(length.error()->Message(), c.want) << c.in;
  }
}

TEST(WriterTest, RawAndTimeFailuresStick) {
  Writer w;
  // Empty raw text is not an error; it is written as null.
  w.Raw("");
  EXPECT_EQ(w.Out(), "null");
  EXPECT_FALSE(w.Failed());
  w.Raw("{bad");
  ASSERT_TRUE(w.Failed());
  EXPECT_EQ(w.Error()->Message(),
            "json: error calling MarshalJSON for type json.RawMessage: "
            "invalid character 'b' looking for beginning of object key string");
  // Year 10000 is past the range a time may have and would be a failure of its own, but the writer
  // already holds one.
  w.Time(base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0));
  // The first failure stays.
  EXPECT_NE(w.Error()->Message().find("json.RawMessage"), std::string::npos);

  // A fresh writer is needed to see the time error, because w would go on reporting the raw one.
  Writer t;
  t.Time(base::Time::FromCivil(-1, 12, 31, 0, 0, 0, 0, 0));
  ASSERT_TRUE(t.Failed());
  EXPECT_EQ(t.Error()->Message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(WriterTest, Numbers) {
  Writer w;
  w.Int(INT64_MIN);
  // Out() gives access to the buffer itself, so a separator can be added between the two calls.
  w.Out() += ' ';
  w.Uint(UINT64_MAX);
  EXPECT_EQ(w.Out(), "-9223372036854775808 18446744073709551615");
}

}  // namespace
}  // namespace json
