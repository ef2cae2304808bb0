#pragma once
#include "base/context.h"
#include "http/message.h"

namespace gateway {

// Serves every request through next with ctx as its context: handlers log
// through the service's logger, are not cancelled when a client drops its
// connection, and see ctx cancelled once the process begins to stop.
http::Handler handlerWithContext(const base::Context& ctx, http::Handler next);

}  // namespace gateway
