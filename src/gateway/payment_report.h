#pragma once
// A ParkInfoPay request in the one form the handler answers and announces it
// in and the worker applies it in.
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "model/session.h"
#include "termex/messages.h"

namespace gateway {

struct PaymentReport {
  termex::Request request;  // card, terminal and terminal session trimmed
  base::Time stop;          // the anticipated stop time the payments give; zero when none is full
  // The request's payments as the parking's records, in order. Session,
  // device, card and terminal session are left to the caller.
  std::vector<model::Payment> payments;
};

// Trims the identifiers a report is found and grouped by, as the validator does.
void trimIdentifiers(termex::Request& request);

// The report of request, whose identifiers are trimmed already (by the
// validator, or trimIdentifiers): the stop time with grace, the payments
// received now. Times that cannot be read are logged through ctx.
PaymentReport readPaymentReport(const base::Context& ctx, termex::Request request, base::Duration grace);

}  // namespace gateway
