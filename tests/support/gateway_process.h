#pragma once
// The tellora binary as a child process: its own service id, configuration
// documents in etcd, data directory and port, so that tests and runs never
// share state through them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace testsupport {

// How long a test waits for something the binary does on its own; reaching it
// means it never happened.
inline constexpr auto kGatewayPatience = std::chrono::seconds(30);

// The servers the binary is pointed at.
struct GatewayPeers {
  std::vector<std::string> etcd;  // "host:port" endpoints
  std::string nats;               // the queue URL of the parking configuration
  // "host:port" of a Redis that holds the storage in etcd's place; the queue
  // stays what `nats` names (a "redis://" URL puts it on Redis too).
  std::string redis{};
};

// YAML lines appended as they are to the configuration documents.
struct GatewayConfigLines {
  std::string service{};  // e.g. the billing address
  std::string parking{};  // e.g. a business_logic block
};

// An HTTP answer as the terminal sees it.
struct HTTPAnswer {
  int status = 0;
  std::string headers;  // the header lines as received
  std::string body;
  std::string error;  // set when no answer came
};

class GatewayProcess {
 public:
  // binary: the tellora executable; name tells the runs of a test apart.
  GatewayProcess(std::string binary, GatewayPeers peers, const std::string& name);
  // Stops the binary, removes its configuration keys and its data directory.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Writes the storage version and both configuration documents with the
  // extra lines appended. The service knows partner "P1" with terminal "T1".
  void Seed(const GatewayConfigLines& extra = {});
  // Rewrites the parking document with another parking id.
  void ChangeParking(const std::string& parking_id);

  // Starts the binary (again, keeping the data directory) on the storage URL,
  // by default the peers' Redis when they name one, else their etcd.
  void Start(const std::string& storage_url);
  void Start();
  // Where later starts point "-path"; by default Dir() itself. Keep it inside
  // Dir() so it is removed with it.
  void SetDataPath(std::string path) { data_path_ = std::move(path); }

  // Waits until the log has a line containing text (count times); false when
  // it never came.
  bool WaitForLog(const std::string& text, size_t count = 1, std::chrono::seconds patience = kGatewayPatience) const;
  // Waits until the binary answers GET /health; false when it never did.
  bool WaitUntilServing(std::chrono::seconds patience = kGatewayPatience) const;
  std::string Log() const;
  // Where text first appears in the log; npos when it does not.
  size_t LogPosition(const std::string& text) const;
  // How many times text appears in the log.
  size_t LogCount(const std::string& text) const;

  // The registry record, "" while there is none.
  std::string Registry() const;
  bool WaitForRegistry(const std::string& text) const;

  // curl against the binary's port: the body, a line break and the status.
  CommandResult Get(const std::string& path) const;
  // Posts an XML body as a terminal does.
  HTTPAnswer Post(const std::string& path, const std::string& body) const;

  Process& Proc() { return process_; }
  const std::string& ID() const { return id_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  const GatewayPeers& Peers() const { return peers_; }

 private:
  void put(const std::string& key, const std::string& value);
  void writeParking(const std::string& parking_id);
  std::string url(const std::string& path) const;

  std::string binary_;
  GatewayPeers peers_;
  std::string id_;
  std::string service_key_;
  std::string parking_key_;
  std::string parking_extra_;
  std::string dir_;
  std::string data_path_;
  int port_;
  Process process_;
};

// The peers named by TELLORA_ETCD_ENDPOINTS and TELLORA_NATS_URL (scripts/test
// sets them); empty fields when they are not set.
GatewayPeers GatewayPeersFromEnv();

// A test of the binary against the peers of the environment. Without them it
// is skipped (TELLORA_ALLOW_SKIP=1) or fails.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;

  GatewayPeers peers;
};

}  // namespace testsupport
