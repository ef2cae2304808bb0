#pragma once
// A connection in subscribe mode that notices a silent server: after a quiet
// spell it sends a PING, whose answer must come in time, so a server that
// froze or vanished without a reset ends the subscription instead of leaving
// it waiting for good. A subscription made through a Client also ends when
// the client follows the Sentinels to another master.
#include <memory>
#include <optional>

#include "base/context.h"
#include "redisstore/client.h"

namespace redisstore {

class Subscriber {
 public:
  // owner, when given, must outlive the subscriber.
  explicit Subscriber(std::unique_ptr<Connection> connection, Client* owner = nullptr);

  // Sends a command without reading its reply (SUBSCRIBE and its kind).
  base::Error Send(const Command& command);
  // The next pushed reply other than a PING's answer, waiting at most wait;
  // nothing when none came in time. Fails once the connection broke, a PING
  // went unanswered, or the owner's master changed.
  base::Result<std::optional<Reply>> Receive(base::Duration wait);

 private:
  base::Error checkAlive();

  std::unique_ptr<Connection> connection_;
  Client* owner_;
  base::Clock::time_point heard_;  // when the server last sent anything
  std::optional<base::Clock::time_point> pinged_;
};

}  // namespace redisstore
