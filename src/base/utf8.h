#pragma once
// UTF-8 decoding as Go does it: a byte that does not start a valid, shortest
// encoding of a scalar value decodes as U+FFFD with length 1.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at s[i] (i < s.size()); returns its length in bytes.
inline size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto is_cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && is_cont(cont(1))) {
      rune = (char32_t(b0 & 0x1F) << 6) | (cont(1) & 0x3F);
      return 2;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3) {
      unsigned char b1 = cont(1), b2 = cont(2);
      unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
      if (b1 >= lo && b1 <= hi && is_cont(b2)) {
        rune = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
        return 3;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4) {
      unsigned char b1 = cont(1), b2 = cont(2), b3 = cont(3);
      unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // not above U+10FFFF
      if (b1 >= lo && b1 <= hi && is_cont(b2) && is_cont(b3)) {
        rune = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) | (b3 & 0x3F);
        return 4;
      }
    }
  }
  rune = kReplacement;
  return 1;
}

// Whether DecodeRune met a byte that starts no valid character, as opposed to
// an encoded U+FFFD.
inline bool IsInvalid(char32_t rune, size_t length) { return rune == kReplacement && length == 1; }

inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace base::utf8
