#pragma once
#include <utility>

#include "base/context.h"
#include "http/message.h"

namespace gateway {

// Serves every request through next (an http::Handler or http::StagedHandler)
// with ctx as its context: handlers log through the service's logger, are not
// cancelled when a client drops its connection, and see ctx cancelled once the
// process begins to stop.
template <typename Next>
auto handlerWithContext(const base::Context& ctx, Next next) {
  return [ctx, next = std::move(next)](const base::Context&, const http::Request& req, http::Response& res) {
    return next(ctx, req, res);
  };
}

}  // namespace gateway
