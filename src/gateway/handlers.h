#pragma once
// Helpers the terminal operations share.
#include "base/context.h"
#include "http/message.h"
#include "termex/codec.h"

namespace gateway {

class Service;

// Decodes the terminal's request and runs the service's validator on it.
termex::ParsedRequest readRequest(const Service& service, const base::Context& ctx, const http::Request& req);

// Status 400 with "bad request": the request could not be read or was rejected.
void replyBadRequest(http::Response& res);

}  // namespace gateway
