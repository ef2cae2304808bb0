#pragma once
// What the terminal operations share: reading a request and refusing one.
#include "base/context.h"
#include "gateway/service.h"
#include "http/message.h"
#include "termex/codec.h"

namespace gateway {

// Decodes the terminal's request and runs the service's validator on it.
termex::ParsedRequest readRequest(const Service& service, const base::Context& ctx, const http::Request& req);

// 400 "bad request".
void replyBadRequest(http::Response& res);

}  // namespace gateway
