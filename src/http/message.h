#pragma once
// The HTTP messages handlers see, the handler type, and small reply helpers.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;

// A handler fills the response it is given (status 200 and no fields at first).
// The context is the server's base context; handlerWithContext-style wrappers
// replace it.
using Handler = std::function<void(const base::Context& ctx, const Request& req, Response& res)>;

// Sends a request's answer, from any thread. Only the first call counts; a
// request whose reply is dropped uncalled has its connection closed.
using Reply = std::function<void(Response res)>;

// The rest of a request's work after its first stage: it gets the response
// that stage began and answers through reply, before it returns or later, when
// a peer it called answers.
using Continuation = std::function<void(Response res, Reply reply)>;

// Where a handler, or the rest of its work, runs: on the worker pool (it may
// block on storage or peers) or right on the I/O thread (cheap, never blocks).
enum class Dispatch { Worker, Inline };

// What a first stage leaves to do: nothing when it answered, else the rest of
// the work and where it runs.
struct Next {
  Continuation rest;
  Dispatch dispatch = Dispatch::Worker;
};

// A handler in two stages: the first runs on the I/O thread and answers there
// whatever needs no waiting, or returns the rest of the work. Each hand-off
// to the worker pool and back wakes two threads, which costs more than a
// cached answer itself; work that only starts a call to a peer runs on the
// I/O thread and answers when the peer does. What the rest captures by
// reference must outlive the request; the request itself does.
using StagedHandler = std::function<Next(const base::Context& ctx, const Request& req, Response& res)>;

// What a body without its own Content-Type is sent as.
inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// A plain-text error reply: the status and the text followed by a new line.
void ReplyError(Response& res, Status status, std::string_view text);

// The whole request as text (request line, fields, blank line, body) for trace logs.
std::string DumpRequest(const Request& req);

}  // namespace http
