#pragma once
// An HTTP/1.1 server: a few I/O threads accept, read and write asynchronously,
// one session per connection; handlers that may block run on a worker pool, so
// a slow handler never holds up other connections and an idle keep-alive
// connection holds no thread at all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "http/router.h"

namespace http {

struct ServerOptions {
  int io_threads = 2;
  int workers = 32;
  // Read limits of one request; a request beyond them is refused before it is
  // stored, and its connection closed.
  uint32_t header_limit = 1 << 20;        // the request line and every header line together
  uint32_t field_limit = kMaxFieldLimit;  // one header line: name, ": ", value
  uint64_t body_limit = 1 << 20;          // larger bodies get 413 unread

  // Time limits; a connection that overruns one is closed unanswered.
  // Generous for a terminal on a slow mobile link, short enough that a
  // stalled client does not hold its connection for long.
  // header_timeout runs from the accept, or from a kept-alive request's first
  // byte, to the end of its header block; body_timeout from there to the end
  // of its body; idle_timeout between the requests of a kept-alive connection.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);  // one answer
  // Open connections at most; beyond it a new connection is closed as soon
  // as it is accepted. The descriptor limit is raised to fit it when it can be.
  int max_connections = 10000;

  // The longest header line the message fields can hold; a larger field_limit
  // is lowered to it.
  static constexpr uint32_t kMaxFieldLimit = 64 << 10;
};

class Server {
 public:
  explicit Server(Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on every interface at port (0 picks a free one) and starts
  // serving. Fails when the port cannot be bound. Call once; ctx is used for
  // logging and handed to handlers as their context.
  base::Error Start(const base::Context& ctx, int port);
  // The bound port, once started.
  uint16_t Port() const;
  // Stops accepting and serving; waits for running handlers to return.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
