// Our own XML writer: it owns the field order, omitted-when-empty, the escapes
// and the never-self-closing form, driven by the field tables of fields.h.
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "termex/fields.h"
#include "termex/xml.h"

namespace termex {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The characters XML 1.0 allows in a document.
bool IsXMLChar(UChar32 c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Printable ASCII that is written as it is.
bool IsPlain(uint8_t byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '&' && byte != '<' && byte != '>' && byte != '"' && byte != '\'';
}

// Escapes markup and white space other than the blank; bytes that are not
// UTF-8 and characters XML cannot carry become U+FFFD, so the output always
// stays well-formed.
void AppendEscaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    while (i < length && IsPlain(s[i])) ++i;
    out.append(text.data() + start, static_cast<size_t>(i - start));
    if (i == length) break;

    const int64_t char_start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (c < 0 || !IsXMLChar(c)) {
          out += kReplacementChar;
        } else {
          out.append(text.data() + char_start, static_cast<size_t>(i - char_start));
        }
    }
  }
}

template <Scalar T>
void AppendXML(std::string& out, const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    AppendEscaped(out, value);
  } else {
    AppendValue(out, value);
  }
}

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  // Attributes come first in every table, while the start tag is still open.
  template <class T>
  void Attr(const char* name, const T& value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    AppendXML(out_, value);
    out_ += '"';
  }

  template <class T>
  void Elem(const char* name, const T& value, Presence presence = Presence::Always) {
    if constexpr (Scalar<T>) {
      if (presence == Presence::OmitEmpty && IsEmpty(value)) return;
    }
    if constexpr (IsOptional<T>::value) {
      if (value) Write(name, *value);
    } else {
      Write(name, value);
    }
  }

  template <class T>
  void List(const char* name, const std::vector<T>& list) {
    for (const T& item : list) Write(name, item);
  }

  template <class T>
  void Wrapped(const char* wrapper, const char* item, const std::vector<T>& list) {
    if (list.empty()) return;
    CloseStartTag();
    Open(wrapper);
    List(item, list);
    Close(wrapper);
  }

 private:
  void CloseStartTag() {
    if (start_tag_open_) out_ += '>';
    start_tag_open_ = false;
  }

  template <class T>
  void Write(const char* name, const T& value) {
    CloseStartTag();
    out_ += '<';
    out_ += name;
    if constexpr (Scalar<T>) {
      out_ += '>';
      AppendXML(out_, value);
    } else {
      Encoder inner(out_);
      inner.start_tag_open_ = true;
      Describe(inner, value);
      inner.CloseStartTag();
    }
    Close(name);
  }

  void Open(const char* name) {
    out_ += '<';
    out_ += name;
    out_ += '>';
  }

  void Close(const char* name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  std::string& out_;
  bool start_tag_open_ = false;
};

template <class Message>
std::string Encode(const char* root, const Message& message) {
  std::string out;
  out.reserve(1024);
  Encoder encoder(out);
  encoder.Elem(root, message);
  return out;
}

}  // namespace

std::string EncodeResponse(const Response& response) { return Encode("Response", response); }

std::string EncodeRequest(const Request& request) { return Encode("Request", request); }

}  // namespace termex
