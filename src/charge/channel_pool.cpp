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
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

std::shared_ptr<grpc::Channel> ChannelPool::Get(const std::string& address, base::Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(channels_, [&](const auto& item) { return now - item.second.last_used > idle_; });
  Entry& entry = channels_[address];
  if (!entry.channel) entry.channel = Open(address);
  entry.last_used = now;
  return entry.channel;
}

size_t ChannelPool::Size() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace charge
