#pragma once
// Settings of the etcd backend; a zero value means the default.
#include <string>

#include "base/duration.h"

namespace etcdstore {

struct Config {
  std::string Endpoints;  // "host:port" entries separated by ","
  base::Duration DialTimeout{0};
  base::Duration RequestTimeout{0};
  base::Duration AutoSyncInterval{0};
  base::Duration StorageTTL{0};  // car and event keys
  base::Duration TTL{0};         // the service registry record
  bool DontCheckVersion = false;
};

// The configuration with every zero value replaced by its default.
Config WithDefaults(Config config);

}  // namespace etcdstore
