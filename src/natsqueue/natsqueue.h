#pragma once
// The NATS backend of the queue, over the NATS C client. The client reconnects
// for ever, 3 seconds apart, and buffers publications while it is away.
#include <nats/nats.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "queue/queue.h"

namespace natsqueue {

// "natshelper: invalid configuration"
extern const base::Error ErrInvalidNatsConfiguration;

// One NATS client setting, applied to the options before connecting.
using Option = std::function<natsStatus(natsOptions*)>;

// The room, in bytes, for publications held while reconnecting; 0 keeps the
// client's own default.
Option ReconnectBufSize(int size);

struct Config {
  std::string URL;  // server addresses, comma-separated host:port
  base::Duration TimeoutRequest{0};
  std::vector<Option> Options;  // applied after the backend's own settings
};

class Client final : public queue::Queuer {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  base::Error Close() override;
  base::Error Publish(const base::Context& ctx, const std::string& topic, const std::string& json) override;
  base::Error Subscribe(const base::Context& ctx, const std::string& topic, queue::SubCallback callback) override;
  // Waits up to 10 seconds for the server to acknowledge everything sent so far.
  base::Error Flush();

  // The configuration in force, defaults filled in.
  const Config& GetConfig() const { return config_; }

 private:
  Client(natsConnection* conn, Config config) : conn_(conn), config_(std::move(config)) {}
  friend base::Result<std::shared_ptr<Client>> New(const Config* config);

  natsConnection* conn_;
  Config config_;
  std::mutex mu_;  // guards subs_
  std::vector<natsSubscription*> subs_;
};

// Connects to the servers of config; a null config is ErrInvalidNatsConfiguration.
base::Result<std::shared_ptr<Client>> New(const Config* config);

}  // namespace natsqueue
