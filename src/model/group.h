#pragma once
// Client groups with their counters; also entries of the parking
// configuration's "groups", where the YAML keys equal the JSON keys.
#include <cstdint>
#include <string>
#include <tuple>

#include "model/enums.h"
#include "model/json_fields.h"
#include "model/types.h"

namespace model {

struct Counter {
  CounterType Type = CounterType::Standard;
  int64_t Limit = 0;
  int64_t Value = 0;
  std::string ResetAt;

  std::string String() const;
  friend bool operator==(const Counter&, const Counter&) = default;
};

struct Group {
  GroupID ID = 0;
  std::string Description;
  GroupType Type = GroupType::Standard;
  model::Counter Counter;  // a nested object, always written in JSON

  std::string String() const;
  friend bool operator==(const Group&, const Group&) = default;
};

template <>
struct json::Fields<Counter> {
  static constexpr auto list = std::make_tuple(Field("type", &Counter::Type), Field("limit", &Counter::Limit),
                                               Field("value", &Counter::Value), Field("reset_at", &Counter::ResetAt));
};

template <>
struct json::Fields<Group> {
  static constexpr auto list =
      std::make_tuple(Field("id", &Group::ID, kOmitEmpty), Field("description", &Group::Description, kOmitEmpty),
                      Field("type", &Group::Type, kOmitEmpty), Field("counter", &Group::Counter));
};

}  // namespace model
