#pragma once
// An operator or device event.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/time.h"
#include "json/fields.h"
#include "model/enums.h"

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

}  // namespace model

template <>
struct json::Fields<model::Event> {
  static constexpr auto list = std::make_tuple(
      Field("service", &model::Event::Service, kOmitEmpty), Field("device", &model::Event::Device, kOmitEmpty),
      Field("operator", &model::Event::Operator, kOmitEmpty), Field("date", &model::Event::Date),
      Field("message", &model::Event::Message, kOmitEmpty), Field("type", &model::Event::Type, kOmitEmpty));
};
