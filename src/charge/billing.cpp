#include "charge/billing.h"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "base/chan.h"
#include "base/text.h"
#include "clog/clog.h"

namespace charge {
namespace {

// Only money taken for the session counts as paid: change, top-ups and
// collections are not.
bool IsMoneyPayment(model::PaymentMethod method) {
  return method == model::PaymentMethod::Cash || method == model::PaymentMethod::CreditCard ||
         method == model::PaymentMethod::Ticket || method == model::PaymentMethod::OtherCard;
}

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
      "OK",      "Canceled",   "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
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
    if (IsMoneyPayment(payment.Method)) payments += payment.Amount;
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

// One Calculate call in flight. It owns what gRPC reads and writes during the
// call and deletes itself at the end, after handing the result on.
class CalculateCall : public grpc::ClientUnaryReactor {
 public:
  CalculateCall(const base::Context& ctx, billingpb::Session request, base::Clock::time_point deadline,
                CalculateDone done)
      : ctx_(ctx), request_(std::move(request)), done_(std::move(done)) {
    call_->set_deadline(ToSystem(deadline));
  }

  void Start(const std::shared_ptr<grpc::Channel>& channel) {
    // Cancelling a call that has not started yet cancels it as it starts. The
    // cancellation keeps the call's context: it may still be running when the
    // call ends and this goes.
    cancel_id_ = ctx_.OnDone([call = call_] { call->TryCancel(); });
    grpc::TemplatedGenericStub<billingpb::Session, billingpb::Charge> stub(channel);
    stub.PrepareUnaryCall(call_.get(), std::string(kCalculateMethod), grpc::StubOptions(), &request_, &reply_, this);
    StartCall();
  }

  void OnDone(const grpc::Status& status) override {
    ctx_.RemoveCallback(cancel_id_);
    base::Result<billingpb::Charge> result = std::move(reply_);
    if (!status.ok()) result = base::Fail(StatusError(status));
    const base::Context ctx = ctx_;
    CalculateDone done = std::move(done_);
    // The call is released before its result is handed on: a waiter may go
    // on at once, as far as ending the process, and must find no call left.
    delete this;
    // gRPC's thread must survive whatever the receiver throws.
    try {
      done(std::move(result));
    } catch (...) {
      clog::Entry(ctx).WithField("func", "charge.Calculate").Errorf("handling the billing answer failed: %s",
                                                                    base::CurrentExceptionText());
    }
  }

 private:
  base::Context ctx_;
  std::shared_ptr<grpc::ClientContext> call_ = std::make_shared<grpc::ClientContext>();
  billingpb::Session request_;
  billingpb::Charge reply_;
  CalculateDone done_;
  uint64_t cancel_id_ = 0;
};

}  // namespace

void CalculateAsync(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel,
                    billingpb::Session request, base::Clock::time_point deadline, CalculateDone done) {
  if (auto until = ctx.Deadline()) deadline = std::min(deadline, *until);
  (new CalculateCall(ctx, std::move(request), deadline, std::move(done)))->Start(channel);
}

base::Result<billingpb::Charge> Calculate(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel,
                                          billingpb::Session request, base::Clock::time_point deadline) {
  return base::Await<base::Result<billingpb::Charge>>(
      [&](CalculateDone done) { CalculateAsync(ctx, channel, std::move(request), deadline, std::move(done)); });
}

}  // namespace charge
