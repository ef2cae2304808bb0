#pragma once
// The Redis form of the shared logical keys.
#include <string>
#include <string_view>

namespace redisstore {

// Every "/" turned into ":", then one leading ":" dropped: "/store/sessions/S"
// is "store:sessions:S". A key already in Redis form comes back unchanged.
inline std::string RedisKey(std::string_view logical) {
  std::string key(logical);
  for (char& c : key) {
    if (c == '/') c = ':';
  }
  if (key.starts_with(':')) key.erase(0, 1);
  return key;
}

}  // namespace redisstore
