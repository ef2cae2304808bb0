#include "charge/charge.h"

#include <algorithm>
#include <string_view>

#include "base/chan.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "charge/billing.h"
#include "charge/channel_pool.h"

namespace charge {
namespace {

using namespace std::chrono_literals;

// Without a deadline a billing service that takes the call and never answers
// would hold every billed check for good.
constexpr base::Duration kDefaultBillingTimeout = 10s;
constexpr base::Duration kChannelIdle = 5min;
constexpr std::string_view kGRPCScheme = "grpc://";

// Shared by every call of the process; never destroyed, so that no channel
// outlives gRPC's own shutdown at exit.
ChannelPool& BillingChannels() {
  static auto* pool = new ChannelPool(kChannelIdle);
  return *pool;
}

bool isSessionChargeable(const base::Context& ctx, const model::Session& session) {
  // The "С" after "Session" is the Cyrillic capital Es (U+0421): log queries rely on this name.
  auto log = clog::Entry(ctx).WithField("func", "helper.isSession\u0421hargeable").WithField("session", session.ID);
  if (session.Type == model::SessionType::Abonement && session.TariffSelector == 0) {
    log.Info("abonement without tariff has no charge");
    return false;
  }
  return true;
}

// Payments that may settle a session: money, and unknown ones (older records).
bool MaySettle(model::PaymentMethod method) { return method == model::PaymentMethod::Unknown || IsMoney(method); }

// A full payment received less than the grace time ago: the car may still leave free.
bool PaidWithinGrace(const model::Session& session, base::Duration grace) {
  const base::Time now = base::Time::Now();
  return std::any_of(session.Payments.begin(), session.Payments.end(), [&](const model::Payment& payment) {
    return MaySettle(payment.Method) && payment.Full && payment.DateReceiving.Add(grace).After(now);
  });
}

// The configured address without white space and "grpc://"; empty when none.
std::string ConfiguredAddress(std::string_view billing_url) {
  std::string_view configured = base::TrimASCIISpace(billing_url);
  if (configured.starts_with(kGRPCScheme)) configured.remove_prefix(kGRPCScheme.size());
  return std::string(configured);
}

// A message's text form, made only when its log line is written.
struct MessageText {
  const google::protobuf::Message& message;
  std::string String() const { return message.ShortDebugString(); }
};

model::Charge ChargeFromPb(const billingpb::Charge& pb) {
  model::Charge charge;
  charge.Amount = pb.amount();
  charge.AmountText = pb.amount_text();
  charge.Cost = pb.cost();
  charge.Paid = pb.paid();
  charge.Additions = pb.additions();
  charge.Calculation = pb.calculation();
  return charge;
}

}  // namespace

bool IsMoney(model::PaymentMethod method) {
  using enum model::PaymentMethod;
  return method == Cash || method == CreditCard || method == Ticket || method == OtherCard;
}

Rules::Rules(storage::Storager& store, const Settings& settings, BillingObserver observer)
    : store_(store),
      grace_(settings.grace),
      address_(ConfiguredAddress(settings.billing_url)),
      timeout_(settings.billing_timeout > base::Duration::zero() ? settings.billing_timeout : kDefaultBillingTimeout),
      observer_(std::move(observer)) {}

void Rules::Start(const base::Context& ctx, const model::Session& session, ChargeDone done) const {
  auto log = clog::Entry(ctx).WithField("func", "helper.GetSessionCharge").WithField("session", session.ID);
  log.Info("started");
  Charge(ctx, log, session, [log, done = std::move(done)](base::Result<model::Charge> charge) {
    log.Trace("completed");
    done(std::move(charge));
  });
}

base::Result<model::Charge> Rules::Get(const base::Context& ctx, const model::Session& session) const {
  return base::Await<base::Result<model::Charge>>([&](ChargeDone done) { Start(ctx, session, std::move(done)); });
}

void Rules::Charge(const base::Context& ctx, const clog::LogEntry& log, const model::Session& session,
                   ChargeDone done) const {
  if (!isSessionChargeable(ctx, session)) return done(model::Charge{});
  log.Info("check full payments and grace time");
  if (PaidWithinGrace(session, grace_)) return done(model::Charge{});
  auto address = BillingAddress(ctx, log);
  if (!address) return done(base::Fail(address.error()));
  log.Infof("use grpc tarivo url: %s", base::Redacted(*address));
  log.Infof("session to calculate charge: %s", session);
  const base::Clock::time_point started = base::Clock::now();
  CalculateAsync(ctx, BillingChannels(), *address, SessionToPb(session), base::DeadlineAfter(timeout_),
                 [log, done = std::move(done), observer = observer_, started](base::Result<billingpb::Charge> reply) {
                   if (observer) observer(base::Clock::now() - started, !reply);
                   if (!reply) return done(base::Fail(reply.error()));
                   log.Infof("calculation result: %s", MessageText{*reply});
                   done(ChargeFromPb(*reply));
                 });
}

// The configured address; else the registered billing service's gRPC
// address, exactly as it is stored.
base::Result<std::string> Rules::BillingAddress(const base::Context& ctx, const clog::LogEntry& log) const {
  if (!address_.empty()) return address_;
  auto service = store_.GetActiveService(ctx, model::ServiceType::Billing);
  if (!service) {
    log.Errorf("get active tarivo error: %s", service.error());
    return base::Fail(service.error());
  }
  log.Tracef("get active tarivo: %s", (*service)->ID);
  return (*service)->AdvertiseGRPCAddress;
}

}  // namespace charge
