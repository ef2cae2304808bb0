#pragma once
// One run of the tellora binary for the end-to-end tests: its own service id,
// configuration keys, data directory and port, against given etcd and NATS.
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// How long a test waits for something the binary does on its own; reaching it
// means it never happened.
inline constexpr auto kGatewayPatience = std::chrono::seconds(30);

// The peers the binary is pointed at.
struct Peers {
  std::vector<std::string> etcd;
  std::string nats;
};

// An HTTP answer as the terminal sees it.
struct HTTPAnswer {
  int status = 0;
  std::string headers;  // the header lines as received
  std::string body;
  std::string error;  // set when no answer came
};

class Gateway {
 public:
  Gateway(const Peers& peers, const std::string& name);
  ~Gateway();

  // Writes the storage version and both configuration documents; service_lines
  // are added to the service configuration as they are.
  void Seed(const std::string& service_lines = "");
  void ChangeParking(const std::string& parking_id);

  void Start(const std::string& storage_url);
  void Start();

  // Waits until the log has a line containing text; false when it never came.
  bool WaitForLog(const std::string& text, std::chrono::seconds patience = kGatewayPatience) const;
  std::string Log() const;
  // Where text first appears in the log; npos when it does not.
  size_t LogPosition(const std::string& text) const { return Log().find(text); }

  // The registry record, "" while there is none.
  std::string Registry() const;
  bool WaitForRegistry(const std::string& text) const;

  // curl's output: the body, a line break and the status code.
  CommandResult Get(const std::string& path) const;
  HTTPAnswer Post(const std::string& path, const std::string& body) const;

  testsupport::Process& Process() { return process_; }
  const std::string& ID() const { return id_; }
  int Port() const { return port_; }

 private:
  void put(const std::string& key, const std::string& value);
  std::string url(const std::string& path) const;

  Peers peers_;
  std::string id_;
  std::string service_key_;
  std::string parking_key_;
  std::string dir_;
  int port_;
  testsupport::Process process_;
};

}  // namespace testsupport
