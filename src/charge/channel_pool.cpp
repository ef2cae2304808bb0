#include "charge/channel_pool.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace charge {
namespace {

std::shared_ptr<grpc::Channel> Open(const std::string& address) {
  grpc::ChannelArguments args;
  // A billing service that is back must be found within a second, not after
  // gRPC's default backoff of up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // A billing host lost without a reset (host gone, route black-holed) is
  // noticed within about 15 s of calls finding no answer: a ping every 10 s
  // while a call runs, 5 s for its answer. Not while idle: gRPC servers by
  // default take pings on an idle connection as abuse and close it
  // ("too_many_pings"), and gRPC then doubles the ping interval for good.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

ChannelPool::Pooled ChannelPool::Get(const std::string& address, base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(channels_, [&](const auto& item) { return now - item.second.last_used > idle_; });
  Entry& entry = channels_[address];
  const bool kept = entry.channel != nullptr;
  if (!kept) entry.channel = Open(address);
  entry.last_used = now;
  return {entry.channel, kept};
}

std::shared_ptr<grpc::Channel> ChannelPool::Renew(const std::string& address,
                                                  const std::shared_ptr<grpc::Channel>& broken,
                                                  base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& entry = channels_[address];
  if (!entry.channel || entry.channel == broken) entry.channel = Open(address);
  entry.last_used = now;
  return entry.channel;
}

size_t ChannelPool::Size() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace charge
