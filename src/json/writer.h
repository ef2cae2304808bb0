#pragma once
// Our JSON writer: compact output, Go's encoding/json escaping with its HTML
// escapes, times in RFC 3339 with nanoseconds, raw values validated and
// compacted. The first failure sticks and fails the whole encoding.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace json {

// Appends text as a JSON string: \" \\ \n \r \t; other control characters,
// "<", ">", "&", U+2028 and U+2029 as \u00xx / \u20xx escapes (lower-case hex);
// each byte that is not part of valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view text);

// Checks that raw is one JSON value (white space around it allowed) and appends
// it compacted: white space between tokens removed, the escapes of AppendString
// applied inside strings. On failure out is unchanged and the error carries the
// text Go's scanner gives ("invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input", ...).
base::Error AppendCompact(std::string& out, std::string_view raw);

// Checks raw without writing anything.
base::Error Validate(std::string_view raw);

// The length of the first JSON value in raw, with the white space around it,
// for reading one value from a stream: what follows is not looked at. Fails
// as Validate does when that value is not JSON.
base::Result<size_t> FirstValueLength(std::string_view raw);

class Writer {
 public:
  // hide_secrets: leave out the fields marked kSecret (display texts).
  explicit Writer(bool hide_secrets = false) : hide_secrets_(hide_secrets) {}

  std::string& Out() { return out_; }
  std::string Take() { return std::move(out_); }
  bool HideSecrets() const { return hide_secrets_; }

  const base::Error& Error() const { return err_; }
  bool Failed() const { return err_ != nullptr; }
  void Fail(base::Error err) {
    if (!err_) err_ = std::move(err);
  }

  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view v) { AppendString(out_, v); }
  // "key": for a key that needs no escaping, after a comma unless first; one
  // append, as this runs for every field written.
  void Key(std::string_view plain_key, bool first = true) {
    char buf[64];
    if (plain_key.size() > sizeof buf - 4) {
      if (!first) out_ += ',';
      out_ += '"';
      out_ += plain_key;
      out_ += "\":";
      return;
    }
    char* p = buf;
    if (!first) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, plain_key.data(), plain_key.size());
    p += plain_key.size();
    *p++ = '"';
    *p++ = ':';
    out_.append(buf, p);
  }
  // A raw JSON value; empty text is written as null.
  void Raw(std::string_view raw);
  // A time as RFC 3339 text with up to nine fraction digits.
  void Time(const base::Time& t);

 private:
  std::string out_;
  base::Error err_;
  bool hide_secrets_;
};

}  // namespace json
