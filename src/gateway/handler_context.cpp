/*
 * Runs the wrapped handler under the context captured here, ignoring the one the server passes per
 * request.
 */
#include "gateway/handler_context.h"

#include <utility>

namespace gateway {

http::Handler handlerWithContext(const base::Context& ctx, http::Handler next) {
  return [ctx, next = std::move(next)](const base::Context&, const http::Request& req, http::Response& res) {
    next(ctx, req, res);
  };
}

}  // namespace gateway
