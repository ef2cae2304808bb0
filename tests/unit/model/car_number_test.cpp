// Car number normalization.
#include "model/car_number.h"

#include <gtest/gtest.h>

#include <string>

namespace model {
namespace {

TEST(NormalizeCarNumberTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"а123вс77", "A123BC77"},     // Cyrillic lower case
      {"А123ВС77", "A123BC77"},     // Cyrillic capitals
      {"A 123 BC-77", "A123BC77"},  // spaces and dashes go
      {"a123bc77", "A123BC77"},     // Latin lower case
      {"Z", ""},
      {"z", ""},
      {"Ж", ""},
      {"ё", ""},
      {"Ф", ""},
      {"Д", "D"},
      {"д", "D"},
      {"АВСДЕКМНОРТУХ", "ABCDEKMHOPTYX"},
      {"авсдекмнортух", "ABCDEKMHOPTYX"},
      {"ABCDEHKMOPTXY", "ABCDEHKMOPTXY"},
      {"abcdehkmoptxy", "ABCDEHKMOPTXY"},
      {"FGIJLNQRSUVWZ", ""},
      {"x²", "X²"},      // superscript two (No) stays
      {"Ⅻ7", "Ⅻ7"},      // Roman numeral twelve (Nl) stays
      {"１２", "１２"},  // full-width digits (Nd) stay full-width
      {"½٣", "½٣"},      // vulgar fraction, Arabic-Indic digit
      {"", ""},
      {"  .,-_/\\ ", ""},
      {"\xff"
       "A\xd0"
       "1",
       "A1"},  // bad bytes count as U+FFFD and go
      {"\uFFFD", ""},
      {"Α", ""},                     // Greek capital alpha is not in the table
      {"в\u00A0777\tкм", "B777KM"},  // no-break space and tab go
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCarNumber(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace model
