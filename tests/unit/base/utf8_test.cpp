#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base::utf8 {
namespace {

struct DecodeCase {
  std::string_view in;
  char32_t rune;
  size_t length;
};

// Go's utf8.DecodeRune: every byte that starts no valid, shortest encoding of
// a scalar value reads alone, as U+FFFD.
const DecodeCase kDecodes[] = {
    {"a", 'a', 1},
    {"\xc3\xa9", 0xE9, 2},
    {"\xe2\x80\xa8", 0x2028, 3},
    {"\xef\xbf\xbd", kReplacement, 3},  // an encoded U+FFFD is valid
    {"\xf0\x9f\x98\x80", 0x1F600, 4},
    {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
    {"\xff", kReplacement, 1},
    {"\x80", kReplacement, 1},              // a lone continuation byte
    {"\xc3", kReplacement, 1},              // cut short
    {"\xe2\x80", kReplacement, 1},          // cut short: one byte, not two
    {"\xc0\xaf", kReplacement, 1},          // overlong
    {"\xe0\x80\xaf", kReplacement, 1},      // overlong
    {"\xed\xa0\x80", kReplacement, 1},      // a surrogate
    {"\xf4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
    {"\xc3x", kReplacement, 1},             // no continuation
};

TEST(UTF8, DecodeRuneReadsInvalidBytesOneByOne) {
  for (const auto& c : kDecodes) {
    char32_t rune = 0;
    const size_t length = DecodeRune(c.in, 0, rune);
    EXPECT_EQ(rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(length, c.length) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(IsInvalid(rune, length), c.rune == kReplacement && c.length == 1);
  }
}

TEST(UTF8, AppendRuneWritesWhatDecodeRuneReads) {
  for (const char32_t rune : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                              char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    AppendRune(text, rune);
    char32_t read = 0;
    EXPECT_EQ(DecodeRune(text, 0, read), text.size()) << static_cast<unsigned>(rune);
    EXPECT_EQ(read, rune);
  }
}

}  // namespace
}  // namespace base::utf8
