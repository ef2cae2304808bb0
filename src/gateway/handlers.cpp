#include "gateway/handlers.h"

#include "clog/clog.h"
#include "gateway/service.h"

namespace gateway {

termex::ParsedRequest readRequest(const Service& service, const base::Context& ctx, const http::Request& req) {
  return termex::ParseRequest(ctx, req, [&service](const base::Context& c, termex::Request& r) {
    return service.validator(c, r);
  });
}

void replyBadRequest(http::Response& res) { http::ReplyError(res, http::Status::bad_request, "bad request"); }

namespace {

// What a request that passed validation gets until its operation is served.
void replyNotImplemented(http::Response& res) {
  http::ReplyError(res, http::Status::not_implemented, "not implemented");
}

}  // namespace

void Service::handlerParkingCheck(const base::Context& ctx, const http::Request& req, http::Response& res) const {
  const base::Context request_ctx = clog::WithGUID(ctx);
  const clog::LogEntry log = clog::Entry(request_ctx).WithField("func", "handlerParkingCheck");
  log.Info("receive ParkingCheck request");

  termex::ParsedRequest parsed = readRequest(*this, request_ctx, req);
  if (parsed.err) {
    log.Tracef("invalid request body: %s", parsed.body);
    return replyBadRequest(res);
  }
  replyNotImplemented(res);
}

}  // namespace gateway
