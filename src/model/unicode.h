#pragma once
// Unicode helpers on UTF-8 text (ICU character properties and case mapping).
#include <string>
#include <string_view>

namespace model {

// Go's strings.ToUpper: each character mapped to its simple upper-case form
// ("ß" stays "ß"); bytes that are not valid UTF-8 become U+FFFD (unless the
// text is all ASCII).
std::string ToUpperSimple(std::string_view text);

// ICU's full upper-case mapping in the root locale: a character may become
// several ("ß" becomes "SS").
std::string ToUpperFull(std::string_view text);

// text without Unicode white space (ICU's u_isUWhiteSpace, as Go's
// strings.TrimSpace) at both ends; bytes that are not UTF-8 are kept and never
// count as space. ASCII white space alone is base::TrimASCIISpace.
std::string TrimUnicodeSpace(std::string_view text);

}  // namespace model
