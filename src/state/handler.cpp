/*
 * Answers one station report: the body is decoded by content type, the state alone is encoded
 * again as JSON, and that is published with the station's ID. Each step runs only if the one
 * before succeeded, and a failure ends the request with its own reply.
 */
#include <string>
#include <utility>

#include "clog/clog.h"
#include "json/encode.h"
#include "model/state_message.h"
#include "state/state.h"

namespace state {
namespace {

const base::Error ErrInvalidContentType = base::NewError("invalid content type");

// The report in the body, read by its content type; XML is looked for first,
// and a request without a content type is JSON.
base::Result<Message> decodeMessage(const http::Request& req) {
  // "application/json, application/xml" therefore goes to the XML decoder, while "text/xml" alone
  // matches neither and ends in the error.
  if (hasXMLContentType(req)) return DecodeXML(req.body());
  if (hasJSONContentType(req)) return DecodeJSON(req.body());
  return base::Fail(ErrInvalidContentType);
}

}  // namespace

void Relay::operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const {
  const base::Context request_ctx = clog::WithGUID(ctx);
  const clog::LogEntry log = clog::Entry(request_ctx).WithField("func", "state.Handler");
  if (log.Enabled(clog::Level::Trace)) log.Tracef("state request: %s", http::DumpRequest(req));

  auto message = decodeMessage(req);
  if (!message) return http::ReplyError(res, http::Status::bad_request, base::ErrorText(message.error()));

  auto state = json::Marshal(message->State);
  // An encoding failure is answered like a bad body, with 400; only a failed publish gives 500.
  if (!state) return http::ReplyError(res, http::Status::bad_request, base::ErrorText(state.error()));

  const model::StateMessage published{message->ID, json::RawJSON(std::move(*state))};
  if (base::Error err = queue::Publish(queue_, request_ctx, "states", published)) {
    log.Errorf("state publish queue error: %s", err);
    return http::ReplyError(res, http::Status::internal_server_error, base::ErrorText(err));
  }
  // ReplyError also carries the success reply.
  http::ReplyError(res, http::Status::ok, "OK");
}

}  // namespace state
