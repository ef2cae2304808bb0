/*
 * Reads and writes typed records as encoded strings: get fetches and decodes, while the setters
 * encode first and then hand the string to Set or setWithTTL, so a record that fails to encode
 * never reaches the store.
 */
#pragma once
// The typed read and write primitives the entity operations are built from.
#include "etcdstore/codec.h"
#include "etcdstore/etcdstore.h"

namespace etcdstore {

template <class T>
base::Error Backend::get(const base::Context& ctx, const std::string& key, T& target) {
  // When the read fails, target is left untouched.
  auto value = Get(ctx, key);
  if (!value) return value.error();
  return decode(*value, target);
}

template <class T>
base::Error Backend::setEncoded(const base::Context& ctx, const std::string& key, const T& record) {
  auto json = encode(record);
  if (!json) return json.error();
  return Set(ctx, key, *json);
}

template <class T>
base::Error Backend::setEncodedWithTTL(const base::Context& ctx, const std::string& key, const T& record,
                                       base::Duration ttl) {
  auto json = encode(record);
  if (!json) return json.error();
  return setWithTTL(ctx, key, *json, ttl);
}

}  // namespace etcdstore
