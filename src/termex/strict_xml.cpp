/*
 * Wraps a pugixml parse in checks before and after it, then reads values out of the accepted tree.
 * LoadStrict scans the raw bytes, parses with references left as written, and walks the tree with
 * Checker; the first step that fails ends the load. Resolve serves both sides: the walk calls it
 * without an output, just to test references, while Unescape and ElementText call it with a buffer
 * and ignore its error. Those two therefore need a document that LoadStrict has accepted.
 */
#include "termex/strict_xml.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "base/text.h"
#include "base/utf8.h"

namespace termex {
namespace {

// The characters a document may hold at all, escaped or not.
bool IsXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A zero byte is among the characters refused, so the zero-terminated values pugixml hands out
// later are not cut short by one.
base::Error CheckCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80) {
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t length = base::utf8::DecodeRune(text, i, rune);
    if (base::utf8::IsInvalid(rune, length)) {
      return base::NewError(base::Format("invalid UTF-8 at offset %d", i));
    }
    if (!IsXMLChar(rune)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(rune));
      return base::NewError(base::Format("illegal character %s at offset %d", code, i));
    }
    i += length;
  }
  return nullptr;
}

// The character a reference names (the text between "&" and ";"): one of the
// five predefined entities or a character reference to a character XML allows.
bool Referenced(std::string_view name, char32_t& out) {
  if (name == "lt")
    out = '<';
  else if (name == "gt")
    out = '>';
  else if (name == "amp")
    out = '&';
  else if (name == "apos")
    out = '\'';
  else if (name == "quot")
    out = '"';
  else if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits at most, leading zeros included, keep the value within 32 bits in either base.
    // An upper-case X is not taken as hex: "#X41" goes on as decimal "X41" and fails below.
    if (digits.empty() || digits.size() > 8 || digits[0] == '-' || digits[0] == '+') return false;
    uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // The number must use up all the digits: "#12a" stops at the a and is refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || !IsXMLChar(code)) return false;
    out = code;
  } else {
    return false;
  }
  return true;
}

// Checks every reference in raw and, when out is given, appends raw to it
// with the references resolved.
base::Error Resolve(std::string_view raw, std::string* out) {
  // The index just past the last reference resolved. The search goes on from there in raw, not in
  // the output, so nothing is resolved twice: "a&amp;lt;" gives "a&lt;".
  size_t done = 0;
  for (size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', done)) {
    const size_t semicolon = raw.find(';', amp);
    char32_t rune = 0;
    if (semicolon == std::string_view::npos || !Referenced(raw.substr(amp + 1, semicolon - amp - 1), rune)) {
      const std::string_view shown = raw.substr(amp, semicolon == std::string_view::npos ? 16 : semicolon - amp + 1);
      return base::NewError(base::Format("invalid character entity %s", shown.substr(0, 16)));
    }
    if (out != nullptr) {
      out->append(raw.substr(done, amp - done));
      base::utf8::AppendRune(*out, rune);
    }
    done = semicolon + 1;
  }
  if (out != nullptr) out->append(raw.substr(done));
  return nullptr;
}

// Visits every node once, without recursion, and stops at the first fault.
class Checker : public pugi::xml_tree_walker {
 public:
  const base::Error& Err() const { return err_; }

  // depth() is 0 for the root element and counts text nodes too, so nodes at depths 0 to 31 pass.
  // CDATA is not checked, as an ampersand there starts no reference. Returning false ends the
  // walk.
  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_doctype) {
      err_ = base::NewError("a document type declaration (DTD) is not accepted");
    } else if (depth() >= kMaxXMLDepth) {
      err_ = base::NewError(base::Format("elements nested deeper than %d", kMaxXMLDepth));
    } else if (node.type() == pugi::node_pcdata) {
      err_ = Resolve(node.value(), nullptr);
    } else if (node.type() == pugi::node_element) {
      for (pugi::xml_attribute attr : node.attributes()) {
        err_ = Resolve(attr.value(), nullptr);
        // Without this the next attribute's result would overwrite the fault, perhaps with null.
        if (err_) break;
      }
    }
    return !err_;
  }

 private:
  base::Error err_;
};

}  // namespace

base::Error LoadStrict(pugi::xml_document& doc, std::string_view text, unsigned options) {
  if (base::Error err = CheckCharacters(text)) return err;
  // Without parse_doctype pugixml would drop a DTD unseen and Checker could not refuse it. With
  // parse_escapes it would resolve the references it knows and leave the others as text, where a
  // malformed one looks like an escaped ampersand.
  options = (options | pugi::parse_doctype) & ~pugi::parse_escapes;
  const pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result) return base::NewError(base::Format("%s at offset %d", result.description(), result.offset));
  // The tree is already in doc here, so a caller must not use doc when an error comes back.
  Checker checker;
  doc.traverse(checker);
  return checker.Err();
}

std::string_view DeclaredEncoding(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  // White space must follow at index 5, or "<?xml-stylesheet" would pass for a declaration.
  if (!text.starts_with("<?xml") || text.size() < 6 || text.find_first_of(" \t\r\n", 5) != 5) return {};
  text = text.substr(0, text.find("?>"));
  const size_t name = text.find("encoding");
  if (name == std::string_view::npos) return {};
  text.remove_prefix(name + 8);
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  if (!text.starts_with('=')) return {};
  text.remove_prefix(1);
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  if (text.empty() || (text[0] != '"' && text[0] != '\'')) return {};
  const size_t end = text.find(text[0], 1);
  if (end == std::string_view::npos) return {};
  return text.substr(1, end - 1);
}

// The result points into raw or into buffer, so it lasts only until either changes. raw must not
// itself lie in buffer, which is cleared first.
std::string_view Unescape(std::string_view raw, std::string& buffer) {
  if (raw.find('&') == std::string_view::npos) return raw;
  buffer.clear();
  Resolve(raw, &buffer);  // LoadStrict has checked every reference
  return buffer;
}

std::string_view ElementText(pugi::xml_node node, std::string& buffer) {
  const pugi::xml_node first = node.first_child();
  if (!first) return {};
  if (!first.next_sibling() && first.type() == pugi::node_pcdata) return Unescape(first.value(), buffer);
  if (!first.next_sibling() && first.type() == pugi::node_cdata) return first.value();
  // Pieces "a&amp;" and "c" around a child element give "a&c"; a lone child element also comes
  // here and yields empty text.
  buffer.clear();
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata) Resolve(child.value(), &buffer);
    if (child.type() == pugi::node_cdata) buffer += child.value();
  }
  return buffer;
}

}  // namespace termex
