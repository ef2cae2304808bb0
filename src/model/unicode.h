#pragma once
// Unicode helpers on UTF-8 text (ICU character properties).
#include <string>
#include <string_view>

namespace model {

// Go's strings.ToUpper: each character mapped to its simple upper-case form;
// bytes that are not valid UTF-8 become U+FFFD (unless the text is all ASCII).
std::string ToUpper(std::string_view text);

}  // namespace model
