#pragma once
// A Sentinel group of one test alone, on free loopback ports: a master, its
// replicas and three Sentinels watching it under the name "master", quick to
// fail over. Unlike the shared group of scripts/servers, a test may freeze,
// kill and restart its servers. Every server keeps an append-only file in a
// directory of its own, as production servers do.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/process.h"

namespace testsupport {

struct SentinelClusterOptions {
  int replicas = 1;  // of the master: 0 or 1
  // How long a server must stay silent before the Sentinels call it down.
  std::chrono::milliseconds down_after{3000};
};

class ClientWrites;

class SentinelCluster {
 public:
  explicit SentinelCluster(SentinelClusterOptions options = {});
  // Stops every process and removes the directory.
  ~SentinelCluster();
  SentinelCluster(const SentinelCluster&) = delete;
  SentinelCluster& operator=(const SentinelCluster&) = delete;

  // Returns once every Sentinel names the master, knows the other two and
  // sees each replica linked to it.
  base::Error Start();

  // "127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3": the Sentinels.
  std::string Endpoints() const;
  // "host:port" of each server: the master first, then the replicas, as started.
  std::vector<std::string> Servers() const;
  // What the first answering Sentinel names the master now; "" if none does.
  std::string NamedMaster() const;
  // Waits until every Sentinel names one master other than old and that
  // server answers ROLE as a master; "" when that does not happen in time.
  std::string AwaitFailover(const std::string& old, std::chrono::seconds patience) const;
  // Waits until server is a replica of master with its link up.
  bool AwaitReplica(const std::string& server, const std::string& master, std::chrono::seconds patience) const;

  void Freeze(const std::string& server);  // SIGSTOP: silent, its connections open
  void Thaw(const std::string& server);    // SIGCONT
  void Kill(const std::string& server);    // SIGKILL, and reaped
  // Starts a killed server again with its port, directory and options; it
  // comes back as what it was started as, and the Sentinels make it a
  // replica of the master they name. Returns once it answers PING.
  base::Error Restart(const std::string& server);

  // Data-changing commands (the write category and scripts) the server has
  // executed so far, from INFO commandstats; -1 when it does not answer. Of a
  // replica, this counts what its master streams to it. Publications are
  // left out: the Sentinels publish on every server every two seconds.
  int64_t WriteCalls(const std::string& server) const;
  // Starts recording what clients write to server from now on.
  base::Result<std::unique_ptr<ClientWrites>> WatchClientWrites(const std::string& server) const;

  // The end of every process's log.
  std::string LogTail() const;

 private:
  struct Member {
    std::string name;
    std::string address;
    std::vector<std::string> argv;
    std::string log;
    Process process;
  };

  // The server at address; a test failure when there is none.
  Member* server(const std::string& address);
  base::Error launch(Member& member);
  base::Error startServers();
  base::Error startSentinels();
  // Why the group has not settled yet; "" once it has.
  std::string unsettled() const;

  SentinelClusterOptions options_;
  std::string dir_;
  std::vector<Member> servers_;
  std::vector<Member> sentinels_;
  mutable int monitors_ = 0;  // names their logs
};

// What clients write to one server from the moment it is made, as MONITOR
// shows it: the commands that change data and the publications, leaving out
// what the server's replication link streams to it (it comes from the
// address of another server of the group) and the Sentinels' hello messages.
// The server drops the monitor when a Sentinel turns it into a replica: from
// then on it refuses writes anyway.
class ClientWrites {
 public:
  ClientWrites(Process monitor, std::string log, std::set<std::string> write_commands, std::set<std::string> servers)
      : monitor_(std::move(monitor)),
        log_(std::move(log)),
        write_commands_(std::move(write_commands)),
        servers_(std::move(servers)) {}

  // The MONITOR lines of those writes, in order.
  std::vector<std::string> Lines() const;

 private:
  bool isClientWrite(const std::string& line) const;

  Process monitor_;
  std::string log_;
  std::set<std::string> write_commands_;  // lower case
  std::set<std::string> servers_;
};

}  // namespace testsupport
