#include "gateway/handlers.h"

#include "clog/clog.h"
#include "gateway/service.h"
#include "storage/errors.h"

namespace gateway {

termex::ParsedRequest readRequest(const Service& service, const base::Context& ctx, const http::Request& req) {
  return termex::ParseRequest(ctx, req, [&service](const base::Context& c, termex::Request& r) {
    return service.validator(c, r);
  });
}

bool sendResponse(const base::Context& ctx, const termex::Response& response, http::Response& res,
                  http::Status failure) {
  base::Error err = termex::SendResponse(ctx, response, res);
  if (err) http::ReplyError(res, failure, base::ErrorText(err));
  return !err;
}

void replyBadRequest(http::Response& res) { http::ReplyError(res, http::Status::bad_request, "bad request"); }

void reportLookupError(const clog::LogEntry& log, const base::Error& err, termex::Response& response) {
  if (err == storage::ErrDataNotFound) {
    log.Errorf("session not found: %s", err);
    response.ErrorInfo = "session not found";
  } else {
    log.Errorf("get session error: %s", err);
    response.ErrorInfo = base::ErrorText(err);
  }
}

}  // namespace gateway
