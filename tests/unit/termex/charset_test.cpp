/*
 * Checks that the encoding and label tables agree with each other, that ICU can open the
 * converters they name, and that bytes in several encodings come out as the expected UTF-8. The
 * tests walk the tables and pass labels to LookupEncoding; the last one hands the entry it finds
 * to ToUTF8.
 */
#include "termex/charset.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <string>

namespace termex {
namespace {

TEST(Charset, EveryConverterOpens) {
  for (const Encoding& encoding : Encodings()) {
    // ucnv_open takes a null name as a request for the default converter, so opening such an entry
    // would prove nothing about it.
    if (encoding.converter == nullptr) continue;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding.converter, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding.name << ": " << u_errorName(status);
    ucnv_close(converter);
  }
}

TEST(Charset, EveryLabelNamesAKnownEncoding) {
  for (const Label& label : Labels()) {
    const Encoding* encoding = LookupEncoding(label.label);
    ASSERT_NE(encoding, nullptr) << label.label;
    EXPECT_EQ(encoding->name, label.encoding) << label.label;
  }
  // The standard lists each encoding's name, lower-cased, among its labels.
  for (const Encoding& encoding : Encodings()) {
    std::string lower(encoding.name);
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compares addresses, so the lookup has to return the table's own entry and not an equal copy.
    EXPECT_EQ(LookupEncoding(lower), &encoding) << encoding.name;
  }
}

TEST(Charset, LookupIgnoresCaseAndSurroundingSpace) {
  struct Case {
    std::string label;
    std::string encoding;  // "" for unknown
  };
  const Case cases[] = {
      {"Windows-1251", "windows-1251"},
      {" \tcp1251\n", "windows-1251"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"utf-16", "UTF-16LE"},
      {"UTF8", "UTF-8"},
      {"klingon", ""},
      {"", ""},
      {"windows 1251", ""},
      {"cp-1251", ""},
  };
  for (const Case& c : cases) {
    const Encoding* encoding = LookupEncoding(c.label);
    if (c.encoding.empty()) {
      EXPECT_EQ(encoding, nullptr) << c.label;
    } else {
      ASSERT_NE(encoding, nullptr) << c.label;
      EXPECT_EQ(encoding->name, c.encoding) << c.label;
    }
  }
}

TEST(Charset, ConvertsToUTF8) {
  struct Case {
    std::string label;
    std::string in;
    std::string want;
  };
  // The UTF-16 inputs carry explicit lengths because a plain literal would end at its first zero
  // byte. For iso-2022-kr the eight bytes of "anything" give a single U+FFFD, while empty input
  // stays empty.
  const Case cases[] = {
      {"windows-1251", "\xC0\xE1 1", "Аб 1"},
      {"koi8-r", "\xE1\xC2", "Аб"},
      {"ibm866", "\x80\xA1", "Аб"},
      {"latin1", "\x80\xE9", "€é"},  // windows-1252, not ISO-8859-1
      {"utf-16le", std::string("A\0\x16\x04", 4), "AЖ"},
      {"utf-16be", std::string("\0A", 2), "A"},
      {"shift_jis", "\x82\xA0", "あ"},
      {"iso-8859-16", "a\x80\xA4\xAA\xE9", "a\u0080€Șé"},
      {"x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
      {"iso-2022-kr", "anything", "\uFFFD"},
      {"iso-2022-kr", "", ""},
  };
  for (const Case& c : cases) {
    const Encoding* encoding = LookupEncoding(c.label);
    ASSERT_NE(encoding, nullptr) << c.label;
    auto out = ToUTF8(*encoding, c.in);
    ASSERT_TRUE(out.has_value()) << c.label;
    EXPECT_EQ(*out, c.want) << c.label;
  }
}

}  // namespace
}  // namespace termex
