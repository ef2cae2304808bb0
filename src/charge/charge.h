#pragma once
// Charge rules: whether a session can owe anything, and otherwise what the
// billing service says it costs.
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "clog/clog.h"
#include "model/charge.h"
#include "model/session.h"
#include "storage/storage.h"

namespace charge {

using ChargeDone = std::function<void(base::Result<model::Charge>)>;

// Told of each billing call's end, on the thread that ends it: how long the
// call took and whether it failed.
using BillingObserver = std::function<void(base::Duration took, bool failed)>;

// Whether a payment is money taken for the session: cash, a card or a ticket.
// Change, top-ups and collections are not.
bool IsMoney(model::PaymentMethod method);

struct Settings {
  base::Duration grace{0};            // a full payment this recent settles the session
  std::string billing_url;            // the billing address, "grpc://" allowed; empty: ask the registry
  base::Duration billing_timeout{0};  // one billing call's deadline; 0 or less: 10 s
};

// What a session owes. Rules is the gateway's; a test may put a double in
// its place.
class Charger {
 public:
  virtual ~Charger() = default;

  // Starts working out the charge of session (a zero Charge when it owes
  // nothing) and hands it to done, once: before returning when no peer is
  // asked, else on another thread when the peer answers.
  virtual void Start(const base::Context& ctx, const model::Session& session, ChargeDone done) const = 0;

  // Whether Start never waits before it returns (it may still call a peer
  // asynchronously).
  virtual bool BillingAddressConfigured() const = 0;
};

// The charge rules, built once for the process; every method may be called
// from any thread.
class Rules final : public Charger {
 public:
  // store: where the billing service is registered when the settings name no
  // address; it must outlive the rules. observer, when set, hears of every
  // billing call and must stay callable as long as a call may end.
  Rules(storage::Storager& store, const Settings& settings, BillingObserver observer = {});

  // Calls billing when the session is chargeable and no full payment is
  // within the grace time; done runs on a gRPC thread when the call ends. It
  // waits only to read the billing service from the registry, when no
  // address is configured.
  void Start(const base::Context& ctx, const model::Session& session, ChargeDone done) const override;

  // Start, waiting for the charge.
  base::Result<model::Charge> Get(const base::Context& ctx, const model::Session& session) const;

  // Whether the billing address is configured, so that Start never waits for
  // the registry.
  bool BillingAddressConfigured() const override { return !address_.empty(); }

 private:
  void Charge(const base::Context& ctx, const clog::LogEntry& log, const model::Session& session,
              ChargeDone done) const;
  base::Result<std::string> BillingAddress(const base::Context& ctx, const clog::LogEntry& log) const;

  storage::Storager& store_;
  const base::Duration grace_;
  const std::string address_;  // configured, without white space and "grpc://"
  const base::Duration timeout_;
  const BillingObserver observer_;
};

}  // namespace charge
