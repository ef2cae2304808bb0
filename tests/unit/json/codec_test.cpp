// The generic codec: the field-table walk in both directions, on records made
// for the test so that every kind of field is covered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace json {
namespace {

// Drives Marshal, Unmarshal and ToString over records whose Fields specializations pair keys with
// member pointers and flags. The records sit in an unnamed namespace, but the specializations have
// to stand in json itself, ahead of the tests that use them. Full() and kFullJSON are the same
// value as a record and as text, so a change to the Outer table must be carried into both.
// Unmarshal comes in two forms: one fills an object the caller owns and returns a null error on
// success, the other returns a value or an error. The first form lets tests see what decoding
// leaves untouched.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Settings {
  std::chrono::nanoseconds Grace{0};
  bool Check = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Outer {
  std::string ID;
  Settings Embedded;  // inline: its keys sit among Outer's own
  int8_t Small = 0;
  uint16_t Port = 0;
  std::optional<Inner> Maybe;
  std::shared_ptr<Inner> Shared;
  std::vector<Inner> List;
  std::map<uint32_t, std::string> Names;
  std::map<std::string, RawJSON> Raw;
  std::string Secret;
  std::vector<int64_t> Always;
  // Written by hand because a defaulted comparison would compare Shared by address, and a decoded
  // record owns a different Inner than the expected one. Here two null pointers are equal, one
  // null is unequal, and otherwise the pointed-to values decide. A new field has to be added here
  // too, or the round trip stops noticing its loss.
  friend bool operator==(const Outer& a, const Outer& b) {
    return a.ID == b.ID && a.Embedded == b.Embedded && a.Small == b.Small && a.Port == b.Port && a.Maybe == b.Maybe &&
           (a.Shared ? b.Shared && *a.Shared == *b.Shared : !b.Shared) && a.List == b.List && a.Names == b.Names &&
           a.Raw == b.Raw && a.Secret == b.Secret && a.Always == b.Always;
  }
};

}  // namespace

template <>
struct Fields<Inner> {
  // A zero count is left out on writing: Inner{"s", 0} becomes {"name":"s"}, while Inner{"m", 1}
  // keeps both keys.
  static constexpr auto list = std::make_tuple(Field("name", &Inner::Name), Field("count", &Inner::Count, kOmitEmpty));
};

template <>
struct Fields<Settings> {
  static constexpr auto list = std::make_tuple(Field("Grace", &Settings::Grace), Field("check", &Settings::Check));
};

template <>
struct Fields<Outer> {
  // Tuple order is output order, so Grace and check come out between id and small, where the
  // inline entry stands. That entry has an empty key because no key of its own is written. Flags
  // combine with |, as on secret.
  static constexpr auto list = std::make_tuple(
      Field("id", &Outer::ID, kOmitEmpty), Field("", &Outer::Embedded, kInline), Field("small", &Outer::Small),
      Field("port", &Outer::Port, kOmitEmpty), Field("maybe", &Outer::Maybe, kOmitEmpty),
      Field("shared", &Outer::Shared), Field("list", &Outer::List, kOmitEmpty), Field("names", &Outer::Names),
      Field("raw", &Outer::Raw, kOmitEmpty), Field("secret", &Outer::Secret, kSecret | kOmitEmpty),
      Field("always", &Outer::Always));
};

struct Tags {
  std::vector<std::string> Names;
};

template <>
struct Fields<Tags> {
  // Without kEmptyList an empty list would be written as null, as "always" in Outer is.
  static constexpr auto list = std::make_tuple(Field("names", &Tags::Names, kEmptyList));
};

namespace {

Outer Full() {
  Outer o;
  o.ID = "o1";
  // Durations travel as a plain count of nanoseconds: 15 min = 900 s = 900000000000 in the
  // expected text.
  o.Embedded.Grace = std::chrono::minutes(15);
  o.Embedded.Check = true;
  o.Small = -5;
  o.Port = 8080;
  o.Maybe = Inner{"m", 1};
  o.Shared = std::make_shared<Inner>(Inner{"s", 0});
  o.List = {Inner{"a", 1}, Inner{"b", 2}};
  // The map itself iterates 1, 2, 10, but the text has "1", "10", "2", so the encoder can't simply
  // follow the map's order. With one-digit keys the two orders would agree and the test would show
  // nothing.
  o.Names = {{10, "ten"}, {2, "two"}, {1, "one"}};
  // Two raw cases in one: the space inside "[1, 2]" is dropped on output, and a RawJSON without
  // text is written as null.
  o.Raw = {{"z", RawJSON("[1, 2]")}, {"a", RawJSON()}};
  o.Secret = "hidden";
  o.Always = {3};
  return o;
}

// Compared byte for byte when encoding and used as the input when decoding, so it has to stay in
// the compact form and key order that Marshal produces.
constexpr std::string_view kFullJSON =
    R"({"id":"o1","Grace":900000000000,"check":true,"small":-5,"port":8080,"maybe":{"name":"m","count":1},)"
    R"("shared":{"name":"s"},"list":[{"name":"a","count":1},{"name":"b","count":2}],)"
    R"("names":{"1":"one","10":"ten","2":"two"},"raw":{"a":null,"z":[1,2]},"secret":"hidden","always":[3]})";

TEST(CodecTest, EncodesEveryKindOfField) {
  auto text = Marshal(Full());
  ASSERT_TRUE(text) << text.error()->Message();
  // Integer map keys are sorted as text, like Go does.
  EXPECT_EQ(*text, kFullJSON);
}

// The kOmitEmpty fields (id, port, maybe, list, raw, secret) vanish when empty. Unflagged fields
// are written even at zero, which is why small shows 0 while port, equally zero, is absent.
TEST(CodecTest, EmptyValuesOmittedOrNull) {
  auto text = Marshal(Outer{});
  ASSERT_TRUE(text);
  // Absent reference and empty list/dictionary written always come out as null (Go's nil).
  EXPECT_EQ(*text, R"({"Grace":0,"check":false,"small":0,"shared":null,"names":null,"always":null})");
}

TEST(CodecTest, ListMarkedEmptyListIsNeverNull) {
  struct Case {
    std::vector<std::string> names;
    std::string_view want;
  };
  for (const Case& c : {Case{{}, R"({"names":[]})"}, Case{{"a", "b"}, R"({"names":["a","b"]})"}}) {
    auto text = Marshal(Tags{c.names});
    ASSERT_TRUE(text) << c.want;
    EXPECT_EQ(*text, c.want);
    // Starts with an element so that decoding has to replace the list. If it appended, "[]" would
    // leave "stale" behind and the comparison would fail.
    Tags back{{"stale"}};
    ASSERT_EQ(Unmarshal(*text, back), nullptr) << c.want;
    EXPECT_EQ(back.Names, c.names) << c.want;
  }
}

TEST(CodecTest, DisplayTextLeavesSecretsOut) {
  std::string text = ToString(Full());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // With the kSecret field skipped, raw is followed directly by always, with one comma between
  // them. Marshal of the same record does write the secret, as kFullJSON shows.
  EXPECT_NE(text.find(R"("raw":{"a":null,"z":[1,2]},"always":[3]})"), std::string::npos) << text;
}

TEST(CodecTest, RoundTrip) {
  auto decoded = Unmarshal<Outer>(kFullJSON);
  ASSERT_TRUE(decoded) << decoded.error()->Message();
  Outer want = Full();
  want.Raw["a"] = RawJSON("null");  // a null raw value reads as the text null
  want.Raw["z"] = RawJSON("[1,2]");
  EXPECT_EQ(*decoded, want);
  // The decoded Raw["a"] holds the text null where Full() had an empty one, yet both encode alike,
  // so the text survives a second pass unchanged.
  EXPECT_EQ(*Marshal(*decoded), kFullJSON);
}

// Null acts by kind of field: a string or number keeps its old value, while an optional, a
// pointer, a list or a dictionary is emptied. The record starts full so that both effects can be
// seen.
TEST(CodecTest, NullKeepsPlainValuesAndClearsReferences) {
  Outer o = Full();
  ASSERT_EQ(Unmarshal(R"({"id":null,"small":null,"maybe":null,"shared":null,"list":null,"names":null})", o), nullptr);
  EXPECT_EQ(o.ID, "o1");
  EXPECT_EQ(o.Small, -5);
  EXPECT_FALSE(o.Maybe);
  EXPECT_FALSE(o.Shared);
  EXPECT_TRUE(o.List.empty());
  EXPECT_TRUE(o.Names.empty());
}

TEST(CodecTest, MissingKeysLeaveFieldsAndUnknownKeysAreIgnored) {
  Outer o;
  // A non-default value, so that a decoder which reset absent fields would be caught. The nested
  // unknown value must also be skipped whole for the later id to be found.
  o.Port = 7;
  ASSERT_EQ(Unmarshal(R"({"unknown":{"deep":[1,{"x":null}]},"id":"x","other":"y"})", o), nullptr);
  EXPECT_EQ(o.ID, "x");
  EXPECT_EQ(o.Port, 7);
}

TEST(CodecTest, KeysMatchIgnoringCaseWhenNotExact) {
  auto o = Unmarshal<Outer>(R"({"ID":"upper","grace":5,"Check":true})");
  ASSERT_TRUE(o) << o.error()->Message();
  EXPECT_EQ(o->ID, "upper");
  EXPECT_EQ(o->Embedded.Grace.count(), 5);
  EXPECT_TRUE(o->Embedded.Check);
}

TEST(CodecTest, EscapedKeysAndStrings) {
  auto o = Unmarshal<Outer>(R"({"\u0069d":"a\"b\\c\u00e9\ud83d\ude97\/"})");
  ASSERT_TRUE(o) << o.error()->Message();
  EXPECT_EQ(o->ID, "a\"b\\c\u00e9\U0001F697/");
}

TEST(CodecTest, LoneSurrogatesAndBadBytesReadAsReplacement) {
  // Here the doubled backslash gives the decoder a JSON escape, while \xff is a raw byte that is
  // not valid UTF-8. Both end as one U+FFFD each, and the x between them survives.
  auto o = Unmarshal<Outer>("{\"id\":\"\\ud800x\xff\"}");
  ASSERT_TRUE(o) << o.error()->Message();
  EXPECT_EQ(o->ID, "\uFFFDx\uFFFD");
  // Reading goes on after the string simdjson refused.
  auto next = Unmarshal<Outer>(R"({"id":"\udc00\ud83d","port":5,"list":[{"name":"\ud800"}]})");
  ASSERT_TRUE(next) << next.error()->Message();
  // A low surrogate followed by a high one does not form a pair, so each is replaced by itself.
  EXPECT_EQ(next->ID, "\uFFFD\uFFFD");
  EXPECT_EQ(next->Port, 5);
  ASSERT_EQ(next->List.size(), 1u);
  EXPECT_EQ(next->List[0].Name, "\uFFFD");
}

TEST(CodecTest, NumbersMustFitTheirWidth) {
  struct Case {
    std::string in, error;  // empty error: decodes
  };
  // Limits are tried on both sides: int8 takes -128 to 127, uint16 takes 0 to 65535. The path in
  // an error names the way down to the value, with list indexes, as in list[0].count. A bad
  // dictionary key is reported under the dictionary's own field, names, and as a number, because
  // the key type is uint32.
  const Case cases[] = {
      {R"({"small":127})", ""},
      {R"({"small":-128})", ""},
      {R"({"small":128})", "json: cannot unmarshal number 128 into Go struct field small of type int8"},
      {R"({"port":65535})", ""},
      {R"({"port":65536})", "json: cannot unmarshal number 65536 into Go struct field port of type uint16"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into Go struct field port of type uint16"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field port of type uint16"},
      {R"({"port":"1"})", "json: cannot unmarshal string into Go struct field port of type uint16"},
      {R"({"list":[{"count":"x"}]})", "json: cannot unmarshal string into Go struct field list[0].count of type int64"},
      {R"({"names":{"x":"y"}})", "json: cannot unmarshal number x into Go struct field names of type uint32"},
      {R"({"id":5})", "json: cannot unmarshal number into Go struct field id of type string"},
      {R"({"list":{}})", "json: cannot unmarshal object into Go struct field list of type slice"},
      {R"([])", "json: cannot unmarshal array into Go value of type struct"},
  };
  for (const auto& c : cases) {
    Outer o;
    base::Error err = Unmarshal(c.in, o);
    if (c.error.empty()) {
      // The streamed part runs only when the check fails, that is when err is not null, so reading
      // its message here does not touch a null error.
      EXPECT_EQ(err, nullptr) << c.in << ": " << err->Message();
    } else {
      ASSERT_NE(err, nullptr) << c.in;
      EXPECT_EQ(err->Message(), c.error) << c.in;
    }
  }
}

TEST(CodecTest, SyntaxErrorsUseGoTexts) {
  struct Case {
    std::string in, error;
  };
  // Empty and blank input get the same text as input cut off in the middle. An error inside a raw
  // value, as in the last case, is worded like any other syntax error and carries no field path.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"id":)", "unexpected end of JSON input"},
      {R"({"id":"x"} x)", "invalid character 'x' after top-level value"},
      {R"({"id":"x",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"raw":{"a":[1,}})", "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Outer o;
    base::Error err = Unmarshal(c.in, o);
    ASSERT_NE(err, nullptr) << c.in;
    EXPECT_EQ(err->Message(), c.error) << c.in;
  }
}

// n times open, then middle, then n times close.
std::string Nest(size_t n, std::string_view open, std::string_view middle, std::string_view close) {
  std::string text;
  // Reserves the exact final size, so the long cases grow without reallocation: 100000 levels of
  // {"a": and } around "1" take 100000 * (5 + 1) + 1 = 600001 bytes.
  text.reserve(n * (open.size() + close.size()) + middle.size());
  for (size_t i = 0; i < n; ++i) text += open;
  text += middle;
  for (size_t i = 0; i < n; ++i) text += close;
  return text;
}

TEST(CodecTest, NestingDeeperThanTheLimitIsRefused) {
  constexpr size_t kMax = json::kMaxDepth;
  struct Case {
    std::string name, in;
    bool ok;
  };
  // Every open bracket counts, whichever field it belongs to. With a limit of 64, the record plus
  // 63 arrays passes and the record plus 64 does not; in the raw cases the record and the
  // dictionary use up two levels, leaving 62. Siblings don't add up: each inner run in the last
  // case starts again from level 2. The unclosed input must report its depth, not the missing end.
  const Case cases[] = {
      // The record itself is the first level; nobody reads "x", yet it counts.
      {"arrays at the limit", R"({"x":)" + Nest(kMax - 1, "[", "", "]") + "}", true},
      {"arrays one past", R"({"x":)" + Nest(kMax, "[", "", "]") + "}", false},
      {"objects at the limit", Nest(kMax, R"({"a":)", "1", "}"), true},
      {"objects one past", Nest(kMax + 1, R"({"a":)", "1", "}"), false},
      // "raw" is a dictionary of raw values, kept as text: {"raw":{"k":...}}.
      {"raw value at the limit", R"({"raw":{"k":)" + Nest(kMax - 2, "[", "", "]") + "}}", true},
      {"raw value one past", R"({"raw":{"k":)" + Nest(kMax - 1, "[", "", "]") + "}}", false},
      {"100000 levels", Nest(100000, "[", "", "]"), false},
      {"100000 levels never closed", std::string(100000, '['), false},
      {"100000 levels of objects", Nest(100000, R"({"a":)", "1", "}"), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"brackets in a string", R"({"id":")" + std::string(1000, '[') + R"("})", true},
      {"brackets after an escaped quote", R"({"id":"\")" + std::string(1000, '{') + R"("})", true},
      {"one past after an escaped backslash", R"({"id":"a\\","x":)" + Nest(kMax, "[", "", "]") + "}", false},
      {"closed levels do not add up",
       R"({"x":[)" + Nest(kMax - 2, "[", "", "]") + "," + Nest(kMax - 2, "[", "", "]") + "]}", true},
  };
  for (const auto& c : cases) {
    Outer o;
    base::Error err = Unmarshal(c.in, o);
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << err->Message();
    } else {
      EXPECT_EQ(err, json::ErrTooDeep) << c.name << ": " << (err ? err->Message() : "decoded");
    }
  }
  EXPECT_EQ(json::ErrTooDeep->Message(), "json: nested deeper than 64 levels");

  // At the limit the value is read, not only let through.
  auto raw = Unmarshal<RawJSON>(Nest(kMax, "[", "7", "]"));
  ASSERT_TRUE(raw) << raw.error()->Message();
  EXPECT_EQ(raw->text, Nest(kMax, "[", "7", "]"));
  EXPECT_EQ(Unmarshal<RawJSON>(Nest(kMax + 1, "[", "7", "]")).error(), json::ErrTooDeep);
}

TEST(CodecTest, TopLevelValues) {
  auto raw = Unmarshal<RawJSON>("  {\"a\" : [1, 2]}  ");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "{\"a\" : [1, 2]}");  // the input text, not compacted
  // Scalars are whole documents too. The blanks around them are not part of the raw text.
  for (std::string scalar : {"\"x\"", "12", "true", "null"}) {
    auto r = Unmarshal<RawJSON>(" " + scalar + " ");
    ASSERT_TRUE(r) << scalar << ": " << r.error()->Message();
    EXPECT_EQ(r->text, scalar);
  }
  // A raw value is checked as JSON even though it is kept as text, so a broken literal inside it
  // is an error.
  EXPECT_FALSE(Unmarshal<RawJSON>("{\"a\":tru}"));
  auto number = Unmarshal<int64_t>(" -12 ");
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, -12);
  auto two = Unmarshal<int64_t>("1 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error()->Message(), "invalid character '2' after top-level value");
  auto text = Unmarshal<std::string>(R"("x<y")");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x<y");
  auto list = Unmarshal<std::vector<std::string>>(R"(["a","b"])");
  ASSERT_TRUE(list);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  Outer record;
  record.ID = "kept";
  EXPECT_EQ(Unmarshal(" null ", record), nullptr);  // Go: null into a record is a no-op
  EXPECT_EQ(record.ID, "kept");
  // Null changes nothing in a record, but the text after it is still checked.
  ASSERT_NE(Unmarshal("null x", record), nullptr);
  auto none = Unmarshal<std::vector<std::string>>("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace json
