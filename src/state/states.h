#pragma once
// The state a pay station reports of itself: time, error, overall state, the
// cash box and the change rolls. Published as JSON with the keys below.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "json/fields.h"

namespace state {

// A station's overall state. Out of table: the code in decimal.
enum class Summary : int64_t {
  Unknown = 0,  // "UNKNOWN"
  OK = 1,       // "OK"
  Warning = 2,  // "WARNING"
  Error = 3,    // "ERROR"
};

std::string String(Summary v);
// "Summary state": the name of the kind of value.
std::string Name(Summary v);

// What one box or roll holds.
struct BoxContent {
  int64_t Denomination = 0;  // the face value held
  int64_t Count = 0;         // notes or coins
  int64_t Amount = 0;        // their total value
};

struct Cash {
  int64_t Full = 0;
  BoxContent Box;                 // the cash box
  std::vector<BoxContent> Rolls;  // the change rolls
};

struct Parkomat {
  base::Time Date;  // when the station took the state
  std::string Error;
  state::Summary Summary = state::Summary::Unknown;
  state::Cash Cash;

  // The JSON text, or "Encode to string error:" and the encoder's error text.
  std::string String() const;
  // "Summary state".
  std::string Name() const;
};

}  // namespace state

// The date, the cash and its box are always written, an empty box as {}.
template <>
struct json::Fields<state::BoxContent> {
  static constexpr auto list = std::make_tuple(Field("denomination", &state::BoxContent::Denomination, kOmitEmpty),
                                               Field("count", &state::BoxContent::Count, kOmitEmpty),
                                               Field("amount", &state::BoxContent::Amount, kOmitEmpty));
};

template <>
struct json::Fields<state::Cash> {
  static constexpr auto list =
      std::make_tuple(Field("full", &state::Cash::Full, kOmitEmpty), Field("box", &state::Cash::Box),
                      Field("rolls", &state::Cash::Rolls, kOmitEmpty));
};

template <>
struct json::Fields<state::Parkomat> {
  static constexpr auto list =
      std::make_tuple(Field("date", &state::Parkomat::Date), Field("error", &state::Parkomat::Error, kOmitEmpty),
                      Field("summary", &state::Parkomat::Summary, kOmitEmpty), Field("cash", &state::Parkomat::Cash));
};
