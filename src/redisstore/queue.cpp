/*
 * Publishes and receives messages over Redis publish/subscribe. Publish and Subscribe both pass
 * through connect, which checks the server's version once. Each subscription then gets a
 * connection and a thread of its own, where listen reads, calls the callback and subscribes again
 * after a loss. Messages published while a listener is disconnected are not delivered later, since
 * Redis does not keep them. mu_ covers the connected flag and the list of threads.
 */
#include "redisstore/queue.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "redisstore/subscriber.h"
#include "redisstore/version.h"

namespace redisstore {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultEndpoints = "127.0.0.1:6379";
constexpr base::Duration kDefaultTimeout = 5s;
// A blocking read cannot be interrupted, so the listener looks at its stop
// signals between reads this long.
constexpr base::Duration kReceiveWait = 250ms;
// The pause before subscribing again after a lost connection.
constexpr base::Duration kResubscribePause = 1s;

// The confirmation of SUBSCRIBE is also an array of three elements, so the first one must be
// compared too. The payload is the third.
bool isMessage(const Reply& reply) {
  return reply.type == Reply::Type::Array && reply.elements.size() == 3 && reply.elements[0].text == "message";
}

}  // namespace

QueueConfig QueueConfig::WithDefaults() const {
  QueueConfig filled = *this;
  if (filled.Endpoints.empty()) filled.Endpoints = kDefaultEndpoints;
  if (filled.DialTimeout == base::Duration::zero()) filled.DialTimeout = kDefaultTimeout;
  if (filled.RequestTimeout == base::Duration::zero()) filled.RequestTimeout = kDefaultTimeout;
  return filled;
}

// A request never waits longer than the request time-out, a dial neither.
Queue::Queue(const QueueConfig& config)
    : config_(config.WithDefaults()),
      client_(ClientOptions{.endpoints = config_.Endpoints,
                            .timeout = std::min(config_.DialTimeout, config_.RequestTimeout)}) {}

Queue::~Queue() {
  std::vector<std::jthread> listeners;
  {
    std::lock_guard lock(mu_);
    // Destroying a jthread requests its stop and joins it, so this waits for a callback still
    // running. The threads go one after another, and their waits add up.
    listeners.swap(listeners_);
  }
  // The threads stop and are joined here, before the client goes.
}

base::Error Queue::connect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (connected_) return nullptr;
  // Runs under mu_, so concurrent first callers wait for a single check. A failure leaves
  // connected_ false, and the next call tries again.
  if (auto err = CheckVersion(ctx, client_)) return err;
  connected_ = true;
  return nullptr;
}

base::Error Queue::Close() {
  std::vector<std::jthread> listeners;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return nullptr;
    listeners.swap(listeners_);
    // Closing the client while the listeners still run lets one that is resubscribing get
    // ErrClosed and leave its loop. They are joined on return, after mu_ is released.
    client_.Close();
  }
  return nullptr;
}

base::Error Queue::Publish(const base::Context& ctx, const std::string& topic, const std::string& json) {
  if (auto err = connect(ctx)) return err;
  auto reply = client_.Do(ctx, {"PUBLISH", topic, json});
  if (!reply) return reply.error();
  return ReplyError(*reply);
}

base::Error Queue::Subscribe(const base::Context& ctx, const std::string& topic, queue::SubCallback callback) {
  if (auto err = connect(ctx)) return err;
  // The first subscription is made on the caller's thread so that its failure reaches the caller;
  // later losses are retried in listen.
  auto conn = subscribe(ctx, topic);
  if (!conn) return conn.error();
  std::lock_guard lock(mu_);
  listeners_.emplace_back(
      [this, ctx, topic, callback = std::move(callback), conn = std::move(*conn)](const std::stop_token& stop) mutable {
        listen(stop, ctx, topic, callback, std::move(conn));
      });
  return nullptr;
}

base::Result<std::unique_ptr<Subscriber>> Queue::subscribe(const base::Context& ctx, const std::string& topic) {
  auto conn = client_.Dedicated(ctx);
  if (!conn) return base::Fail(conn.error());
  auto subscriber = std::make_unique<Subscriber>(std::move(*conn), &client_);
  if (auto err = subscriber->Send({"SUBSCRIBE", topic})) return base::Fail(err);
  return subscriber;
}

void Queue::listen(const std::stop_token& stop, const base::Context& ctx, const std::string& topic,
                   const queue::SubCallback& callback, std::unique_ptr<Subscriber> conn) {
  while (!stop.stop_requested() && !ctx.IsDone()) {
    if (!conn) {
      auto again = subscribe(ctx, topic);
      if (!again) {
        if (base::Is(again.error(), Client::ErrClosed)) return;
        ctx.WaitFor(kResubscribePause);
        continue;
      }
      conn = std::move(*again);
    }
    auto reply = conn->Receive(kReceiveWait);
    if (!reply) {
      conn.reset();  // lost, silent or on a replaced master: subscribe anew
      continue;
    }
    if (*reply && isMessage(**reply)) {
      // Runs on the listener's thread: a slow callback delays the next read and the reaction to a
      // stop.
      callback(ctx, queue::Message{topic, "", (*reply)->elements[2].text});
    }
  }
}

}  // namespace redisstore
