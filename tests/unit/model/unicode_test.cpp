#include "model/unicode.h"

#include <gtest/gtest.h>

#include <string_view>

#include "base/text.h"

namespace model {
namespace {

TEST(Unicode, ToUpperSimpleAndFullDifferWhereACharacterGrows) {
  const struct {
    std::string_view in;
    std::string_view simple;
    std::string_view full;
  } cases[] = {
      {"ab12-z", "AB12-Z", "AB12-Z"},
      {"stra\u00dfe", "STRA\u00dfE", "STRASSE"},  // ß has no one-character upper case
      {"\ufb01x", "\ufb01X", "FIX"},              // the "fi" ligature
      {"\u0430\u0431\u0432", "\u0410\u0411\u0412", "\u0410\u0411\u0412"},
      {"\u01c6", "\u01c4", "\u01c4"},
      {"a\xff", "A\ufffd", "A\ufffd"},  // an invalid byte
      {"\xff", "\ufffd", "\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpperSimple(c.in), c.simple) << base::Quote(c.in);
    EXPECT_EQ(ToUpperFull(c.in), c.full) << base::Quote(c.in);
  }
}

TEST(Unicode, TrimUnicodeSpaceTakesWhatASCIITrimmingLeaves) {
  const struct {
    std::string_view in;
    std::string_view unicode;
    std::string_view ascii;
  } cases[] = {
      {" \t\n\v\f\r42 \r\n", "42", "42"},
      {"\u00a0\u3000 4 2\u2028\u0085", "4 2", "\u00a0\u3000 4 2\u2028\u0085"},
      {"\u200b42", "\u200b42", "\u200b42"},  // zero width space is no white space
      {"\u3000", "", "\u3000"},
      {"", "", ""},
      {" \xff\u00a0", "\xff", "\xff\u00a0"},  // an invalid byte is kept, never space
      {"\xe3\x80 ", "\xe3\x80", "\xe3\x80"},  // a cut-short U+3000 is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << base::Quote(c.in);
    EXPECT_EQ(base::TrimASCIISpace(c.in), c.ascii) << base::Quote(c.in);
  }
}

}  // namespace
}  // namespace model
