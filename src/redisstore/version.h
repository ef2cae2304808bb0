#pragma once
// The storage layout check made on a first connection, shared by the storage
// backend and the queue, which reads the key on its own server.
#include "base/context.h"
#include "base/error.h"
#include "redisstore/client.h"

namespace redisstore {

// Reads "store:version" and refuses a server whose layout is not ours:
// "can't get storage version: %s" when it cannot be read (absent included),
// "invalid redis storage version %q expect %q" when it differs.
base::Error CheckVersion(const base::Context& ctx, Client& client);

}  // namespace redisstore
