#pragma once
// The error value of the queue (Parts 3.2, 8.1), compared by identity.
#include "base/error.h"

namespace queue {

extern const base::Error ErrInvalidQueueConfiguration;  // "queue: invalid configuration"

}  // namespace queue
