#pragma once
// Car number normalization: the canonical form made of the Latin
// capitals A B C D E H K M O P T X Y and numbers, used to look sessions up by
// car number.
#include <string>
#include <string_view>

namespace model {

// Reads the text as UTF-8 (a bad byte counts as U+FFFD). Each character whose
// upper-case form is one of the 13 Cyrillic capitals А В С Д Е К М Н О Р Т У Х
// or the 13 Latin capitals becomes that Latin capital (Д gives D); then only
// those capitals and characters of general category N (digits, letter numbers,
// other numbers) are kept, in input order.
std::string NormalizeCarNumber(std::string_view text);

}  // namespace model
