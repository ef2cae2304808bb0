#pragma once
// NewQueue opens the message queue named by a URL; the scheme picks the backend
// ("nats://h1:4222,h2:4222?reconect_buffer_size=1048576").
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "queue/queue.h"

namespace connector {

// Only the URL's host part and query are used; ctx supplies the logger.
base::Result<std::shared_ptr<queue::Queuer>> NewQueue(const base::Context& ctx, std::string_view url);

}  // namespace connector
