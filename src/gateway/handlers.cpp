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

}  // namespace gateway
