#pragma once
// A redis-server of one test binary alone, on a free loopback port, with the
// keyspace notifications the storage's watchers read: for tests that read the
// whole key space or cut every connection, which would disturb tests of other
// binaries on the shared server.
#include <string>

#include "base/error.h"
#include "support/process.h"

namespace testsupport {

class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts it and waits until it answers PING.
  base::Error Start();
  void Stop();

  const std::string& Address() const { return address_; }  // "127.0.0.1:PORT"
  std::string LogTail() const;

 private:
  std::string dir_;
  std::string address_;
  Process process_;
};

}  // namespace testsupport
