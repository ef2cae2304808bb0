#pragma once
// Text helpers: ASCII trimming and upper-casing, Go-style quoting, list
// printing, and Format, a small printf for log and error texts that
// understands %s %d %v %q %t and %%.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace base {

// text without ASCII white space at both ends: the C locale's isspace set,
// " \t\n\v\f\r". Unicode white space is model::TrimUnicodeSpace.
std::string_view TrimASCIISpace(std::string_view text);

// text with a-z in upper case; every other byte stays as it is.
std::string ToUpperASCII(std::string_view text);

// %q: double-quoted with Go's escapes (\" \\ \n \t \r, \x.. for invalid bytes,
// \u.... for non-printable runes); printable Unicode stays as it is.
std::string Quote(std::string_view text);

// One argument of Format, already turned into text.
struct FormatArg {
  std::string text;      // what %s, %v and %d print
  bool is_text = false;  // %q quotes text; other values print as %v
};

FormatArg ToFormatArg(std::string_view v);
FormatArg ToFormatArg(const std::string& v);
FormatArg ToFormatArg(const char* v);
FormatArg ToFormatArg(bool v);          // "true" / "false"
FormatArg ToFormatArg(const Error& v);  // the message, "<nil>" for success
FormatArg ToFormatArg(Duration v);      // FormatDuration
FormatArg ToFormatArg(const Time& v);   // Time::String
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
FormatArg ToFormatArg(T v) {
  return {std::to_string(v), false};
}
template <std::floating_point T>
FormatArg ToFormatArg(T v);
// Records and enumerations with a String() member or a free String(x).
template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
FormatArg ToFormatArg(const T& v) {
  return {v.String(), false};
}
// Lists print as "[a b]".
template <class T>
FormatArg ToFormatArg(const std::vector<T>& list);

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<FormatArg>{ToFormatArg(args)...});
}

// %v of a list of already formatted items: "[a b]".
std::string JoinList(const std::vector<std::string>& items);

template <class T>
FormatArg ToFormatArg(const std::vector<T>& list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto& item : list) items.push_back(ToFormatArg(item).text);
  return {JoinList(items), false};
}

std::string FormatFloat(double v);  // Go's %v of a float64 (strconv 'g', shortest)
template <std::floating_point T>
FormatArg ToFormatArg(T v) {
  return {FormatFloat(static_cast<double>(v)), false};
}

}  // namespace base
