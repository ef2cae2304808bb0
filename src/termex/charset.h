#pragma once
// Character sets of the WHATWG Encoding Standard, read into UTF-8 with ICU.
// ICU knows no WHATWG alias standard, so the labels and the converter behind
// each encoding are our own table.
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace termex {

struct Encoding {
  std::string_view name;  // the standard's name, e.g. "windows-1251"
  const char* converter;  // ICU converter name; nullptr where we decode ourselves
};

struct Label {
  std::string_view label;     // lower case, as the standard lists it
  std::string_view encoding;  // the Encoding's name
};

// Every encoding and every label of the standard.
std::span<const Encoding> Encodings();
std::span<const Label> Labels();

// The encoding a label names: surrounding ASCII white space and letter case
// do not matter. nullptr for a label the standard does not know.
const Encoding* LookupEncoding(std::string_view label);

// text, in the encoding, converted to UTF-8.
base::Result<std::string> ToUTF8(const Encoding& encoding, std::string_view text);

}  // namespace termex
