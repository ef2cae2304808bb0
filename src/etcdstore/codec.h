#pragma once
// JSON of the stored records, through the model's codec.
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/decode.h"
#include "json/encode.h"

namespace etcdstore {

template <class T>
base::Result<std::string> encode(const T& record) {
  return json::Marshal(record);
}

template <class T>
base::Error decode(std::string_view text, T& target) {
  return json::Unmarshal(text, target);
}

}  // namespace etcdstore
