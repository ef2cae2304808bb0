#pragma once
// XML read with pugixml as strictly as a conforming parser reads it. pugixml
// checks the markup but, by design, lets through bytes that are not UTF-8,
// characters XML forbids, unknown or malformed references, and DTDs, which
// declare entities. LoadStrict refuses all of these, and too deep nesting, so
// no such text reaches a decoded value; values are then read with Unescape or
// ElementText, which resolve the references pugixml was told to leave.
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace termex {

// Elements nested deeper than this are refused; our messages nest a few levels.
inline constexpr int kMaxXMLDepth = 32;

// Parses text (UTF-8) into doc with options, character references and entity
// references left in place. An error names the fault and its byte offset.
base::Error LoadStrict(pugi::xml_document& doc, std::string_view text, unsigned options);

// The encoding label of the XML declaration at the start of text (after a
// byte order mark and white space), "" when there is none.
std::string_view DeclaredEncoding(std::string_view text);

// A pcdata or attribute value of a document LoadStrict accepted, with its
// references resolved; buffer holds the result when it differs from raw.
std::string_view Unescape(std::string_view raw, std::string& buffer);

// The character data directly inside an element, child elements skipped,
// references resolved; text in pieces is joined in buffer.
std::string_view ElementText(pugi::xml_node node, std::string& buffer);

}  // namespace termex
