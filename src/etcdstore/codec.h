#pragma once
// JSON of the stored records, through the model's codec.
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/json_decode.h"
#include "model/json_encode.h"

namespace etcdstore {

template <class T>
base::Result<std::string> encode(const T& record) {
  return model::Marshal(record);
}

template <class T>
base::Error decode(std::string_view text, T& target) {
  return model::Unmarshal(text, target);
}

}  // namespace etcdstore
