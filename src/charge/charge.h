#pragma once
// Charge rules: whether a session can owe anything, and otherwise what the
// billing service says it costs.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/loader.h"
#include "model/charge.h"
#include "model/session.h"

namespace charge {

using ChargeDone = std::function<void(base::Result<model::Charge>)>;

// Starts working out the charge of session (a zero Charge when it owes
// nothing) and hands it to done, once: before returning when no billing call
// is made, else on a gRPC thread when the call ends. The setters supply
// Storage (required), Parking (grace time), EndpointURL (the configured
// billing address, may be empty) and BillingTimeout, the billing call's
// deadline (10 s when not set or not positive). It waits only to read the
// billing service from the registry, when EndpointURL names no address.
void StartSessionCharge(const base::Context& ctx, const model::Session& session,
                        const std::vector<options::Setter>& setters, ChargeDone done);

// Whether endpoint_url names the billing address, so that StartSessionCharge
// never waits for the registry.
bool BillingAddressConfigured(std::string_view endpoint_url);

// StartSessionCharge, waiting for the charge.
base::Result<model::Charge> GetSessionCharge(const base::Context& ctx, const model::Session& session,
                                             const std::vector<options::Setter>& setters);

}  // namespace charge
