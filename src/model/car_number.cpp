#include "model/car_number.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace model {

namespace {

// The Latin capital for an upper-case character of the table, or 0.
char32_t TableLetter(char32_t upper) {
  switch (upper) {
    case U'А': return U'A';
    case U'В': return U'B';
    case U'С': return U'C';
    case U'Д': return U'D';  // a transliteration, not a look-alike
    case U'Е': return U'E';
    case U'К': return U'K';
    case U'М': return U'M';
    case U'Н': return U'H';
    case U'О': return U'O';
    case U'Р': return U'P';
    case U'Т': return U'T';
    case U'У': return U'Y';
    case U'Х': return U'X';
    case U'A':
    case U'B':
    case U'C':
    case U'D':
    case U'E':
    case U'H':
    case U'K':
    case U'M':
    case U'O':
    case U'P':
    case U'T':
    case U'X':
    case U'Y': return upper;
    default: return 0;
  }
}

}  // namespace

std::string NormalizeCarNumber(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += base::utf8::DecodeRune(text, i, c);
    // Mapping: a character whose upper-case form is in the table becomes its
    // Latin capital; any other stays as it was (and is not upper-cased).
    if (char32_t latin = TableLetter(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))))) {
      out += static_cast<char>(latin);
      continue;
    }
    // Removal: of the rest only numbers stay (U+FFFD is not one).
    if (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) base::utf8::AppendRune(out, c);
  }
  return out;
}

}  // namespace model
