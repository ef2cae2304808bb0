#pragma once
// The queue on Redis publish/subscribe: a client of its own, connected on
// first use, with the storage layout check on its server.
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "queue/queue.h"
#include "redisstore/client.h"

namespace redisstore {

class Subscriber;

struct QueueConfig {
  std::string Endpoints;  // "host:port", or Sentinel addresses separated by ","
  base::Duration DialTimeout{0};
  base::Duration RequestTimeout{0};

  // Zero values replaced: 127.0.0.1:6379 and 5 seconds each.
  QueueConfig WithDefaults() const;
};

class Queue final : public queue::Queuer {
 public:
  // Makes no connection; the first Publish or Subscribe connects.
  explicit Queue(const QueueConfig& config);
  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  base::Error Close() override;
  base::Error Publish(const base::Context& ctx, const std::string& topic, const std::string& json) override;
  // Returns once SUBSCRIBE is sent; a task delivers the messages until ctx
  // ends, subscribing again when the connection is lost.
  base::Error Subscribe(const base::Context& ctx, const std::string& topic, queue::SubCallback callback) override;

  // The configuration in force, defaults filled in.
  const QueueConfig& GetConfig() const { return config_; }

 private:
  base::Error connect(const base::Context& ctx);
  base::Result<std::unique_ptr<Subscriber>> subscribe(const base::Context& ctx, const std::string& topic);
  void listen(const std::stop_token& stop, const base::Context& ctx, const std::string& topic,
              const queue::SubCallback& callback, std::unique_ptr<Subscriber> conn);

  const QueueConfig config_;
  Client client_;
  std::mutex mu_;  // guards connected_ and listeners_
  bool connected_ = false;
  std::vector<std::jthread> listeners_;
};

}  // namespace redisstore
