#pragma once
// Go's time.quote, used in the time and duration error texts: bytes outside
// printable ASCII become \xNN (unlike strconv.Quote, which keeps valid UTF-8).
#include <string>
#include <string_view>

namespace base::detail {

inline std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace base::detail
