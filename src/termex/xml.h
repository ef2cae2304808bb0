#pragma once
// The XML forms of the messages, without HTTP: the payment journal decodes a
// stored request body again with DecodeRequest; a terminal (the simulator in
// tools/) writes Requests and reads Responses.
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

// The terminal's side. Every Request field is written, as its table omits
// none; a Response is read by the same rules as a Request.
std::string EncodeRequest(const Request& request);
base::Result<Response> DecodeResponse(std::string_view body);

// A Response for people: one "Name: value" line per field its XML carries,
// with the XML names and in their order; records and list entries as a
// "Name:" line with their fields indented under it.
std::string ResponseText(const Response& response);

}  // namespace termex
