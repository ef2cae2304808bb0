#include "model/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace model {
namespace {

bool IsASCII(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the character at text[i] is white space; i moves past it.
bool NextIsSpace(std::string_view text, size_t& i) {
  char32_t rune;
  const size_t length = base::utf8::DecodeRune(text, i, rune);
  const bool space = !base::utf8::IsInvalid(rune, length) && u_isUWhiteSpace(static_cast<UChar32>(rune));
  i += length;
  return space;
}

}  // namespace

std::string ToUpperSimple(std::string_view text) {
  if (IsASCII(text)) return base::ToUpperASCII(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    i += base::utf8::DecodeRune(text, i, r);
    base::utf8::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))));
  }
  return out;
}

std::string ToUpperFull(std::string_view text) {
  // ASCII, the usual case, has one upper-case form in every locale.
  if (IsASCII(text)) return base::ToUpperASCII(text);
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return upper;
}

std::string TrimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!NextIsSpace(text, next)) break;
    begin = next;
  }
  // Scanning forward keeps invalid bytes intact; the end is the last non-space.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    if (!NextIsSpace(text, i)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace model
