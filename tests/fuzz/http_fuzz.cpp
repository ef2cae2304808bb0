// Feeds arbitrary bytes to a running HTTP server over a loopback connection,
// through the same reading, routing and answering path terminals reach. A
// crash, a sanitizer report or a hang of the server is a finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clog/clog.h"
#include "http/router.h"
#include "http/server.h"

namespace {

// One server for the whole run, with an inline route and a worker route.
uint16_t serverPort() {
  static const uint16_t port = [] {
    clog::SetDefaultLevel(clog::Level::Error);
    http::Router router;
    router.Handle(
        "/health", [](const base::Context&, const http::Request&, http::Response& res) { res.body() = "{}"; },
        http::Dispatch::Inline);
    router.Handle("/ParkingCheck",
                  [](const base::Context&, const http::Request& req, http::Response& res) { res.body() = req.body(); });
    static auto server = std::make_unique<http::Server>(std::move(router));
    if (server->Start(base::Background(), 0)) std::abort();
    return server->Port();
  }();
  return port;
}

// Stops the run with the reason: libFuzzer keeps the input that led here.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_fuzz: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A server that stops answering shows as a run that stops: a hang.
  timeval patience{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(serverPort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("no answer and no close within 10 s");
  close(fd);
  return 0;
}
