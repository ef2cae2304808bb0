#pragma once
// The demo billing service's tariff: every started hour of the stay (at least
// one) at the hourly price of the session's tariff selector, plus the
// session's additions, minus what was paid; never less than zero to pay.
//
//   selector  name      price per started hour
//   0         standard  50.00
//   1         day       30.00
//   2         night     20.00
//   3         vip       100.00
//   other     the standard price
#include <grpcpp/support/status.h>

#include <string>

#include "charge/billing.h"

namespace billingdemo {

// Fills charge from session; INVALID_ARGUMENT when a time cannot be read.
grpc::Status Price(const charge::billingpb::Session& session, charge::billingpb::Charge& charge);

// The table above, one line per selector, for the tool's help.
std::string TariffTable();

}  // namespace billingdemo
