#pragma once
// Unicode-aware text normalisation for the identifiers terminals send.
#include <string>
#include <string_view>

namespace gateway {

// text without the Unicode white space at both ends.
std::string trimSpace(std::string_view text);

// text in upper case by the Unicode rules (no locale specifics).
std::string toUpper(std::string_view text);

}  // namespace gateway
