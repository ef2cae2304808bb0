#pragma once
// Charge rules: whether a session can owe anything, and otherwise what the
// billing service says it costs.
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/loader.h"
#include "model/charge.h"
#include "model/session.h"

namespace charge {

// The charge of session, or a zero Charge when it owes nothing. The setters
// supply Storage (required), Parking (grace time) and EndpointURL (the
// configured billing address, may be empty) and BillingTimeout, the billing
// call's deadline (10 s when not set or not positive).
base::Result<model::Charge> GetSessionCharge(const base::Context& ctx, const model::Session& session,
                                             const std::vector<options::Setter>& setters);

}  // namespace charge
