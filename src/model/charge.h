#pragma once
// The answer of the charge rules; held in memory only. Its display
// text uses the field names as keys.
#include <cstdint>
#include <string>
#include <tuple>

#include "model/json_fields.h"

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

template <>
struct json::Fields<Charge> {
  static constexpr auto list = std::make_tuple(
      Field("Amount", &Charge::Amount), Field("AmountText", &Charge::AmountText), Field("Cost", &Charge::Cost),
      Field("Paid", &Charge::Paid), Field("Additions", &Charge::Additions),
      Field("Calculation", &Charge::Calculation));
};

}  // namespace model
