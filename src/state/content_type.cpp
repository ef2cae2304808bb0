// Content-Type lists: "application/json, application/xml; charset=utf-8".
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "state/state.h"

namespace state {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A token character of MIME (RFC 2045): printable ASCII except the specials.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr; }

size_t tokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}

bool isToken(std::string_view s) { return !s.empty() && tokenLength(s) == s.size(); }

// The length of the quoted string s starts with, 0 when it does not start
// with a closed one.
size_t quotedLength(std::string_view s) {
  if (s.empty() || s.front() != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

// "; name=value" pairs, each value a token or a quoted string; a last ";"
// without a pair is allowed.
bool wellFormedParameters(std::string_view s) {
  for (s = trimLeft(s); !s.empty(); s = trimLeft(s)) {
    if (s.front() != ';') return false;
    s = trimLeft(s.substr(1));
    if (s.empty()) return true;
    size_t n = tokenLength(s);
    if (n == 0) return false;
    s = trimLeft(s.substr(n));
    if (s.empty() || s.front() != '=') return false;
    s = trimLeft(s.substr(1));
    n = s.starts_with('"') ? quotedLength(s) : tokenLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// "type/subtype" of one media type, in lower case, its parameters checked and
// dropped; nothing when part is not a media type.
std::optional<std::string> mediaType(std::string_view part) {
  const size_t semicolon = part.find(';');
  const std::string_view type = trim(part.substr(0, semicolon));
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
    return std::nullopt;
  }
  if (semicolon != std::string_view::npos && !wellFormedParameters(part.substr(semicolon))) return std::nullopt;
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

// Whether the first Content-Type value lists wanted; a part that is not a
// media type ends the search.
bool listsMediaType(std::string_view value, std::string_view wanted) {
  for (;;) {
    const size_t comma = value.find(',');
    const std::optional<std::string> type = mediaType(value.substr(0, comma));
    if (!type) return false;
    if (*type == wanted) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string_view contentType(const http::Request& req) {
  const auto value = req[boost::beast::http::field::content_type];
  return std::string_view(value.data(), value.size());
}

}  // namespace

bool hasXMLContentType(const http::Request& req) {
  const std::string_view value = contentType(req);
  return !value.empty() && listsMediaType(value, "application/xml");
}

bool hasJSONContentType(const http::Request& req) {
  const std::string_view value = contentType(req);
  return value.empty() || listsMediaType(value, "application/json");
}

}  // namespace state
