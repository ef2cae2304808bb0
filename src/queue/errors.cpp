/*
 * Builds the two shared error values for bad queue settings.
 */
#include "queue/errors.h"

namespace queue {

const base::Error ErrInvalidQueueConfiguration = base::NewError("queue: invalid configuration");
const base::Error ErrInvalidQueueScheme = base::NewError("invalid queue scheme");

}  // namespace queue
