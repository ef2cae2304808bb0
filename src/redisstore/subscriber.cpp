#include "redisstore/subscriber.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"

namespace redisstore {

namespace {

using namespace std::chrono_literals;

// Quiet this long, the server is asked for a sign of life; it has this long
// to give one. Together they bound how long a dead subscription goes unseen.
constexpr base::Duration kQuietBeforePing = 3s;
constexpr base::Duration kPingAnswer = 5s;

// A PING's answer in subscribe mode is ["pong", ""]; before a subscription, +PONG.
bool IsPong(const Reply& reply) {
  if (reply.type == Reply::Type::Status) return reply.text == "PONG";
  return reply.type == Reply::Type::Array && !reply.elements.empty() && reply.elements.front().text == "pong";
}

}  // namespace

Subscriber::Subscriber(std::unique_ptr<Connection> connection, Client* owner)
    : connection_(std::move(connection)), owner_(owner), heard_(base::Clock::now()) {}

base::Error Subscriber::Send(const Command& command) { return connection_->Send(command); }

base::Result<std::optional<Reply>> Subscriber::Receive(base::Duration wait) {
  const auto deadline = base::DeadlineAfter(wait);
  while (true) {
    if (auto err = checkAlive()) return base::Fail(err);
    const auto now = base::Clock::now();
    if (now >= deadline) return std::optional<Reply>();
    // Wakes up in time for the next ping or its deadline.
    const auto next_check = pinged_ ? *pinged_ + kPingAnswer : heard_ + kQuietBeforePing;
    auto reply = connection_->Receive(std::max<base::Duration>(std::min(deadline, next_check) - now, 1ms));
    if (!reply) return reply;
    if (!*reply) continue;
    heard_ = base::Clock::now();
    pinged_.reset();
    if (!IsPong(**reply)) return reply;
  }
}

base::Error Subscriber::checkAlive() {
  if (owner_ && !owner_->Current(*connection_)) {
    return base::NewError(base::Format("redis: %s: the master moved", connection_->Address()));
  }
  const auto now = base::Clock::now();
  if (pinged_) {
    if (now - *pinged_ < kPingAnswer) return nullptr;
    return base::NewError(base::Format("redis: %s: no answer to ping in %s", connection_->Address(), kPingAnswer));
  }
  if (now - heard_ < kQuietBeforePing) return nullptr;
  pinged_ = now;
  return connection_->Send({"PING"});
}

}  // namespace redisstore
