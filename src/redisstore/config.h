#pragma once
// Settings of the Redis backend; a zero value means the default.
#include <cstdint>
#include <string>

#include "base/duration.h"

namespace redisstore {

struct Config {
  std::string Endpoints;  // one "host:port", or several separated by ",": Sentinels
  base::Duration DialTimeout{0};
  base::Duration RequestTimeout{0};  // the list documents' writes; caps the client's own time-outs
  base::Duration LockTimeout{0};     // expiry of every storage-side lock
  base::Duration StorageTTL{0};      // car and event keys, a ticket's card of an active session
  base::Duration ServiceTTL{0};      // the service registry record
  int64_t DB = 0;                    // kept, not applied: the keyspace channels name database 0
  bool DontCheckVersion = false;
  // Replicas that must acknowledge a session commit before it counts; -1:
  // 1 with Sentinels, 0 with one server.
  int WaitReplicas = -1;
  base::Duration WaitTimeout{0};  // how long a commit waits for them
};

// The configuration with every zero value replaced by its default.
Config WithDefaults(Config config);

}  // namespace redisstore
