#include "charge/charge.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/chan.h"
#include "base/time.h"
#include "base/url.h"
#include "charge/billing.h"
#include "charge/channel_pool.h"
#include "clog/clog.h"
#include "config/parking.h"
#include "model/errors.h"

namespace charge {
namespace {

using namespace std::chrono_literals;

// Without a deadline a billing service that takes the call and never answers
// would hold every billed check, and the worker thread serving it, for good.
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

// Payments that may settle a session: unknown (older records) and money.
bool MaySettle(model::PaymentMethod method) {
  return method >= model::PaymentMethod::Unknown && method <= model::PaymentMethod::OtherCard;
}

// A full payment received less than the grace time ago: the car may still leave free.
bool PaidWithinGrace(const model::Session& session, base::Duration grace) {
  const base::Time now = base::Time::Now();
  return std::any_of(session.Payments.begin(), session.Payments.end(), [&](const model::Payment& payment) {
    return MaySettle(payment.Method) && payment.Full && payment.DateReceiving.Add(grace).After(now);
  });
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The configured address without white space and "grpc://"; empty when none.
std::string_view ConfiguredAddress(std::string_view endpoint_url) {
  std::string_view configured = TrimSpace(endpoint_url);
  if (configured.starts_with(kGRPCScheme)) configured.remove_prefix(kGRPCScheme.size());
  return configured;
}

// The configured address; else the registered billing service's gRPC
// address, exactly as it is stored.
base::Result<std::string> BillingAddress(const base::Context& ctx, const clog::LogEntry& log,
                                         const options::Options& o) {
  std::string_view configured = ConfiguredAddress(o.EndpointURL);
  if (!configured.empty()) return std::string(configured);
  auto service = o.Storage->GetActiveService(ctx, model::ServiceType::Billing);
  if (!service) {
    log.Errorf("get active tarivo error: %s", service.error());
    return base::Fail(service.error());
  }
  log.Tracef("get active tarivo: %s", (*service)->ID);
  return (*service)->AdvertiseGRPCAddress;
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

void SessionCharge(const base::Context& ctx, const clog::LogEntry& log, const model::Session& session,
                   const std::vector<options::Setter>& setters, ChargeDone done) {
  if (!isSessionChargeable(ctx, session)) return done(model::Charge{});
  const options::Options o = options::Apply(setters);
  if (!o.Storage) return done(base::Fail(errors::ErrInvalidStorageConnect));
  if (o.Parking) {
    log.Info("check full payments and grace time");
    if (PaidWithinGrace(session, o.Parking->BusinessLogic.GraceTime)) return done(model::Charge{});
  }
  auto address = BillingAddress(ctx, log, o);
  if (!address) return done(base::Fail(address.error()));
  log.Infof("use grpc tarivo url: %s", base::Redacted(*address));
  log.Infof("session to calculate charge: %s", session);
  const base::Duration timeout = o.BillingTimeout > base::Duration::zero() ? o.BillingTimeout : kDefaultBillingTimeout;
  CalculateAsync(ctx, BillingChannels(), *address, SessionToPb(session), base::DeadlineAfter(timeout),
                 [log, done = std::move(done)](base::Result<billingpb::Charge> reply) {
                   if (!reply) return done(base::Fail(reply.error()));
                   log.Infof("calculation result: %s", MessageText{*reply});
                   done(ChargeFromPb(*reply));
                 });
}

}  // namespace

void StartSessionCharge(const base::Context& ctx, const model::Session& session,
                        const std::vector<options::Setter>& setters, ChargeDone done) {
  auto log = clog::Entry(ctx).WithField("func", "helper.GetSessionCharge").WithField("session", session.ID);
  log.Info("started");
  SessionCharge(ctx, log, session, setters, [log, done = std::move(done)](base::Result<model::Charge> charge) {
    log.Trace("completed");
    done(std::move(charge));
  });
}

bool BillingAddressConfigured(std::string_view endpoint_url) { return !ConfiguredAddress(endpoint_url).empty(); }

base::Result<model::Charge> GetSessionCharge(const base::Context& ctx, const model::Session& session,
                                             const std::vector<options::Setter>& setters) {
  return base::Await<base::Result<model::Charge>>(
      [&](ChargeDone done) { StartSessionCharge(ctx, session, setters, std::move(done)); });
}

}  // namespace charge
