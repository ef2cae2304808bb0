/*
 * Completes a Config: WithDefaults works on its own copy, fills an empty endpoint list and each
 * zero duration, and leaves values already set and DontCheckVersion as they are.
 */
#include "etcdstore/config.h"

#include <chrono>

namespace etcdstore {

using namespace std::chrono_literals;

namespace {
void Default(base::Duration& value, base::Duration fallback) {
  if (value == base::Duration::zero()) value = fallback;
}
}  // namespace

Config WithDefaults(Config config) {
  if (config.Endpoints.empty()) config.Endpoints = "127.0.0.1:2379";
  Default(config.DialTimeout, 5s);
  Default(config.RequestTimeout, 5s);
  Default(config.AutoSyncInterval, 10h);
  Default(config.StorageTTL, 168h);
  Default(config.TTL, 15s);
  return config;
}

}  // namespace etcdstore
