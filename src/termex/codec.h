#pragma once
// The protocol over HTTP: reading a terminal's Request and writing the
// Response. The request and response are Boost.Beast's own types, so the
// codec does not depend on our HTTP server.
#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "termex/errors.h"
#include "termex/messages.h"

namespace termex {

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HTTPResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Checks a decoded request and may adjust it in place (trimming, say).
using Validator = std::function<base::Error(const base::Context&, Request&)>;

struct ParsedRequest {
  std::optional<Request> request;  // absent whenever err is set
  std::string body;                // the raw body as read, for the journal
  base::Error err;                 // ErrBadRequest or null
};

// Accepts a POST whose body decodes as a Request and passes validate (when
// given). Every failure is ErrBadRequest; its cause goes to the log only.
ParsedRequest ParseRequest(const base::Context& ctx, const HTTPRequest& req, const Validator& validate);

// Writes the encoded response as the body. Status and headers are the
// caller's; a response without Content-Type gets "text/plain; charset=utf-8".
// Our records always encode, so the error is always null.
base::Error SendResponse(const base::Context& ctx, const Response& response, HTTPResponse& res);

}  // namespace termex
