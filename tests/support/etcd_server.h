#pragma once
// Real etcd servers for tests (Debian's etcd-server, /usr/bin/etcd): one
// member or a three-member cluster on free loopback ports, each with its own
// temporary data directory, and etcdctl (etcd-client) to run against them.
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "support/process.h"

namespace testsupport {

class EtcdServer {
 public:
  struct Options {
    std::string name = "etcd0";
    int client_port = 0;  // 0 = a free port
    int peer_port = 0;
    // "name=http://127.0.0.1:port,..." of a cluster; "" = this member alone.
    std::string initial_cluster;
    std::string cluster_token;            // the same for every member; "" = a unique one
    std::vector<std::string> extra_args;  // e.g. "--experimental-watch-progress-notify-interval=1s"
  };

  EtcdServer();
  explicit EtcdServer(Options options);
  ~EtcdServer();  // kills the server and removes its directory
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // Starts the server (again: same ports, same data) and waits until it
  // answers its health check, at most `wait`.
  base::Error Start(base::Duration wait = std::chrono::seconds(30));
  // Starts the process without waiting (members of a cluster start together).
  base::Error Launch();
  base::Error WaitHealthy(base::Duration wait);
  // Graceful stop (SIGTERM); Kill stops it hard (SIGKILL).
  void Stop();
  void Kill();
  bool Running();
  // A hung server (SIGSTOP) that keeps its connections, and its return (SIGCONT).
  void Pause();
  void Resume();
  // Drops everything the stopped server stored: started again, it is a new,
  // empty store under the same name and addresses.
  void RemoveData();

  const std::string& Name() const { return options_.name; }
  std::string Endpoint() const;  // "127.0.0.1:port"
  std::string PeerURL() const;   // "http://127.0.0.1:port"
  const std::string& LogPath() const { return log_path_; }
  // The end of the server's log, for failure messages.
  std::string LogTail(size_t bytes = 2000) const;

 private:
  std::string dataDir() const;

  Options options_;
  std::string dir_;
  std::string log_path_;
  Process process_;
};

class EtcdCluster {
 public:
  explicit EtcdCluster(int members = 3, std::vector<std::string> extra_args = {});

  // Starts every member and waits until each answers.
  base::Error Start(base::Duration wait = std::chrono::seconds(40));

  EtcdServer& Member(size_t i) { return *members_.at(i); }
  size_t Size() const { return members_.size(); }
  std::vector<std::string> Endpoints() const;

 private:
  std::vector<std::unique_ptr<EtcdServer>> members_;
};

// Endpoints named by env TELLORA_ETCD_ENDPOINTS ("h1:2379,h2:2379"), or empty.
std::vector<std::string> EtcdEndpointsFromEnv();

// "a,b,c".
std::string JoinEndpoints(const std::vector<std::string>& endpoints);

// Runs etcdctl (API v3) against the endpoints.
CommandResult Etcdctl(const std::vector<std::string>& endpoints, const std::vector<std::string>& args,
                      base::Duration timeout = std::chrono::seconds(30));
// Starts etcdctl in the background (e.g. "lock NAME" that holds the lock until
// killed); its output goes to log_path.
base::Result<Process> StartEtcdctl(const std::vector<std::string>& endpoints, const std::vector<std::string>& args,
                                   const std::string& log_path);

}  // namespace testsupport
