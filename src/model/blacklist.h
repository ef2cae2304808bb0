#pragma once
// The card blacklist: card number to the data stored with the blacklisting.
#include <map>
#include <string>

namespace model {

using Blacklist = std::map<std::string, std::string>;

}  // namespace model
