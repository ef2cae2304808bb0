#pragma once
// Size limits of a decoded request: what could never be applied to a session
// in one storage write is refused before it is accepted.
#include <cstddef>

#include "base/error.h"
#include "termex/messages.h"

namespace termex {

struct Limits {
  size_t Text = 1024;     // bytes of any one text field
  size_t Payments = 100;  // payments in one request
};

// Null when req keeps to limits; otherwise the first field over its limit.
base::Error CheckLimits(const Request& req, const Limits& limits);

}  // namespace termex
