// Reading a report from XML (pugixml) or JSON (the model's codec).
#include "json/decode.h"

#include <charconv>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "base/text.h"
#include "json/writer.h"
#include "state/state.h"
#include "termex/charset.h"
#include "termex/strict_xml.h"

namespace state {
namespace {

constexpr unsigned kParseOptions = pugi::parse_default;

// Numbers as element text or attribute value: decimal with an optional sign,
// white space around allowed; an empty text is zero.
base::Error readNumber(std::string_view text, const char* name, int64_t& out) {
  if (text.empty()) {
    out = 0;
    return nullptr;
  }
  std::string_view t = base::TrimASCIISpace(text);
  if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return base::NewError(base::Format("%s: invalid number %q", name, text));
  }
  out = value;
  return nullptr;
}

base::Error read(pugi::xml_node node, int64_t& out) {
  std::string buffer;
  return readNumber(termex::ElementText(node, buffer), node.name(), out);
}

base::Error read(pugi::xml_node node, std::string& out) {
  std::string buffer;
  out = termex::ElementText(node, buffer);
  return nullptr;
}

// A date must be RFC 3339: an element that is present but empty is an error.
base::Error read(pugi::xml_node node, base::Time& out) {
  std::string buffer;
  auto parsed = base::Time::ParseRFC3339(termex::ElementText(node, buffer));
  if (!parsed) return parsed.error();
  out = *parsed;
  return nullptr;
}

base::Error read(pugi::xml_node node, Summary& out) {
  int64_t code = 0;
  if (base::Error err = read(node, code)) return err;
  out = static_cast<Summary>(code);
  return nullptr;
}

base::Error read(pugi::xml_node node, BoxContent& box);
base::Error read(pugi::xml_node node, Cash& cash);
base::Error read(pugi::xml_node node, Parkomat& state);

// Every child element called name, in document order: the last one wins.
template <class T>
base::Error children(pugi::xml_node node, const char* name, T& field) {
  for (pugi::xml_node child : node.children(name)) {
    if (base::Error err = read(child, field)) return err;
  }
  return nullptr;
}

base::Error read(pugi::xml_node node, BoxContent& box) {
  for (pugi::xml_attribute attr : node.attributes()) {
    if (std::string_view(attr.name()) != "denomination") continue;
    std::string buffer;
    if (base::Error err = readNumber(termex::Unescape(attr.value(), buffer), attr.name(), box.Denomination)) return err;
  }
  if (base::Error err = children(node, "count", box.Count)) return err;
  return children(node, "amount", box.Amount);
}

base::Error read(pugi::xml_node node, Cash& cash) {
  if (base::Error err = children(node, "full", cash.Full)) return err;
  if (base::Error err = children(node, "box", cash.Box)) return err;
  for (pugi::xml_node rolls : node.children("rolls")) {
    for (pugi::xml_node roll : rolls.children("roll")) {
      if (base::Error err = read(roll, cash.Rolls.emplace_back())) return err;
    }
  }
  return nullptr;
}

base::Error read(pugi::xml_node node, Parkomat& state) {
  if (base::Error err = children(node, "date", state.Date)) return err;
  if (base::Error err = children(node, "error", state.Error)) return err;
  if (base::Error err = children(node, "summary", state.Summary)) return err;
  return children(node, "cash", state.Cash);
}

base::Error read(pugi::xml_node node, Message& message) {
  if (base::Error err = children(node, "id", message.ID)) return err;
  return children(node, "state", message.State);
}

// Any label of UTF-8 in the WHATWG Encoding Standard ("utf-8", "utf8", ...).
bool isUTF8(std::string_view label) {
  const termex::Encoding* encoding = termex::LookupEncoding(label);
  return encoding != nullptr && encoding->name == "UTF-8";
}

}  // namespace

base::Result<Message> DecodeXML(std::string_view body) {
  // Stations send UTF-8; reading other bytes as if they were would garble the
  // texts without a word, so another encoding is refused instead.
  if (const std::string_view label = termex::DeclaredEncoding(body); !label.empty() && !isUTF8(label)) {
    return base::Fail(base::NewError(base::Format("xml: encoding %q declared, only UTF-8 is read", label)));
  }
  pugi::xml_document doc;
  if (base::Error err = termex::LoadStrict(doc, body, kParseOptions)) return base::Fail(err);

  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "message") {
    return base::Fail(base::NewError(base::Format("expected element type <message> but have <%s>", root.name())));
  }
  Message message;
  if (base::Error err = read(root, message)) return base::Fail(err);
  return message;
}

base::Result<Message> DecodeJSON(std::string_view body) {
  auto length = json::FirstValueLength(body);
  if (!length) return base::Fail(length.error());
  return json::Unmarshal<Message>(body.substr(0, *length));
}

}  // namespace state
