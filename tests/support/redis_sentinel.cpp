/*
 * Finds the current master of a running Sentinel group and asks for failovers, all through
 * redis-cli. Nothing is remembered between calls: each check asks both servers for their ROLE
 * again, and the waits repeat it every 200 ms until it holds or patience runs out. RequestFailover
 * returns once a Sentinel accepts, not once the roles have swapped, so SettlesWithMaster or
 * SettledMaster has to follow it.
 */
#include "support/redis_sentinel.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/redis_cli.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether `master` is the master and `replica` its replica with the link up.
bool linked(const std::string& master, const std::string& replica) {
  const auto m = lines(RedisCli(master, {"ROLE"}).output);
  const auto r = lines(RedisCli(replica, {"ROLE"}).output);
  if (m.empty() || m[0] != "master" || r.size() < 4 || r[0] != "slave") return false;
  return r[1] + ":" + r[2] == master && r[3] == "connected";
}

template <class F>
bool poll(F condition, std::chrono::seconds patience, std::chrono::milliseconds step) {
  // The deadline is checked before each try, not during one: a slow condition can overrun it, and
  // zero patience tries nothing.
  for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(step)) {
    if (condition()) return true;
  }
  return false;
}

}  // namespace

std::optional<SentinelGroup> SentinelGroup::FromEnv() {
  const char* sentinels = std::getenv("TELLORA_REDIS_SENTINELS");
  const char* master = std::getenv("TELLORA_REDIS_SENTINEL_MASTER");
  const char* replica = std::getenv("TELLORA_REDIS_SENTINEL_REPLICA");
  if (!sentinels || !master || !replica) return std::nullopt;
  return SentinelGroup{sentinels, {master, replica}};
}

std::string SentinelGroup::SettledMaster(std::chrono::seconds patience) const {
  std::string master;
  poll(
      [&] {
        for (const auto& server : servers) {
          if (linked(server, OtherThan(server))) {
            master = server;
            return true;
          }
        }
        return false;
      },
      patience, 200ms);
  return master;
}

bool SentinelGroup::SettlesWithMaster(const std::string& server, std::chrono::seconds patience) const {
  return poll([&] { return linked(server, OtherThan(server)); }, patience, 200ms);
}

std::string SentinelGroup::OtherThan(const std::string& server) const {
  return server == servers[0] ? servers[1] : servers[0];
}

std::string SentinelGroup::RequestFailover(std::chrono::seconds patience) const {
  // Without a comma find gives npos, and substr then takes the whole string.
  const std::string first = sentinels.substr(0, sentinels.find(','));
  std::string answer;
  const bool agreed = poll(
      [&] {
        answer = RedisCli(first, {"SENTINEL", "FAILOVER", "master"}).output;
        return answer.starts_with("OK");
      },
      patience, 500ms);
  return agreed ? "" : answer;
}

}  // namespace testsupport
