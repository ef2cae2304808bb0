#pragma once
// Billing channels kept between calls: dialling for every call caps billed
// checks far below what one kept channel carries. gRPC reconnects a broken
// channel by itself; a channel nobody used for the idle time is dropped, so an
// address the registry no longer names does not stay connected.
#include <grpcpp/channel.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/duration.h"

namespace charge {

class ChannelPool {
 public:
  explicit ChannelPool(base::Duration idle) : idle_(idle) {}

  // A channel of the pool, and whether earlier calls used it (false: opened now).
  struct Pooled {
    std::shared_ptr<grpc::Channel> channel;
    bool kept = false;
  };

  // The channel of address (host:port, plain text), opened on first use. The
  // channels left unused for longer than the idle time are dropped first.
  Pooled Get(const std::string& address, base::Clock::time_point now = base::Clock::now());
  // The channel of address in place of broken, whose connection failed a
  // call: a fresh one while broken is still the pool's, else the one that
  // replaced it meanwhile, so that calls failing together open one channel.
  std::shared_ptr<grpc::Channel> Renew(const std::string& address, const std::shared_ptr<grpc::Channel>& broken,
                                       base::Clock::time_point now = base::Clock::now());
  size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<grpc::Channel> channel;
    base::Clock::time_point last_used;
  };

  const base::Duration idle_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> channels_;
};

}  // namespace charge
