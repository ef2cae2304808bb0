/*
 * Turns values and raw bytes into printable text. The ToFormatArg overloads reduce each value to
 * finished text plus a flag that says whether %q may quote it, and FormatArgs then walks the
 * format and uses these arguments up in order. Quote decodes UTF-8 rune by rune and lets
 * IsPrintRune decide what stays and what is escaped. The functions share no mutable state, so each
 * result depends on the arguments alone.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// An approximation of Go's unicode.IsPrint for runes above ASCII: letters,
// marks, numbers, punctuation and symbols print; controls, format characters,
// separators other than ' ', private use and non-characters do not.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
    case 0x061C:
    case 0x06DD:
    case 0x070F: return false;
    default: break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero width, marks
  if (r >= 0x202A && r <= 0x202E) return false;  // bidi embedding
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, bidi isolates
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
  return true;
}

void AppendPadded(std::string& out, const std::string& s, int width, bool left) {
  // Width counts runes, as in Go.
  int runes = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 rune and aren't counted: "é" has two bytes but
  // adds one.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  if (width <= runes) {
    out += s;
    return;
  }
  if (!left) out.append(static_cast<size_t>(width - runes), ' ');
  out += s;
  if (left) out.append(static_cast<size_t>(width - runes), ' ');
}

}  // namespace

std::string_view TrimASCIISpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  // Empty and all-space text end here. For "  ab " first is 2 and the last match is 3, so the
  // length is 3 - 2 + 1 = 2.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string ToUpperASCII(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t width = utf8::DecodeRune(text, i, r);
    // An undecodable byte is escaped and skipped alone, so decoding picks up again at the very
    // next byte.
    if (utf8::IsInvalid(r, width)) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(text.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
          } else {
            out += "\\U";
            for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

FormatArg ToFormatArg(std::string_view v) { return {std::string(v), true}; }
FormatArg ToFormatArg(const std::string& v) { return {v, true}; }
// A null pointer formats as empty text, because std::string must not be built from one.
FormatArg ToFormatArg(const char* v) { return {v ? std::string(v) : std::string(), true}; }
FormatArg ToFormatArg(bool v) { return {v ? "true" : "false", false}; }
FormatArg ToFormatArg(const Error& v) { return {ErrorText(v), false}; }
FormatArg ToFormatArg(Duration v) { return {FormatDuration(v), false}; }
FormatArg ToFormatArg(const Time& v) { return {v.String(), false}; }

// Copies plain runs whole and hands each verb the next argument. Mismatches don't fail but show in
// the result: "%s %s" with only "a" gives "a %!s(MISSING)", and "%s" with "a" and "b" gives
// "a%!(EXTRA string=b)".
std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      size_t pct = format.find('%', i);
      if (pct == std::string_view::npos) pct = format.size();
      out.append(format.substr(i, pct - i));
      i = pct;
      continue;
    }
    ++i;
    // Flags and width: '-' pads on the right, digits give the width.
    bool left = false;
    int width = 0;
    while (i < format.size() &&
           (format[i] == '-' || format[i] == '+' || format[i] == '#' || format[i] == ' ' || format[i] == '0')) {
      if (format[i] == '-') left = true;
      ++i;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      ++i;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // A literal percent sign takes no argument, so this test comes before the one for missing
    // arguments.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    switch (verb) {
      case 'q': AppendPadded(out, arg.is_text ? Quote(arg.text) : arg.text, width, left); break;
      case 's':
      case 'v':
      case 'd':
      case 't':
      case 'w': AppendPadded(out, arg.text, width, left); break;
      // An unknown verb still uses up its argument, which keeps later verbs aligned: "%x" with 5
      // gives "%!x(5)".
      default:
        out += "%!";
        out += verb;
        out += '(';
        out += arg.text;
        out += ')';
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].is_text) out += "string=";  // Go names the type; only texts know theirs
      out += args[k].text;
    }
    out += ')';
  }
  return out;
}

// Items aren't escaped, so {"a b", "c"} and {"a", "b", "c"} both print as "[a b c]"; no items give
// "[]".
std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// Splits the scientific form into sign, digits and exponent, then places the point itself. 1250
// arrives as 1.25e+03, so digits is "125" and exp is 3.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then Go's %g layout: exponent form when the
  // decimal exponent is < -4 or >= 6 (strconv's rule for the shortest precision).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // Zero returns after the sign was written, so negative zero prints as "-0".
  if (v == 0) return out + "0";
  // 1234567 has exp 6 and becomes "1.234567e+06"; 0.00001 becomes "1e-05", its exponent padded to
  // two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // 0.00125 has digits "125" and exp -3, so two zeros go between "0." and the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // No digits remain for a fraction: 1200 has digits "12" and exp 3, so two zeros fill it up.
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and exp 1, so two of them go before
    // it.
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace base
