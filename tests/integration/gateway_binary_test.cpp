// The tellora binary end to end, against the etcd and NATS servers that
// scripts/test started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/etcd_server.h"
#include "support/eventually.h"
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
  EXPECT_NE(health.output.find(R"({"service":")" + gw.ID() + R"(","status":"OK","version":"1.8.4")"), std::string::npos)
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

// The storage URL and the Loki address carry passwords, which never reach the
// log; the data directory, missing two levels deep, is made owner-only.
TEST_F(GatewayBinary, HidesPasswordsAndCreatesItsDataDirectory) {
  GatewayProcess gw(TELLORA_BINARY, peers, "secrets");
  // Nothing listens there: the failed pushes name the address as well.
  const std::string loki = "lk:secret-loki@127.0.0.1:" + std::to_string(testsupport::FreePort());
  gw.Seed({.service = "logger:\n  level: info\n  loki:\n    connect: http://" + loki +
                      "/loki/api/v1/push\n    batchwait: 100ms\n"});
  const std::string data = gw.Dir() + "/data/journal";
  gw.SetDataPath(data);
  // etcd without authentication leaves the user part unused.
  gw.Start("etcd://user:secret-storage@" + testsupport::JoinEndpoints(peers.etcd));
  ASSERT_TRUE(gw.WaitForLog("register service in etcd complete")) << gw.Log();
  ASSERT_TRUE(gw.WaitForLog("unable to send an HTTP request")) << gw.Log();

  EXPECT_NE(gw.LogPosition("StorageURL: etcd://user:xxxxx@"), std::string::npos) << gw.Log();
  // In the service configuration and in the push error.
  EXPECT_GE(gw.LogCount("http://lk:xxxxx@127.0.0.1:"), 2u) << gw.Log();
  EXPECT_EQ(gw.LogPosition("secret-"), std::string::npos) << gw.Log();

  for (const std::string& dir : {gw.Dir() + "/data", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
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

// A client connection to the gateway, held as long as the test needs it.
class Client {
 public:
  // receive_buffer: the socket's receive buffer in bytes; 0 keeps the system's.
  explicit Client(int port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval patience{.tv_sec = testsupport::kGatewayPatience.count(), .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  // Sends as much of bytes as the server takes: it may refuse and close
  // before everything is sent.
  void Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  void HalfClose() { shutdown(fd_, SHUT_WR); }

  // Whether the server has reset the connection, seen without reading.
  bool Reset() const {
    pollfd p{.fd = fd_, .events = 0, .revents = 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }

  // What the server wrote until it closed the connection; a reset counts as
  // the close. closed is false when the connection was still open after the
  // patience.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received UntilClosed() {
    Received r;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        r.closed = n == 0 || errno == ECONNRESET;
        return r;
      }
      r.bytes.append(buffer, static_cast<size_t>(n));
    }
  }

  // Sends a GET of path and reads one answer: its status line, or "" when
  // the connection ended first.
  std::string Ask(const std::string& path) {
    Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer;
    char buffer[4096];
    for (;;) {
      const size_t end = answer.find("\r\n\r\n");
      const size_t length = answer.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos &&
          answer.size() >= end + 4 + std::strtoul(answer.c_str() + length + 16, nullptr, 10)) {
        return answer.substr(0, answer.find("\r\n"));
      }
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      answer.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends bytes on a fresh connection to port, closing the sending side after
// them when half_close is set, and returns what the server wrote until it
// closed the connection. A reset counts as the end of what was written.
std::string exchange(int port, const std::string& bytes, bool half_close) {
  Client client(port);
  if (!client.Connected()) return "";
  client.Send(bytes);
  if (half_close) client.HalfClose();
  return client.UntilClosed().bytes;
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
      {"64 KiB header value", get + "X-Big: " + std::string(65536, 'h') + "\r\n\r\n", false, "HTTP/1.1 431", false},
      {"1 MiB header value", get + "X-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", false, "HTTP/1.1 431", true},
      {"5000 headers", get + many_fields + "Connection: close\r\n\r\n", false, "HTTP/1.1 200", false},
      {"header block past the limit", get + huge_block + "\r\n", false, "HTTP/1.1 431", true},
      {"bad chunk size", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nab\r\n0\r\n\r\n",
       false, "HTTP/1.1 400", false},
      {"chunked and Content-Length",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, "HTTP/1.1 400", false},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n", false, "HTTP/1.1 400", false},
      {"NUL in a header", get + "X-Nul: a" + std::string(1, '\0') + "b\r\n\r\n", false, "HTTP/1.1 400", false},
      {"TLS handshake bytes", tls_hello, false, "HTTP/1.1 400", false},
      {"closed halfway through the body",
       "POST /ParkingCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<Request>", true, "", false},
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

  // Larger than the default body limit.
  const testsupport::HTTPAnswer big = gw.Post("/ParkingCheck", std::string(2 << 20, 'x'));
  EXPECT_EQ(big.status, 413) << big.error << big.headers;
  EXPECT_TRUE(gw.Get("/health").output.ends_with("\n200"));
}

TEST_F(GatewayBinary, DropsClientsThatStall) {
  GatewayProcess gw(TELLORA_BINARY, peers, "stall");
  gw.Seed({.service = "http:\n  header_timeout: 2s\n  body_timeout: 2s\n  idle_timeout: 2s\n  write_timeout: 2s\n"});
  gw.Start();
  ASSERT_TRUE(gw.WaitForLog("register service in etcd complete")) << gw.Log();

  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;  // all that comes before the close
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"half a header", "GET /health HTTP/1.1\r\nHost: x\r\n", ""},
      {"half a body", "POST /ParkingCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<Request>", ""},
      {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(gw.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(c.bytes);
    // Others are served while it stalls.
    EXPECT_TRUE(gw.Get("/health").output.ends_with("\n200"));
    const Client::Received received = client.UntilClosed();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes.substr(0, received.bytes.find("\r\n")), c.answer) << received.bytes;
  }

  // A client that asks and never reads is dropped once its answers stop
  // fitting the socket buffers; the requests it still has queued reset the
  // connection, which it sees without reading.
  Client deaf(gw.Port(), 4096);
  ASSERT_TRUE(deaf.Connected());
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  deaf.Send(requests);
  EXPECT_TRUE(gw.Get("/health").output.ends_with("\n200"));
  EXPECT_TRUE(testsupport::Eventually([&] { return deaf.Reset(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(gw.Proc().Running()) << gw.Log();
}

// Raises this process's open file limit (the gateway inherits it) to n at
// least; false when the hard limit is lower.
bool fitOpenFiles(rlim_t n) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < n) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? n : std::min(n, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= n;
}

TEST_F(GatewayBinary, ServesUnderManyConnectionsUpToTheCap) {
  constexpr size_t kIdle = 2000;
  constexpr size_t kCap = kIdle + 10;
  ASSERT_TRUE(fitOpenFiles(kCap + 512)) << "the hard open file limit is too low for this test";
  GatewayProcess gw(TELLORA_BINARY, peers, "many");
  // The held connections must outlive the test's slowest run.
  gw.Seed({.service =
               "http:\n  max_connections: " + std::to_string(kCap) + "\n  header_timeout: 10m\n  idle_timeout: 10m\n"});
  gw.Start();
  ASSERT_TRUE(gw.WaitForLog("register service in etcd complete")) << gw.Log();

  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < kIdle; ++i) {
    held.push_back(std::make_unique<Client>(gw.Port()));
    ASSERT_TRUE(held.back()->Connected()) << i;
  }
  testsupport::CommandResult health = gw.Get("/health");
  EXPECT_TRUE(health.output.ends_with("\n200")) << health.output;

  // Up to the cap every connection is served. One that just ended may hold
  // its place for a moment, so a refusal before the cap is tried again.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kGatewayPatience;
  while (held.size() < kCap && std::chrono::steady_clock::now() < deadline) {
    auto client = std::make_unique<Client>(gw.Port());
    ASSERT_TRUE(client->Connected());
    if (client->Ask("/health") == "HTTP/1.1 200 OK") held.push_back(std::move(client));
  }
  ASSERT_EQ(held.size(), kCap);

  Client refused(gw.Port());
  EXPECT_EQ(refused.Ask("/health"), "");
  EXPECT_EQ(held.front()->Ask("/health"), "HTTP/1.1 200 OK");
  EXPECT_EQ(held.back()->Ask("/health"), "HTTP/1.1 200 OK");

  // A place set free is taken again.
  held.pop_back();
  EXPECT_TRUE(gw.WaitUntilServing()) << gw.Log();
  EXPECT_NE(gw.LogPosition("connection limit"), std::string::npos) << gw.Log();
  EXPECT_TRUE(gw.Proc().Running()) << gw.Log();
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
