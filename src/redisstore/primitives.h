/*
 * Carries records between C++ types and the JSON text kept in Redis, reading through Get and
 * writing through setWithTTL. The bodies stand in a header because each source file that
 * instantiates them needs them.
 */
#pragma once
// The typed read and write primitives the entity operations are built from.
#include <string_view>

#include "json/decode.h"
#include "json/encode.h"
#include "redisstore/redisstore.h"

namespace redisstore {

template <class T>
base::Error Backend::getEncoded(const base::Context& ctx, const std::string& key, T& target) {
  auto value = Get(ctx, key);
  // An absent key ends here as well, leaving target untouched.
  if (!value) return value.error();
  return json::Unmarshal(*value, target);
}

template <class T>
base::Error Backend::setEncoded(const base::Context& ctx, const std::string& redis_key, const T& record) {
  return setEncodedWithTTL(ctx, redis_key, record, base::Duration::zero());
}

template <class T>
base::Error Backend::setEncodedWithTTL(const base::Context& ctx, const std::string& redis_key, const T& record,
                                       base::Duration ttl) {
  // Encoding comes first, so a failure leaves the old record in place.
  auto json = json::Marshal(record);
  if (!json) return json.error();
  return setWithTTL(ctx, redis_key, *json, ttl);
}

}  // namespace redisstore
