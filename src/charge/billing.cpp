#include "charge/billing.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/text.h"
#include "charge/charge.h"
#include "clog/clog.h"

namespace charge {
namespace {

billingpb::ZoneEvent ZoneToPb(const model::SessionZoneEvent& zone) {
  billingpb::ZoneEvent pb;
  pb.set_type(static_cast<billingpb::ZoneEvent_Type>(static_cast<int32_t>(zone.Type)));
  pb.set_time(zone.Time.FormatRFC3339());
  pb.set_device(static_cast<int32_t>(zone.Device));
  pb.set_zone(zone.Zone);
  pb.set_virtual_zone(zone.VirtualZone);
  return pb;
}

// gRPC's status codes by the names its Go side prints.
std::string CodeName(grpc::StatusCode code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto index = static_cast<size_t>(code);
  return index < kNames.size() ? kNames[index] : "Code(" + std::to_string(index) + ")";
}

base::Error StatusError(const grpc::Status& status) {
  return base::NewError(
      base::Format("rpc error: code = %s desc = %s", CodeName(status.error_code()), status.error_message()));
}

std::chrono::system_clock::time_point ToSystem(base::Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - base::Clock::now());
}

}  // namespace

billingpb::Session SessionToPb(const model::Session& session) {
  billingpb::Session pb;
  pb.set_id(session.ID);
  pb.set_start(session.Start.FormatRFC3339());
  pb.set_stop(session.Stop.FormatRFC3339());
  uint32_t payments = 0;  // wraps modulo 2^32 like the field
  for (const auto& payment : session.Payments) {
    if (IsMoney(payment.Method)) payments += payment.Amount;
  }
  pb.set_payments(payments);
  uint64_t additions = 0;  // unsigned, so that an overflowing sum wraps instead of being undefined
  for (const auto& addition : session.Additions) additions += static_cast<uint64_t>(addition.Amount);
  pb.set_additions(static_cast<int32_t>(static_cast<uint32_t>(additions)));
  pb.set_selector(session.TariffSelector);
  for (const auto& zone : session.Zones) *pb.add_zones() = ZoneToPb(zone);
  return pb;
}

namespace {

using namespace std::chrono_literals;

// How long a call waits for its channel to connect: long enough for a
// restarted service to be found once gRPC's back-off (at most a second) is
// over, short enough that a service that is away fails the call soon rather
// than at its deadline. A fresh channel has no back-off to wait out.
constexpr base::Duration kReadyWait = 1s;
constexpr base::Duration kFreshReadyWait = 500ms;

// Where a call that failed may be made once more: the pool's channel of address.
struct Renewal {
  ChannelPool& pool;
  std::string address;
};

// One Calculate call in flight. It owns what gRPC reads and writes during the
// call and deletes itself at the end, after handing the result on (or the
// call on to its second try).
class CalculateCall : public grpc::ClientUnaryReactor {
 public:
  CalculateCall(const base::Context& ctx, billingpb::Session request, base::Clock::time_point deadline,
                CalculateDone done, std::optional<Renewal> renewal)
      : ctx_(ctx),
        request_(std::move(request)),
        deadline_(deadline),
        done_(std::move(done)),
        renewal_(std::move(renewal)) {
    call_->set_deadline(ToSystem(deadline));
  }

  // wait_for_ready: the call waits for the channel's connection (up to
  // ready_wait) instead of failing at once while the channel is in back-off.
  void Start(const std::shared_ptr<grpc::Channel>& channel, bool wait_for_ready, base::Duration ready_wait) {
    channel_ = channel;
    call_->set_wait_for_ready(wait_for_ready);
    // Cancelling a call that has not started yet cancels it as it starts. The
    // cancellation keeps the call's context: it may still be running when the
    // call ends and this goes.
    cancel_id_ = ctx_.OnDone([call = call_] { call->TryCancel(); });
    BoundTheWaitForReady(ready_wait);
    grpc::TemplatedGenericStub<billingpb::Session, billingpb::Charge> stub(channel);
    stub.PrepareUnaryCall(call_.get(), std::string(kCalculateMethod), grpc::StubOptions(), &request_, &reply_, this);
    StartCall();
  }

  void OnDone(const grpc::Status& status) override {
    ctx_.RemoveCallback(cancel_id_);
    if (ready_bound_) {
      ready_bound_->RemoveCallback(ready_id_);
      stop_ready_bound_();
    }
    grpc::Status end = status;
    if (status.error_code() == grpc::StatusCode::CANCELLED && not_ready_->load() && !ctx_.IsDone()) {
      end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection within " + base::FormatDuration(ready_wait_));
    }
    if (end.error_code() == grpc::StatusCode::UNAVAILABLE && TryAgain()) return;
    base::Result<billingpb::Charge> result = std::move(reply_);
    if (!end.ok()) result = base::Fail(StatusError(end));
    const base::Context ctx = ctx_;
    CalculateDone done = std::move(done_);
    // The call is released before its result is handed on: a waiter may go
    // on at once, as far as ending the process, and must find no call left.
    delete this;
    // gRPC's thread must survive whatever the receiver throws.
    try {
      done(std::move(result));
    } catch (...) {
      clog::Entry(ctx)
          .WithField("func", "charge.Calculate")
          .Errorf("handling the billing answer failed: %s", base::CurrentExceptionText());
    }
  }

 private:
  // Ends the call once ready_wait has passed without the channel connecting.
  // A call sent on a connected channel runs on to its deadline: the service
  // may take its time to answer.
  void BoundTheWaitForReady(base::Duration ready_wait) {
    ready_wait_ = ready_wait;
    const auto bound = base::Clock::now() + ready_wait;
    if (bound >= deadline_) return;  // the deadline comes first anyway
    auto [bound_ctx, stop] = base::WithDeadline(base::Background(), bound);
    ready_bound_ = bound_ctx;
    stop_ready_bound_ = stop;
    ready_id_ = ready_bound_->OnDone([call = call_, channel = channel_, not_ready = not_ready_] {
      if (channel->GetState(false) == GRPC_CHANNEL_READY) return;
      not_ready->store(true);
      call->TryCancel();
    });
  }

  // Makes the call once more on a fresh channel when this one was kept from
  // earlier calls and time is left; the new call takes over the receiver and
  // this one goes.
  bool TryAgain() {
    if (!renewal_ || ctx_.IsDone() || base::Clock::now() >= deadline_) return false;
    auto fresh = renewal_->pool.Renew(renewal_->address, channel_);
    auto* again = new CalculateCall(ctx_, std::move(request_), deadline_, std::move(done_), std::nullopt);
    // The new call starts before this one lets go of the broken channel: were
    // that gRPC's last channel, releasing it here, on gRPC's callback thread,
    // would shut down the queue this very thread serves.
    again->Start(fresh, false, kFreshReadyWait);
    delete this;
    return true;
  }

  base::Context ctx_;
  std::shared_ptr<grpc::ClientContext> call_ = std::make_shared<grpc::ClientContext>();
  billingpb::Session request_;
  billingpb::Charge reply_;
  base::Clock::time_point deadline_;
  CalculateDone done_;
  std::optional<Renewal> renewal_;
  std::shared_ptr<grpc::Channel> channel_;
  uint64_t cancel_id_ = 0;
  // The bound of the wait for a connection, and whether it ended the call.
  base::Duration ready_wait_{0};
  std::optional<base::Context> ready_bound_;
  base::CancelFunc stop_ready_bound_;
  uint64_t ready_id_ = 0;
  std::shared_ptr<std::atomic<bool>> not_ready_ = std::make_shared<std::atomic<bool>>(false);
};

base::Clock::time_point Earliest(const base::Context& ctx, base::Clock::time_point deadline) {
  if (auto until = ctx.Deadline()) return std::min(deadline, *until);
  return deadline;
}

}  // namespace

void CalculateAsync(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel, billingpb::Session request,
                    base::Clock::time_point deadline, CalculateDone done) {
  (new CalculateCall(ctx, std::move(request), Earliest(ctx, deadline), std::move(done), std::nullopt))
      ->Start(channel, true, kReadyWait);
}

void CalculateAsync(const base::Context& ctx, ChannelPool& pool, const std::string& address, billingpb::Session request,
                    base::Clock::time_point deadline, CalculateDone done) {
  auto [channel, kept] = pool.Get(address);
  std::optional<Renewal> renewal;
  if (kept) renewal.emplace(Renewal{pool, address});
  (new CalculateCall(ctx, std::move(request), Earliest(ctx, deadline), std::move(done), std::move(renewal)))
      ->Start(channel, true, kReadyWait);
}

base::Result<billingpb::Charge> Calculate(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel,
                                          billingpb::Session request, base::Clock::time_point deadline) {
  return base::Await<base::Result<billingpb::Charge>>(
      [&](CalculateDone done) { CalculateAsync(ctx, channel, std::move(request), deadline, std::move(done)); });
}

}  // namespace charge
