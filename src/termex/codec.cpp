/*
 * Turns an HTTP request into a decoded Request and writes a Response back as an HTTP body.
 * ParseRequest checks the method, decodes the body and runs the optional validator in that order,
 * stopping at the first failure. The two calls share no state, and each logs through an entry
 * built from its ctx.
 */
#include "termex/codec.h"

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "clog/clog.h"
#include "termex/xml.h"

namespace termex {
namespace http = boost::beast::http;

namespace {

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Form parsing reads a url-encoded body before the XML decoder gets to it, so
// such a request reaches the decoder with nothing left to read.
bool FormConsumesBody(const HTTPRequest& req) {
  // A missing header reads as empty text, which does not match, so the body is decoded as usual.
  std::string_view type = View(req[http::field::content_type]);
  // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" loses its parameters here, then the
  // trailing blank, and matches because the comparison ignores case.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return boost::beast::iequals(type, "application/x-www-form-urlencoded");
}

}  // namespace

ParsedRequest ParseRequest(const base::Context& ctx, const HTTPRequest& req, const Validator& validate) {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "termex.ParseRequest");
  log.Info("start");

  if (req.method_string() != "POST") {
    log.Errorf("incorrect HTTP-method [%s]", View(req.method_string()));
    return {std::nullopt, "", ErrBadRequest};
  }

  std::string body = FormConsumesBody(req) ? std::string() : req.body();
  base::Result<Request> request = DecodeRequest(body);
  if (!request) {
    log.Errorf("decode body error: %s", request.error());
    log.Errorf("failed request body: %s", body);
    return {std::nullopt, std::move(body), ErrBadRequest};
  }
  log.Tracef("request body: %s", body);

  if (validate) {
    // The validator works on the decoded request itself, so its changes reach the caller, while
    // body stays as received.
    if (base::Error err = validate(ctx, *request)) {
      log.Errorf("request validation error: %s", err);
      return {std::nullopt, std::move(body), ErrBadRequest};
    }
  }
  return {std::move(*request), std::move(body), nullptr};
}

base::Error SendResponse(const base::Context& ctx, const Response& response, HTTPResponse& res) {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "termex.SendResponse");
  std::string text = EncodeResponse(response);
  log.Tracef("response body: %s", text);
  if (res.find(http::field::content_type) == res.end()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  // Derives Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return nullptr;
}

}  // namespace termex
