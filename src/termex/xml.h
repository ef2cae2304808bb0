#pragma once
// The XML forms of the messages, without HTTP: the payment journal decodes a
// stored request body again with DecodeRequest.
#include <string>
#include <string_view>

#include "base/error.h"
#include "termex/messages.h"

namespace termex {

// Decodes one Request element. A body whose XML declaration names another
// encoding than UTF-8 is converted first; an encoding label the WHATWG
// Encoding Standard does not know is an error, as is another root element.
base::Result<Request> DecodeRequest(std::string_view body);

// The Response element, without declaration or trailing line break.
std::string EncodeResponse(const Response& response);

}  // namespace termex
