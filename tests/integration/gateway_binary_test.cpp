// The tellora binary end to end, against the etcd and NATS servers that
// scripts/test started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/etcd_server.h"
#include "support/gateway_process.h"

namespace {

using testsupport::GatewayProcess;

class GatewayBinary : public testsupport::GatewayTest {};

TEST_F(GatewayBinary, ServesRegistersAndStopsOnInterrupt) {
  GatewayProcess gw(TELLORA_BINARY, peers, "interrupt");
  gw.Seed();
  gw.Start();
  ASSERT_TRUE(gw.WaitForLog("register service in etcd complete")) << gw.Log();

  testsupport::CommandResult health = gw.Get("/health");
  ASSERT_EQ(health.exit_code, 0) << health.output;
  EXPECT_NE(health.output.find(R"({"service":")" + gw.ID() + R"(","status":"OK","version":"1.8.4")"),
            std::string::npos)
      << health.output;
  EXPECT_TRUE(health.output.ends_with("\n200")) << health.output;

  EXPECT_TRUE(gw.WaitForRegistry(R"("state":2)")) << gw.Registry();
  EXPECT_NE(gw.Registry().find(R"("id":")" + gw.ID() + R"(")"), std::string::npos) << gw.Registry();

  gw.Proc().Signal(SIGINT);
  EXPECT_EQ(gw.Proc().Wait(), 0) << gw.Log();
  const size_t caught = gw.LogPosition("caught signal interrupt: terminating");
  const size_t closed = gw.LogPosition("service closed");
  ASSERT_NE(caught, std::string::npos) << gw.Log();
  ASSERT_NE(closed, std::string::npos) << gw.Log();
  EXPECT_LT(caught, closed);
}

TEST_F(GatewayBinary, StopsWhenItsConfigurationChanges) {
  GatewayProcess gw(TELLORA_BINARY, peers, "config-change");
  gw.Seed();
  gw.Start();
  ASSERT_TRUE(gw.WaitForLog("register service in etcd complete")) << gw.Log();

  gw.ChangeParking("IT-PARKING-2");
  EXPECT_EQ(gw.Proc().Wait(), 0) << gw.Log();
  const size_t change = gw.LogPosition("exit due to service configuration change");
  ASSERT_NE(change, std::string::npos) << gw.Log();
  EXPECT_LT(change, gw.LogPosition("service closed")) << gw.Log();
}

TEST_F(GatewayBinary, FailsToStartWithoutItsStorage) {
  GatewayProcess gw(TELLORA_BINARY, peers, "no-storage");
  gw.Start("etcd://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "?dial_timeout=1s");
  EXPECT_EQ(gw.Proc().Wait(), 1) << gw.Log();
  EXPECT_NE(gw.LogPosition("init service is fail: "), std::string::npos) << gw.Log();
  EXPECT_EQ(gw.LogPosition("service closed"), std::string::npos) << gw.Log();
}

// A socket holding the port on every interface, as another program would.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Sends bytes on a fresh connection to port, closing the sending side after
// them when half_close is set, and returns what the server wrote until it
// closed the connection. A reset counts as the end of what was written.
std::string exchange(int port, const std::string& bytes, bool half_close) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval patience{.tv_sec = testsupport::kGatewayPatience.count(), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The server may refuse and close before everything is sent.
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (half_close) shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return received;
}

TEST_F(GatewayBinary, HostileRequestsEndOnlyTheirOwnConnection) {
  GatewayProcess gw(TELLORA_BINARY, peers, "hostile");
  gw.Seed();
  gw.Start();
  ASSERT_TRUE(gw.WaitForLog("register service in etcd complete")) << gw.Log();

  const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n";
  std::string many_fields;
  for (int i = 0; i < 5000; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string huge_block;
  for (int i = 0; i < 1100; ++i) huge_block += "X-B" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  // A TLS ClientHello's record and handshake headers, then random-looking bytes.
  const std::string tls_hello = std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(64, '*');

  struct Case {
    std::string name;
    std::string bytes;
    bool half_close;
    // The status line the answer starts with; "" when none may come. A
    // request the server stops reading midway may see a reset instead.
    std::string status;
    bool reset_allowed;
  };
  const Case cases[] = {
      {"64 KiB header value", get + "X-Big: " + std::string(65536, 'h') + "\r\n\r\n", false,
       "HTTP/1.1 431", false},
      {"1 MiB header value", get + "X-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", false, "HTTP/1.1 431",
       true},
      {"5000 headers", get + many_fields + "Connection: close\r\n\r\n", false, "HTTP/1.1 200", false},
      {"header block past the limit", get + huge_block + "\r\n", false, "HTTP/1.1 431", true},
      {"bad chunk size", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nab\r\n0\r\n\r\n",
       false, "HTTP/1.1 400", false},
      {"chunked and Content-Length",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, "HTTP/1.1 400", false},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n", false, "HTTP/1.1 400", false},
      {"NUL in a header", get + "X-Nul: a" + std::string(1, '\0') + "b\r\n\r\n", false, "HTTP/1.1 400", false},
      {"TLS handshake bytes", tls_hello, false, "HTTP/1.1 400", false},
      {"closed halfway through the body", "POST /ParkingCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<Request>",
       true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(gw.Port(), c.bytes, c.half_close);
    if (c.status.empty() || (c.reset_allowed && answer.empty())) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
    }
    ASSERT_TRUE(gw.Proc().Running()) << gw.Log();
    testsupport::CommandResult health = gw.Get("/health");
    EXPECT_TRUE(health.output.ends_with("\n200")) << health.output;
  }
  EXPECT_NE(gw.LogPosition("request refused with 431"), std::string::npos) << gw.Log();
}

TEST_F(GatewayBinary, KeepsRunningWhenThePortIsTaken) {
  GatewayProcess gw(TELLORA_BINARY, peers, "port-taken");
  gw.Seed();
  PortHolder holder(gw.Port());
  ASSERT_TRUE(holder.Bound());
  gw.Start();
  ASSERT_TRUE(gw.WaitForLog("start http listener error: ")) << gw.Log();
  ASSERT_TRUE(gw.WaitForLog("register service in etcd complete")) << gw.Log();
  EXPECT_TRUE(gw.WaitForRegistry(R"("state":2)")) << gw.Registry();
  EXPECT_TRUE(gw.Proc().Running());

  gw.Proc().Signal(SIGTERM);
  EXPECT_EQ(gw.Proc().Wait(), 0) << gw.Log();
  EXPECT_NE(gw.LogPosition("caught signal terminated: terminating"), std::string::npos) << gw.Log();
}

}  // namespace
