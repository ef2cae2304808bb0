#include "json/decode.h"

#include <cstring>

#include "base/utf8.h"
#include "json/writer.h"

namespace json {

const base::Error ErrTooDeep = base::NewError("json: nested deeper than " + std::to_string(kMaxDepth) + " levels");

}  // namespace json

namespace json::detail {

namespace {

struct ThreadParser {
  od::parser parser;
  std::string buffer;  // the padded copy of the input being read
};

ThreadParser& Local() {
  thread_local ThreadParser parser;
  return parser;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i]; -1 when they are not.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Go's text for input simdjson refused: its scanner's error when the input is
// not JSON, else simdjson's own text.
std::string SyntaxText(std::string_view text, const std::string& fallback) {
  if (base::Error err = Validate(text)) return err->Message();
  return fallback;
}

// Whether text opens more than limit objects and arrays inside one another.
// On-Demand keeps no depth limit of its own (its max_depth counts only with
// development checks), so this pass is ours; it runs in constant stack.
bool NestsDeeper(std::string_view text, size_t limit) {
  // Most inputs have fewer brackets in all than the limit: counting settles
  // them. Blocks of 64 with a byte-sized count let -O2 vectorise the loop (a
  // plain loop costs a sixth of a session's decoding, this 1%).
  const char* p = text.data();
  const size_t n = text.size();
  size_t opens = 0, i = 0;
  for (; i + 64 <= n; i += 64) {
    unsigned char block = 0;
    for (size_t j = 0; j < 64; ++j) block += (p[i + j] == '{') | (p[i + j] == '[');
    opens += block;
  }
  for (; i < n; ++i) opens += (p[i] == '{') | (p[i] == '[');
  if (opens <= limit) return false;
  size_t depth = 0;
  for (i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '"') {
      // Brackets in strings are text: on to the closing quote, the first one
      // after an even run of backslashes (the opening quote ends any run).
      for (;;) {
        const void* quote = std::memchr(p + i + 1, '"', n - i - 1);
        if (quote == nullptr) return false;  // not JSON: simdjson says so
        i = static_cast<size_t>(static_cast<const char*>(quote) - p);
        size_t backslashes = 0;
        while (p[i - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string_view KindName(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

bool FailText(DecodeState& st, std::string text) {
  st.error = std::move(text);
  return false;
}

bool FailCode(DecodeState& st, simdjson::error_code code) {
  st.error = simdjson::error_message(code);
  st.syntax = true;
  return false;
}

bool FailKind(DecodeState& st, od::json_type type, std::string_view target) {
  st.kind = KindName(type);
  st.target = target;
  return false;
}

bool FailNumber(DecodeState& st, std::string_view token, std::string_view target) {
  st.kind = "number " + std::string(token);
  st.target = target;
  return false;
}

std::string_view TrimJSONSpace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool CheckRaw(DecodeState& st, std::string_view raw) {
  if (base::Error err = Validate(raw)) return FailText(st, err->Message());
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool UnquoteLenient(std::string_view token, std::string& out) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  std::string_view s = token.substr(1, token.size() - 2);
  out.clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t r = Hex4(s, i);
        if (r < 0) return false;
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate makes a pair only with a following low one.
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            int32_t low = Hex4(s, i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              base::utf8::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
              i += 6;
              break;
            }
          }
          r = base::utf8::kReplacement;
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = base::utf8::kReplacement;
        }
        base::utf8::AppendRune(out, static_cast<char32_t>(r));
        break;
      }
      default: return false;
    }
  }
  return true;
}

base::Error Begin(std::string_view text, od::document& doc) {
  if (NestsDeeper(text, kMaxDepth)) return ErrTooDeep;
  ThreadParser& local = Local();
  std::string& buffer = local.buffer;
  buffer.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  buffer.assign(text);
  auto error = local.parser.iterate(buffer.data(), buffer.size(), buffer.capacity()).get(doc);
  if (error == simdjson::UTF8_ERROR) {
    // Go reads each byte that is not UTF-8 as U+FFFD.
    std::string clean;
    clean.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
      char32_t r;
      size_t n = base::utf8::DecodeRune(text, i, r);
      if (base::utf8::IsInvalid(r, n)) {
        clean += "\xEF\xBF\xBD";
      } else {
        clean.append(text.substr(i, n));
      }
      i += n;
    }
    clean.reserve(clean.size() + simdjson::SIMDJSON_PADDING);
    buffer.swap(clean);
    error = local.parser.iterate(buffer.data(), buffer.size(), buffer.capacity()).get(doc);
  }
  if (error == simdjson::EMPTY) return base::NewError("unexpected end of JSON input");
  if (error) return base::NewError(SyntaxText(text, std::string("json: ") + simdjson::error_message(error)));
  return nullptr;
}

base::Error Finish(std::string_view text, od::document& doc, const DecodeState& st, bool ok) {
  if (ok) {
    if (st.root_null) {
      if (base::Error err = Validate(text)) return base::NewError(err->Message());
      return nullptr;
    }
    // simdjson 3.0.1 has no document::at_end: a consumed document has no location.
    if (doc.current_location().error() == simdjson::OUT_OF_BOUNDS) return nullptr;
    return base::NewError(SyntaxText(text, "json: trailing content after the top-level value"));
  }
  // Go checks the syntax of the whole input before it decodes anything.
  if (base::Error err = Validate(text)) return base::NewError(err->Message());
  if (st.syntax) return base::NewError("json: " + st.error);
  if (!st.error.empty()) return base::NewError(st.error);
  // Go's type error: "json: cannot unmarshal string into Go struct field status of type int64".
  std::string_view path = st.path;
  if (!path.empty() && path.front() == '.') path.remove_prefix(1);
  std::string where = path.empty() ? "Go value" : "Go struct field " + std::string(path);
  return base::NewError("json: cannot unmarshal " + st.kind + " into " + where + " of type " + st.target);
}

}  // namespace json::detail
