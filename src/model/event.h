#pragma once
// An operator or device event.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_fields.h"

namespace model {

struct Event {
  std::string Service;
  int64_t Device = 0;
  std::string Operator;
  base::Time Date;
  std::string Message;
  EventType Type = EventType::Unknown;

  // "Service[%s] Device[%d] Operator[%s] Date[%s] Message[%s] Type[%s]" with the
  // date in a time's default text form and the type's display text.
  std::string String() const;
  friend bool operator==(const Event&, const Event&) = default;
};

template <>
struct json::Fields<Event> {
  static constexpr auto list = std::make_tuple(
      Field("service", &Event::Service, kOmitEmpty), Field("device", &Event::Device, kOmitEmpty),
      Field("operator", &Event::Operator, kOmitEmpty), Field("date", &Event::Date),
      Field("message", &Event::Message, kOmitEmpty), Field("type", &Event::Type, kOmitEmpty));
};

}  // namespace model
