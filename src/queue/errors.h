#pragma once
// Error values of the queue, compared by identity.
#include "base/error.h"

namespace queue {

extern const base::Error ErrInvalidQueueConfiguration;  // "queue: invalid configuration"
// "invalid queue scheme": the URL names no backend we have.
extern const base::Error ErrInvalidQueueScheme;

}  // namespace queue
