/*
 * Upper-cases UTF-8 text one code point at a time, so no character expands into several; pure
 * ASCII text, the empty string included, takes a shortcut that needs neither decoding nor ICU.
 */
#include "model/unicode.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace model {

std::string ToUpper(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char c : text) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
  }
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    i += base::utf8::DecodeRune(text, i, r);
    base::utf8::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
  }
  return out;
}

}  // namespace model
