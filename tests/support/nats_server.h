#pragma once
// A real nats-server for tests, on a fixed loopback port, so that a test can
// stop it and bring it back at the same address.
#include <string>

#include "base/error.h"
#include "support/process.h"

namespace testsupport {

class NatsServer {
 public:
  explicit NatsServer(int port = FreePort());
  ~NatsServer();  // stops the server and removes its directory
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server and waits until it accepts connections.
  base::Error Start();
  void Stop();

  std::string Address() const;  // "127.0.0.1:port"
  std::string URL() const;      // "nats://127.0.0.1:port"

 private:
  int port_;
  std::string dir_;
  Process process_;
};

}  // namespace testsupport
