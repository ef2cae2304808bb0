#include "gateway/unicode_text.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace gateway {
namespace {

// The code point at byte i (a negative value for a byte that starts no valid
// UTF-8 sequence, which never counts as white space); i moves past it.
UChar32 nextCodePoint(std::string_view text, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c;
}

bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string trimSpace(std::string_view text) {
  int32_t begin = 0;
  while (begin < static_cast<int32_t>(text.size())) {
    int32_t next = begin;
    if (!isSpace(nextCodePoint(text, next))) break;
    begin = next;
  }
  // Scanning forward keeps invalid bytes intact; the end is the last non-space.
  int32_t end = begin;
  for (int32_t i = begin; i < static_cast<int32_t>(text.size());) {
    if (!isSpace(nextCodePoint(text, i))) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string toUpper(std::string_view text) {
  // ASCII, the usual case, has one upper-case form in every locale.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return upper;
}

}  // namespace gateway
