/*
 * Compares the version text stored on a server with the one compiled in, and reports a failed read
 * differently from a mismatch.
 */
#include "redisstore/version.h"

#include <string>

#include "base/text.h"
#include "storage/keys.h"

namespace redisstore {

namespace {

constexpr std::string_view kVersionKey = "store:version";

// What the other services' Redis client calls an absent key.
const base::Error ErrNil = base::NewError("redis: nil");

base::Error unreadable(const base::Error& cause) {
  return base::WrapError("can't get storage version: " + base::ErrorText(cause), cause);
}

}  // namespace

base::Error CheckVersion(const base::Context& ctx, Client& client) {
  auto reply = client.Do(ctx, {"GET", std::string(kVersionKey)});
  if (!reply) return unreadable(reply.error());
  // An error sent by the server arrives as a successful Do, so it needs its own check.
  if (auto err = ReplyError(*reply)) return unreadable(err);
  if (reply->IsNil()) return unreadable(ErrNil);
  // Plain inequality with no ordering: a newer stored version is refused just like an older one.
  if (reply->text != storage::StorageVersion) {
    return base::NewError(
        base::Format("invalid redis storage version %q expect %q", reply->text, std::string(storage::StorageVersion)));
  }
  return nullptr;
}

}  // namespace redisstore
