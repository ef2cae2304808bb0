/*
 * Defines the single error object behind the header's extern declaration.
 */
#include "model/queue_errors.h"

namespace queue {

const base::Error ErrInvalidQueueConfiguration = base::NewError("queue: invalid configuration");

}  // namespace queue
