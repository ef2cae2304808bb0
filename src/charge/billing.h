#pragma once
// The billing service's Calculate call and the session message it takes.
#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "billing/billing.pb.h"
#include "billing/session.pb.h"
#include "charge/channel_pool.h"
#include "model/session.h"

namespace charge {

namespace billingpb = morvel::proto::billing;

// The method path both sides use; gRPC's code generator cannot build a service
// class named Service, so the call is addressed by hand.
inline constexpr std::string_view kCalculateMethod = "/morvel.proto.billing.Service/Calculate";

// The billing image of a session: times as RFC 3339 with whole seconds and the
// stored offset, money payments (methods 1 to 4) summed modulo 2^32, additions
// summed in 64 bits and cut to 32, the zone history in order.
billingpb::Session SessionToPb(const model::Session& session);

using CalculateDone = std::function<void(base::Result<billingpb::Charge>)>;

// Starts one Calculate call on channel and returns at once; done gets its end
// on a gRPC thread: the answer, the call's failure, the deadline (or ctx's,
// when earlier) or ctx's cancellation, whichever comes first. Failures read
// like gRPC's own ("rpc error: code = Unavailable desc = ...").
// While the channel is not connected (gRPC waits out its reconnect back-off
// after a failed attempt) the call waits for the connection up to a second,
// never past its deadline; then it fails as Unavailable.
void CalculateAsync(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel, billingpb::Session request,
                    base::Clock::time_point deadline, CalculateDone done);

// CalculateAsync on the pool's channel of address. A call that fails as
// Unavailable on a channel kept from earlier calls is made once more on a
// fresh channel that takes its place in the pool: the kept connection may have
// died unnoticed, or be waiting out a back-off while the service is back.
// Calculate changes nothing at the billing service, so asking twice is safe.
void CalculateAsync(const base::Context& ctx, ChannelPool& pool, const std::string& address, billingpb::Session request,
                    base::Clock::time_point deadline, CalculateDone done);

// CalculateAsync, waiting for its end.
base::Result<billingpb::Charge> Calculate(const base::Context& ctx, const std::shared_ptr<grpc::Channel>& channel,
                                          billingpb::Session request, base::Clock::time_point deadline);

}  // namespace charge
