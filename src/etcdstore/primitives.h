#pragma once
// The typed read and write primitives the entity operations are built from.
#include "etcdstore/codec.h"
#include "etcdstore/etcdstore.h"

namespace etcdstore {

template <class T>
base::Error Backend::get(const base::Context& ctx, const std::string& key, T& target) {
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

// A fresh record decoded from a stored value.
template <class T>
base::Result<std::shared_ptr<T>> decodeNew(std::string_view text) {
  auto record = std::make_shared<T>();
  if (auto err = decode(text, *record)) return base::Fail(err);
  return record;
}

}  // namespace etcdstore
