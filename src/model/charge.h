#pragma once
// The answer of the charge rules; held in memory only. Its display
// text uses the field names as keys.
#include <cstdint>
#include <string>
#include <tuple>

#include "json/fields.h"

namespace model {

struct Charge {
  int64_t Amount = 0;  // still to pay, minor units
  std::string AmountText;
  uint32_t Cost = 0;
  uint32_t Paid = 0;
  int64_t Additions = 0;
  std::string Calculation;

  std::string String() const;
  friend bool operator==(const Charge&, const Charge&) = default;
};

}  // namespace model

template <>
struct json::Fields<model::Charge> {
  static constexpr auto list =
      std::make_tuple(Field("Amount", &model::Charge::Amount), Field("AmountText", &model::Charge::AmountText),
                      Field("Cost", &model::Charge::Cost), Field("Paid", &model::Charge::Paid),
                      Field("Additions", &model::Charge::Additions), Field("Calculation", &model::Charge::Calculation));
};
