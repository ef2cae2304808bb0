#pragma once
// The command-line values.
#include <cstdint>
#include <string>

namespace config {

struct CLI {
  std::string ConfigURL;         // where the service configuration is loaded from
  std::string StorageURL;        // the shared storage
  std::string AdvertiseAddress;  // written into the registry record; not used for listening
  int64_t Port = 0;              // HTTP listening port
  std::string Path;              // directory of the payment journal
};

}  // namespace config
