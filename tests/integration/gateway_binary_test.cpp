// The tellora binary end to end, against the etcd and NATS servers that
// scripts/test started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/process.h"

namespace {

// One binary run with its own service id, configuration keys, data directory and port.
class Gateway : public testsupport::GatewayProcess {
 public:
  Gateway(const testsupport::GatewayPeers& peers, const std::string& name)
      : GatewayProcess(TELLORA_BINARY, peers, name) {}
};

class GatewayBinary : public testsupport::GatewayTest {};

TEST_F(GatewayBinary, ServesRegistersAndStopsOnInterrupt) {
  Gateway gw(peers, "interrupt");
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
  Gateway gw(peers, "config-change");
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
  Gateway gw(peers, "no-storage");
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

TEST_F(GatewayBinary, KeepsRunningWhenThePortIsTaken) {
  Gateway gw(peers, "port-taken");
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
