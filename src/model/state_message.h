#pragma once
// A pay-station state as published on "states".
#include <string>
#include <tuple>

#include "model/json_fields.h"
#include "model/types.h"

namespace model {

struct StateMessage {
  std::string ID;  // the sending station's identifier
  RawJSON State;   // the state document; null when absent

  // "ServiceID[%s] State[%s]" with the state's raw JSON text.
  std::string String() const;
  friend bool operator==(const StateMessage&, const StateMessage&) = default;
};

template <>
struct json::Fields<StateMessage> {
  static constexpr auto list = std::make_tuple(Field("id", &StateMessage::ID), Field("state", &StateMessage::State));
};

}  // namespace model
