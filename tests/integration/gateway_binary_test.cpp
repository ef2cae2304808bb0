// The tellora binary end to end, against the etcd and NATS servers that
// scripts/test started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/etcd_server.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// How long a test waits for something the binary does on its own; reaching it
// means it never happened.
constexpr auto kPatience = 30s;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The peers the binary is pointed at, from the environment of scripts/test.
struct Peers {
  std::vector<std::string> etcd;
  std::string nats;
};

// One binary run with its own service id, configuration keys, data directory and port.
class Gateway {
 public:
  Gateway(const Peers& peers, const std::string& name)
      : peers_(peers),
        id_("it-" + name + "-" + std::to_string(getpid())),
        service_key_("/tests/gateway-binary/" + id_ + "/service.yml"),
        parking_key_("/tests/gateway-binary/" + id_ + "/parking.yml"),
        dir_(testsupport::MakeTempDir("tellora-gateway")),
        port_(testsupport::FreePort()) {}
  ~Gateway() {
    process_.Stop();
    testsupport::Etcdctl(peers_.etcd, {"del", "--prefix", "/tests/gateway-binary/" + id_ + "/"});
    testsupport::RemoveAll(dir_);
  }

  // Writes the storage version and both configuration documents.
  void Seed() {
    put("/store/version", "4");
    put(service_key_, "id: " + id_ +
                          "\n"
                          "device: 7\n"
                          "parking_config_url: storage://" +
                          parking_key_ +
                          "\n"
                          "partners:\n"
                          "  - id: P1\n"
                          "    terminals: [T1]\n");
    ChangeParking("IT-PARKING");
  }

  void ChangeParking(const std::string& parking_id) {
    put(parking_key_, "id: " + parking_id + "\nqueue: " + peers_.nats + "\n");
  }

  void Start(const std::string& storage_url) {
    auto process = testsupport::Process::Start(
        {TELLORA_BINARY, "-config", "storage://" + service_key_, "-storage", storage_url, "-port",
         std::to_string(port_), "-advertise-address", "127.0.0.1:" + std::to_string(port_), "-path", dir_},
        dir_ + "/tellora.log");
    ASSERT_TRUE(process.has_value()) << base::ErrorText(process.error());
    process_ = std::move(*process);
  }
  void Start() { Start("etcd://" + testsupport::JoinEndpoints(peers_.etcd)); }

  // Waits until the log has a line containing text; false when it never came.
  bool WaitForLog(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string Log() const { return readFile(dir_ + "/tellora.log"); }
  // Where text first appears in the log; npos when it does not.
  size_t LogPosition(const std::string& text) const { return Log().find(text); }

  // The registry record, "" while there is none.
  std::string Registry() const {
    testsupport::CommandResult r =
        testsupport::Etcdctl(peers_.etcd, {"get", "/services/runtime/" + id_, "--print-value-only"});
    return r.exit_code == 0 ? r.output : "";
  }
  bool WaitForRegistry(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
      if (Registry().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  testsupport::CommandResult Get(const std::string& path) const {
    return testsupport::RunCommand(
        {"curl", "-sS", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(port_) + path});
  }

  testsupport::Process& Process() { return process_; }
  const std::string& ID() const { return id_; }
  int Port() const { return port_; }

 private:
  void put(const std::string& key, const std::string& value) {
    testsupport::CommandResult r = testsupport::Etcdctl(peers_.etcd, {"put", key, value});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  Peers peers_;
  std::string id_;
  std::string service_key_;
  std::string parking_key_;
  std::string dir_;
  int port_;
  testsupport::Process process_;
};

class GatewayBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    peers.etcd = testsupport::EtcdEndpointsFromEnv();
    if (const char* nats = std::getenv("TELLORA_NATS_URL")) peers.nats = nats;
    if (peers.etcd.empty() || peers.nats.empty()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_ETCD_ENDPOINTS or TELLORA_NATS_URL not set";
      FAIL() << "TELLORA_ETCD_ENDPOINTS and TELLORA_NATS_URL must name the test servers";
    }
  }

  Peers peers;
};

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

  gw.Process().Signal(SIGINT);
  EXPECT_EQ(gw.Process().Wait(), 0) << gw.Log();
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
  EXPECT_EQ(gw.Process().Wait(), 0) << gw.Log();
  const size_t change = gw.LogPosition("exit due to service configuration change");
  ASSERT_NE(change, std::string::npos) << gw.Log();
  EXPECT_LT(change, gw.LogPosition("service closed")) << gw.Log();
}

TEST_F(GatewayBinary, FailsToStartWithoutItsStorage) {
  Gateway gw(peers, "no-storage");
  gw.Start("etcd://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "?dial_timeout=1s");
  EXPECT_EQ(gw.Process().Wait(), 1) << gw.Log();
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
  EXPECT_TRUE(gw.Process().Running());

  gw.Process().Signal(SIGTERM);
  EXPECT_EQ(gw.Process().Wait(), 0) << gw.Log();
  EXPECT_NE(gw.LogPosition("caught signal terminated: terminating"), std::string::npos) << gw.Log();
}

}  // namespace
