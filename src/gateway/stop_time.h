#pragma once
// The times a terminal's payments give: when each payment was made, and by
// when a car paid in full has to leave.
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "termex/messages.h"

namespace gateway {

// Whether the terminal marks the payment as settling the session ("full" in
// any letter case, nothing around it).
bool isFullPayment(const termex::Payment& payment);

// The time of the last full payment of the list plus grace; the zero time
// when no payment is full or its time is empty. A time that cannot be read
// gives the current time without grace.
base::Time getAnticipatedStopTime(const base::Context& ctx, const std::vector<termex::Payment>& payments,
                                  base::Duration grace);

// A payment's time, local ("2006-01-02T15:04:05") or RFC 3339; the current
// time when it is neither.
base::Time parsePaymentTime(const base::Context& ctx, std::string_view text);

}  // namespace gateway
