#pragma once
// The HTTP messages handlers see, the handler type, and small reply helpers.
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.h"

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;

// A handler fills the response it is given (status 200 and no fields at first).
// The context is the server's base context; handlerWithContext-style wrappers
// replace it.
using Handler = std::function<void(const base::Context& ctx, const Request& req, Response& res)>;

// The part of a request's work that may block (storage, peers); it finishes
// the response it is given, on the worker pool.
using Continuation = std::function<void(Response& res)>;

// A handler in two stages: it runs on the I/O thread, answers there whatever
// needs no waiting and returns nothing, or returns the rest of the work. Each
// hand-off to the worker pool and back wakes two threads, which costs more
// than a cached answer itself. What the continuation captures by reference
// must outlive the request; the request itself does.
using StagedHandler = std::function<Continuation(const base::Context& ctx, const Request& req, Response& res)>;

// What a body without its own Content-Type is sent as.
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// A plain-text error reply: the status and the text followed by a new line.
void ReplyError(Response& res, Status status, std::string_view text);

// The whole request as text (request line, fields, blank line, body) for trace logs.
std::string DumpRequest(const Request& req);

}  // namespace http
