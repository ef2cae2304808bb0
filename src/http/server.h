#pragma once
// An HTTP/1.1 server: a few I/O threads accept, read and write asynchronously,
// one session per connection; handlers that may block run on a worker pool, so
// a slow handler never holds up other connections and an idle keep-alive
// connection holds no thread at all.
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
  uint32_t header_limit = 1 << 20;  // the request line and every header line together
  uint32_t field_limit = kMaxFieldLimit;  // one header line: name, ": ", value
  uint64_t body_limit = 8 << 20;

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
