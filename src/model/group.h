#pragma once
// Client groups with their counters; also entries of the parking
// configuration's "groups", where the YAML keys equal the JSON keys.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/fields.h"
#include "model/enums.h"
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

}  // namespace model

template <>
struct json::Fields<model::Counter> {
  static constexpr auto list =
      std::make_tuple(Field("type", &model::Counter::Type), Field("limit", &model::Counter::Limit),
                      Field("value", &model::Counter::Value), Field("reset_at", &model::Counter::ResetAt));
};

template <>
struct json::Fields<model::Group> {
  static constexpr auto list = std::make_tuple(
      Field("id", &model::Group::ID, kOmitEmpty), Field("description", &model::Group::Description, kOmitEmpty),
      Field("type", &model::Group::Type, kOmitEmpty), Field("counter", &model::Group::Counter));
};
