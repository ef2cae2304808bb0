// Decoding visits each record's field table (fields.h) over a pugixml tree.
#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "termex/charset.h"
#include "termex/fields.h"
#include "termex/strict_xml.h"
#include "termex/xml.h"

namespace termex {
namespace {

// Text is kept as it stands: white space-only text is not dropped, and
// attribute values keep their tabs and line breaks.
constexpr unsigned kParseOptions = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_wconv_attribute;

base::Error InvalidValue(std::string_view kind, const char* name, std::string_view text) {
  return base::NewError(base::Format("%s: invalid %s %q", name, kind, text));
}

base::Error ParseValue(std::string_view text, const char* /*name*/, std::string& out) {
  out.assign(text);
  return nullptr;
}

base::Error ParseValue(std::string_view text, const char* name, bool& out) {
  if (text.empty()) {
    out = false;
    return nullptr;
  }
  const std::string_view t = base::TrimASCIISpace(text);
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    out = true;
  } else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    out = false;
  } else {
    return InvalidValue("truth value", name, text);
  }
  return nullptr;
}

// Integers and floats: decimal text with optional surrounding white space; an
// empty text is zero. Signed numbers may carry a "+"; unsigned ones no sign.
template <class T>
  requires std::integral<T> || std::floating_point<T>
base::Error ParseValue(std::string_view text, const char* name, T& out) {
  if (text.empty()) {
    out = 0;
    return nullptr;
  }
  std::string_view t = base::TrimASCIISpace(text);
  if (std::is_signed_v<T> && t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (t.empty()) return InvalidValue("number", name, text);
  T value{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return InvalidValue("number", name, text);
  out = value;
  return nullptr;
}

// Unknown names are never looked at; a name that occurs twice is decoded
// twice, so the last value wins and lists add up in document order.
class Decoder {
  using Child = std::pair<std::string_view, pugi::xml_node>;

  // A bit that every name of the same length and first letter shares: most
  // names asked for are absent, and their bit tells so without a search.
  static uint64_t NameBit(std::string_view name) {
    return name.empty() ? 1 : uint64_t{1} << ((name.size() * 7 + static_cast<unsigned char>(name[0])) % 64);
  }

  // The child elements called name, in document order.
  auto Children(std::string_view name) const {
    auto found = std::ranges::subrange(children_.end(), children_.end());
    if (names_ & NameBit(name)) found = std::ranges::equal_range(children_, name, {}, &Child::first);
    return found | std::views::values;
  }

 public:
  // The child elements are indexed by name once: a record's table asks for
  // every field it knows, most of which a message does not carry.
  explicit Decoder(pugi::xml_node node) : node_(node) {
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      children_.emplace_back(child.name(), child);
      names_ |= NameBit(children_.back().first);
    }
    std::ranges::stable_sort(children_, {}, &Child::first);
  }

  const base::Error& Err() const { return err_; }

  template <class T>
  void Attr(const char* name, T& field) {
    for (pugi::xml_attribute attr : node_.attributes()) {
      if (!err_ && std::strcmp(attr.name(), name) == 0) err_ = ParseValue(Unescape(attr.value(), text_), name, field);
    }
  }

  template <class T>
  void Elem(const char* name, T& field, Presence = Presence::Always) {
    for (pugi::xml_node child : Children(name)) Read(child, field);
  }

  template <class T>
  void List(const char* name, std::vector<T>& list) {
    for (pugi::xml_node child : Children(name)) Read(child, list.emplace_back());
  }

  template <class T>
  void Wrapped(const char* wrapper, const char* item, std::vector<T>& list) {
    for (pugi::xml_node outer : Children(wrapper)) {
      for (pugi::xml_node child : outer.children(item)) Read(child, list.emplace_back());
    }
  }

 private:
  template <class T>
  void Read(pugi::xml_node node, T& field) {
    if (err_) return;
    if constexpr (Scalar<T>) {
      err_ = ParseValue(ElementText(node, text_), node.name(), field);
    } else if constexpr (IsOptional<T>::value) {
      Read(node, field ? *field : field.emplace());
    } else {
      Decoder inner(node);
      Describe(inner, field);
      err_ = inner.Err();
    }
  }

  pugi::xml_node node_;
  std::vector<Child> children_;
  uint64_t names_ = 0;  // NameBit of every child's name
  std::string text_;    // text with references resolved or that came in pieces
  base::Error err_;
};

// One message element called root. A body whose XML declaration names
// another encoding than UTF-8 is converted first: pugixml reads the bytes as
// UTF-8 (it would only guess a few encodings by itself).
template <class Message>
base::Result<Message> Decode(std::string_view body, std::string_view root_name) {
  std::string converted;
  if (const std::string_view label = DeclaredEncoding(body); !label.empty()) {
    const Encoding* encoding = LookupEncoding(label);
    if (encoding == nullptr) return base::Fail(base::NewError(base::Format("unknown encoding label %q", label)));
    if (encoding->name != "UTF-8") {
      auto utf8 = ToUTF8(*encoding, body);
      if (!utf8) return base::Fail(utf8.error());
      converted = std::move(*utf8);
      body = converted;
    }
  }
  pugi::xml_document doc;
  if (base::Error err = LoadStrict(doc, body, kParseOptions)) return base::Fail(err);

  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != root_name) {
    return base::Fail(base::NewError(base::Format("expected element type <%s> but have <%s>", root_name, root.name())));
  }
  Message message;
  Decoder decoder(root);
  Describe(decoder, message);
  if (decoder.Err()) return base::Fail(decoder.Err());
  return message;
}

}  // namespace

base::Result<Request> DecodeRequest(std::string_view body) { return Decode<Request>(body, "Request"); }

base::Result<Response> DecodeResponse(std::string_view body) { return Decode<Response>(body, "Response"); }

}  // namespace termex
