/*
 * Builds JSON text by appending to one string, and checks JSON text that arrives ready-made. Plain
 * text goes through AppendStringBody; raw JSON goes through Compactor, which scans the input once
 * and, when given an output string, copies it as it goes. Both copy in runs: unchanged bytes stay
 * pending until something must be dropped or replaced, then are appended in one piece. The Writer
 * methods at the end add to the writer's own buffer and record a failure there instead of
 * returning it, so the caller has to look at Failed() once the encoding is finished.
 */
#include "json/writer.h"

#include <charconv>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written unchanged inside a string (Go's htmlSafeSet).
constexpr bool IsSafeASCII(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Entries from 0x80 up are false, so a single lookup sends both the bytes to escape and the
// multi-byte characters off the fast path of AppendStringBody.
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int b = 0; b < 256; ++b) safe[b] = b < 0x80 && IsSafeASCII(static_cast<unsigned char>(b));
  }
};
constexpr SafeTable kSafe;

void AppendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
  }
}

// Writes text with the characters that need it escaped.
void AppendStringBody(std::string& out, std::string_view s) {
  // The bytes from run up to i need no change and are not yet written; each escape writes them
  // first and then moves run behind the replaced input.
  size_t run = 0, i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + run, i - run);
      AppendEscapedByte(out, b);
      run = ++i;
      continue;
    }
    char32_t r;
    size_t n = base::utf8::DecodeRune(s, i, r);
    // A valid character outside ASCII takes at least two bytes, so length 1 can serve as the sign
    // of a bad byte here.
    if (n == 1) {  // a byte that is not valid UTF-8
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + run, i - run);
      out += "\\u202";
      // The two code points differ in their last hex digit alone, which is 8 or 9.
      out += kHex[r & 0xF];
      run = i + n;
    }
    i += n;
  }
  out.append(s.data() + run, i - run);
}

// Go's quoteChar: the offending byte as a character in single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  base::utf8::AppendRune(rune, c);  // Go turns the byte into the rune of that number
  // The quoted form brings its own surrounding quotes; they are cut off and single quotes put in
  // their place.
  std::string q = base::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A validating compactor following Go's scanner: the same grammar, the same
// error texts, the same depth limit.
class Compactor {
 public:
  // first_only: stop after the first top-level value, whatever follows it.
  Compactor(std::string_view src, std::string* out, bool first_only = false)
      : s_(src), out_(out), first_only_(first_only) {}

  base::Error Run() {
    const size_t start_len = out_ ? out_->size() : 0;
    base::Error err = Scan();
    // Runs may have been copied before the error showed up, so the output is cut back to its old
    // length; what the caller had written earlier stays.
    if (err && out_) out_->resize(start_len);
    return err;
  }

  // Where the scan stopped: after the value and the white space behind it.
  size_t Position() const { return i_; }

 private:
  static constexpr size_t kMaxDepth = 10000;

  bool AtEnd() const { return i_ >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[i_]); }
  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Drops white space, flushing what came before it.
  void SkipSpace() {
    if (AtEnd() || !IsSpace(Peek())) return;
    Flush();
    while (!AtEnd() && IsSpace(Peek())) ++i_;
    // Moving run_ past the white space is what drops it: the next flush starts at the following
    // token.
    run_ = i_;
  }
  // Without an output string this just moves run_, so validating takes the same path as
  // compacting.
  void Flush() {
    if (out_ && i_ > run_) out_->append(s_.data() + run_, i_ - run_);
    run_ = i_;
  }

  base::Error Syntax(unsigned char c, std::string_view context) {
    return base::NewError("invalid character " + QuoteChar(c) + " " + std::string(context));
  }
  static base::Error UnexpectedEnd() { return base::NewError("unexpected end of JSON input"); }
  // At the end of input inside a number or literal Go's scanner feeds a space.
  base::Error CharOrEnd(std::string_view context) { return Syntax(AtEnd() ? ' ' : Peek(), context); }

  // The outer loop reads the start of one value, the inner loop what may follow a finished one.
  // Open containers are kept in stack_ instead of in recursive calls, so deep nesting does not use
  // up the call stack. For [1,] the comma leads back to the outer loop, which reports ']' as
  // "looking for beginning of value".
  base::Error Scan() {
    for (;;) {
      // A value is expected.
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      unsigned char c = Peek();
      if (c == '{' || c == '[') {
        // Checked before the push: 10000 open containers are accepted, one more fails.
        if (stack_.size() >= kMaxDepth) return Syntax(c, "exceeded max depth");
        stack_.push_back(static_cast<char>(c));
        ++i_;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (c == '{') {
          // An empty container is already a complete value, so it is closed here and control falls
          // through to the inner loop; otherwise the outer loop goes on to read the first member's
          // value.
          if (Peek() == '}') {
            ++i_;
            stack_.pop_back();
          } else {
            if (Peek() != '"') return Syntax(Peek(), "looking for beginning of object key string");
            if (base::Error e = KeyAndColon()) return e;
            continue;
          }
        } else {
          if (Peek() == ']') {
            ++i_;
            stack_.pop_back();
          } else {
            continue;
          }
        }
      } else if (c == '"') {
        if (base::Error e = String()) return e;
      } else if (c == '-' || IsDigit(c)) {
        if (base::Error e = Number()) return e;
      } else if (c == 't') {
        if (base::Error e = Literal("true")) return e;
      } else if (c == 'f') {
        if (base::Error e = Literal("false")) return e;
      } else if (c == 'n') {
        if (base::Error e = Literal("null")) return e;
      } else {
        return Syntax(c, "looking for beginning of value");
      }

      // After a value: close containers, find the next value.
      for (;;) {
        SkipSpace();
        if (stack_.empty()) {
          if (!AtEnd() && !first_only_) return Syntax(Peek(), "after top-level value");
          // Copies the last run, which is still pending when no white space follows the value.
          Flush();
          return nullptr;
        }
        if (AtEnd()) return UnexpectedEnd();
        c = Peek();
        if (stack_.back() == '{') {
          if (c == '}') {
            ++i_;
            stack_.pop_back();
            continue;
          }
          if (c != ',') return Syntax(c, "after object key:value pair");
          ++i_;
          SkipSpace();
          if (AtEnd()) return UnexpectedEnd();
          if (Peek() != '"') return Syntax(Peek(), "looking for beginning of object key string");
          if (base::Error e = KeyAndColon()) return e;
          break;
        }
        if (c == ']') {
          ++i_;
          stack_.pop_back();
          continue;
        }
        if (c != ',') return Syntax(c, "after array element");
        ++i_;
        break;
      }
    }
  }

  base::Error KeyAndColon() {
    if (base::Error e = String()) return e;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (Peek() != ':') return Syntax(Peek(), "after object key");
    ++i_;
    return nullptr;
  }

  // A string literal starting at the opening quote.
  base::Error String() {
    ++i_;
    for (;;) {
      if (AtEnd()) return UnexpectedEnd();
      unsigned char c = Peek();
      if (c == '"') {
        ++i_;
        return nullptr;
      }
      if (c == '\\') {
        ++i_;
        // A space is not allowed after a backslash, so the end of input is reported as that
        // character; in the plain part of a string a space would be fine, hence the general error
        // above.
        if (AtEnd()) return Syntax(' ', "in string escape code");
        c = Peek();
        if (c == 'u') {
          ++i_;
          // Four hex digits are all that is checked; the escape is copied as it stands, and
          // surrogates are not matched into pairs.
          for (int k = 0; k < 4; ++k) {
            if (AtEnd()) return Syntax(' ', "in \\u hexadecimal character escape");
            if (!IsHex(Peek())) return Syntax(Peek(), "in \\u hexadecimal character escape");
            ++i_;
          }
          continue;
        }
        if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't') {
          return Syntax(c, "in string escape code");
        }
        ++i_;
        continue;
      }
      if (c < 0x20) return Syntax(c, "in string literal");
      if (c < 0x80) {
        // These three characters can occur in valid JSON only inside strings, so replacing them
        // here covers the whole value.
        if (c == '<' || c == '>' || c == '&') Replace(1, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        ++i_;
        continue;
      }
      // Raw strings get the same treatment of UTF-8 as AppendString.
      char32_t r;
      size_t n = base::utf8::DecodeRune(s_, i_, r);
      if (n == 1) {
        Replace(1, "\\ufffd");
      } else if (r == 0x2028) {
        // Both separators take three bytes in UTF-8, the same n by which i_ advances below.
        Replace(3, "\\u2028");
      } else if (r == 0x2029) {
        Replace(3, "\\u2029");
      }
      i_ += n;
    }
  }

  // Writes with instead of the n bytes at the current position.
  void Replace(size_t n, std::string_view with) {
    if (!out_) return;
    Flush();
    out_->append(with);
    run_ = i_ + n;
  }

  base::Error Number() {
    if (Peek() == '-') {
      ++i_;
      if (AtEnd() || !IsDigit(Peek())) return CharOrEnd("in numeric literal");
    }
    // A leading zero ends the integer part. In [012] the number stops after 0, and Scan then
    // rejects the 1 with "after array element".
    if (Peek() == '0') {
      ++i_;
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++i_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++i_;
      if (AtEnd() || !IsDigit(Peek())) return CharOrEnd("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++i_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++i_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++i_;
      if (AtEnd() || !IsDigit(Peek())) return CharOrEnd("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++i_;
    }
    return nullptr;
  }

  base::Error Literal(std::string_view word) {
    // Scan has already matched the first letter. For "nul" the input ends at the last letter,
    // giving "invalid character ' ' in literal null (expecting 'l')".
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (AtEnd() || Peek() != static_cast<unsigned char>(word[k])) {
        return CharOrEnd("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
      ++i_;
    }
    return nullptr;
  }

  // A view of the caller's text, which must not lie in *out_: appending there may move the buffer.
  std::string_view s_;
  // Null when the input is just validated.
  std::string* out_;
  size_t i_ = 0;
  size_t run_ = 0;  // start of the input not yet copied to out_
  bool first_only_;
  // The opening bracket of each container still open, innermost last; it decides whether '}' or
  // ']' may close it.
  std::vector<char> stack_;
};

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  AppendStringBody(out, text);
  out += '"';
}

base::Error AppendCompact(std::string& out, std::string_view raw) { return Compactor(raw, &out).Run(); }

base::Error Validate(std::string_view raw) { return Compactor(raw, nullptr).Run(); }

base::Result<size_t> FirstValueLength(std::string_view raw) {
  Compactor scan(raw, nullptr, /*first_only=*/true);
  if (base::Error err = scan.Run()) return base::Fail(err);
  // The position includes white space on both sides: " 12 34" gives 4, so the next read starts at
  // the 3.
  return scan.Position();
}

void Writer::Int(int64_t v) {
  // Enough for the longest value, 20 characters with the sign. to_chars writes no terminating
  // zero, so the text ends at r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Raw(std::string_view raw) {
  // The scanner would reject empty text as an unexpected end of input, so it has to be handled
  // first.
  if (raw.empty()) {
    Null();
    return;
  }
  // A failure leaves out_ as it was, possibly ending in a key without a value; the text is
  // unusable once Failed() is true.
  if (base::Error err = AppendCompact(out_, raw)) {
    Fail(base::WrapError("json: error calling MarshalJSON for type json.RawMessage: " + err->Message(), err));
  }
}

void Writer::Time(const base::Time& t) {
  base::Result<std::string> text = t.FormatRFC3339Nano();
  if (!text) {
    Fail(base::WrapError("json: error calling MarshalJSON for type time.Time: " + text.error()->Message(),
                         text.error()));
    return;
  }
  out_ += '"';
  out_ += *text;
  out_ += '"';
}

}  // namespace json
