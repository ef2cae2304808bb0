#pragma once
// A pay-station state as published on "states".
#include <string>
#include <tuple>

#include "json/fields.h"
#include "json/raw.h"

namespace model {

struct StateMessage {
  std::string ID;       // the sending station's identifier
  json::RawJSON State;  // the state document; null when absent

  // "ServiceID[%s] State[%s]" with the state's raw JSON text.
  std::string String() const;
  friend bool operator==(const StateMessage&, const StateMessage&) = default;
};

}  // namespace model

template <>
struct json::Fields<model::StateMessage> {
  static constexpr auto list =
      std::make_tuple(Field("id", &model::StateMessage::ID), Field("state", &model::StateMessage::State));
};
