/*
 * Fills the settings left empty or zero with their defaults and returns the result. It works on
 * its own copy, so the configuration the caller passed in stays as it was.
 */
#include "redisstore/config.h"

#include <chrono>

namespace redisstore {

using namespace std::chrono_literals;

namespace {
void Default(base::Duration& value, base::Duration fallback) {
  if (value == base::Duration::zero()) value = fallback;
}
}  // namespace

Config WithDefaults(Config config) {
  if (config.Endpoints.empty()) config.Endpoints = "127.0.0.1:6379";
  Default(config.DialTimeout, 5s);
  Default(config.RequestTimeout, 5s);
  Default(config.LockTimeout, 30s);
  Default(config.StorageTTL, 168h);
  Default(config.ServiceTTL, 15s);
  Default(config.WaitTimeout, 1s);
  return config;
}

}  // namespace redisstore
