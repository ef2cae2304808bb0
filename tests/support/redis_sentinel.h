#pragma once
// The Sentinel group scripts/servers starts: a master, its replica and three
// Sentinels watching them under the name "master". A failover swaps the two
// servers' roles for good, so tests ask which one is master now.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SentinelGroup {
  std::string sentinels;             // "host:port,host:port,host:port"
  std::vector<std::string> servers;  // the master it started with, then its replica

  // The group named by TELLORA_REDIS_SENTINELS, TELLORA_REDIS_SENTINEL_MASTER
  // and TELLORA_REDIS_SENTINEL_REPLICA; nothing when one is unset.
  static std::optional<SentinelGroup> FromEnv();

  // The master once the group has settled: one server says it is the master
  // and the other is its replica with the link up. "" if it never settles.
  std::string SettledMaster(std::chrono::seconds patience) const;
  // Whether the group settles with server as its master within patience.
  bool SettlesWithMaster(const std::string& server, std::chrono::seconds patience) const;
  std::string OtherThan(const std::string& server) const;
  // Asks the first Sentinel for a failover until it agrees (it refuses while
  // it has not yet seen the replica as fit): "" then, else its last answer.
  std::string RequestFailover(std::chrono::seconds patience) const;
};

}  // namespace testsupport
