// The parts of Go's net/url that storage, queue and configuration URLs use.
#include "base/url.h"

#include <algorithm>

#include "base/text.h"

namespace base {
namespace {

enum class Mode { kPath, kHost, kUserPassword, kQuery };

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail(NewError("invalid URL escape " + Quote(bad)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kPasswordMask = "xxxxx";

// The password of "scheme://user:password@host/..." replaced where it is
// written, so the rest of the text stays byte for byte. Found the way ParseURL
// finds it: the user part ends at the last '@' before the path, the password
// starts after the first ':' in it.
std::string MaskPassword(std::string_view text) {
  std::string out(text);
  const size_t slashes = text.find("://");
  if (slashes == std::string_view::npos) return out;
  const size_t start = slashes + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return out;
  return out.replace(start + colon + 1, at - colon - 1, kPasswordMask);
}

// The text is quoted with its password masked: parse errors end up in logs.
Error UrlError(std::string_view text, const std::string& what) {
  return NewError("parse " + Quote(MaskPassword(text)) + ": " + what);
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Query> Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::string_view part = raw;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      part = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (part.find(';') != std::string_view::npos) {
      return Fail(NewError("invalid semicolon separator in query"));
    }
    if (part.empty()) continue;
    std::string_view key = part, value;
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      key = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    auto k = Unescape(key, Mode::kQuery);
    if (!k) return Fail(k.error());
    auto v = Unescape(value, Mode::kQuery);
    if (!v) return Fail(v.error());
    q.items_.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return "";
}

bool Query::Has(std::string_view key) const {
  for (const auto& item : items_) {
    if (item.first == key) return true;
  }
  return false;
}

std::vector<std::string> Query::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::vector<std::string> URL::Hosts() const {
  std::vector<std::string> out;
  if (host.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = host.find(',', start);
    out.push_back(host.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(UrlError(text, "net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text.substr(0, text.find('#'));  // the fragment is not used

  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;  // no scheme
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(UrlError(text, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (u.scheme.empty()) return Fail(UrlError(text, "missing protocol scheme"));

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      std::string_view user = userinfo, password;
      if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        password = userinfo.substr(colon + 1);
        u.has_password = true;
      }
      auto du = Unescape(user, Mode::kUserPassword);
      if (!du) return Fail(UrlError(text, du.error()->Message()));
      u.user = std::move(*du);
      auto dp = Unescape(password, Mode::kUserPassword);
      if (!dp) return Fail(UrlError(text, dp.error()->Message()));
      u.password = std::move(*dp);
    }
    if (!host.starts_with('[')) {
      if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        for (char c : port) {
          if (!IsDigit(c)) {
            return Fail(UrlError(text, "invalid port " + Quote(host.substr(colon)) + " after host"));
          }
        }
      }
    }
    if (host.find('%') != std::string_view::npos) {
      auto dh = Unescape(host, Mode::kHost);
      if (!dh) return Fail(UrlError(text, dh.error()->Message()));
      u.host = std::move(*dh);
    } else {
      u.host = std::string(host);
    }
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(UrlError(text, path.error()->Message()));
  u.path = std::move(*path);

  auto query = Query::Parse(u.raw_query);
  if (!query) return Fail(UrlError(text, query.error()->Message()));
  u.query = std::move(*query);
  return u;
}

std::string Redacted(std::string_view text) {
  // Without "://" the parser would take "user" for the scheme and hide nothing.
  if (text.find("://") == std::string_view::npos) {
    if (text.find('@') == std::string_view::npos) return std::string(text);
    constexpr std::string_view kScheme = "x://";
    return Redacted(std::string(kScheme) + std::string(text)).substr(kScheme.size());
  }
  // A text the parser refuses may still carry a password ("u:pw@host:bad"): it
  // is masked where written, as in the parse error texts.
  auto url = ParseURL(text);
  if (url && !url->has_password) return std::string(text);
  return MaskPassword(text);
}

}  // namespace base
