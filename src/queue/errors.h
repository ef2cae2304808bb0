#pragma once
// Error values of the queue, compared by identity.
#include "base/error.h"
#include "model/queue_errors.h"  // ErrInvalidQueueConfiguration

namespace queue {

// "invalid queue scheme": the URL names no backend we have.
extern const base::Error ErrInvalidQueueScheme;

}  // namespace queue
