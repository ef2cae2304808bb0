#pragma once
// A terminal's payment as the parking's own record.
#include <string>
#include <string_view>

#include "base/context.h"
#include "model/session.h"
#include "termex/messages.h"

namespace gateway {

// The method a protocol payment type names (exact text); cash for any other.
model::PaymentMethod paymentMethod(std::string_view payment_type);
// The protocol payment type of a method; "Parking_Cash" for cash, unknown and
// codes outside the table.
std::string_view paymentTypeName(model::PaymentMethod method);

// The fields that ParkInfoPay announces and the worker stores alike: a pay
// station payment of terminal, received now. Session, device, card and
// terminal session are left to the caller.
model::Payment domainPayment(const base::Context& ctx, const termex::Payment& payment, const std::string& terminal);

}  // namespace gateway
