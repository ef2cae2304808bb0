#pragma once
// The error value of the queue, compared by identity.
#include "base/error.h"

namespace queue {

extern const base::Error ErrInvalidQueueConfiguration;  // "queue: invalid configuration"

}  // namespace queue
