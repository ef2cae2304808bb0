#include "support/sentinel_cluster.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/eventually.h"
#include "support/redis_cli.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartPatience = 60s;
// Sentinels try a stalled failover (a split vote) again after twice this:
// short, as the servers of a test answer at once.
constexpr auto kFailoverTimeout = 5s;
// Durable as production servers are, and with the keyspace notifications
// the gateway's cache follows.
const std::vector<std::string> kServerOptions = {
    "--save", "", "--appendonly", "yes", "--appendfsync", "everysec", "--notify-keyspace-events", "KEA"};
constexpr size_t kLogTail = 3000;
const std::string kMasterName = "master";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A reply of alternating names and values (SENTINEL MASTER) as a map.
std::map<std::string, std::string> fields(const std::string& text) {
  const auto all = lines(text);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < all.size(); i += 2) out[all[i]] = all[i + 1];
  return out;
}

// How often a name and value pair occurs in such a reply: SENTINEL REPLICAS
// gives one run of pairs per replica.
size_t pairs(const std::string& text, const std::string& name, const std::string& value) {
  const auto all = lines(text);
  size_t count = 0;
  for (size_t i = 0; i + 1 < all.size(); i += 2) count += all[i] == name && all[i + 1] == value;
  return count;
}

std::string port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool makeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool answersPing(const std::string& address) {
  return Eventually([&] { return RedisCli(address, {"PING"}).output.starts_with("PONG"); }, kStartPatience, 100ms);
}

// The role lines of a server: "master", ... or "slave", host, port, link state, offset.
std::vector<std::string> role(const std::string& address) { return lines(RedisCli(address, {"ROLE"}).output); }

// What a Sentinel names the master; "" when it does not answer or know it.
std::string namedBy(const std::string& sentinel) {
  const auto answer = lines(RedisCli(sentinel, {"SENTINEL", "get-master-addr-by-name", kMasterName}).output);
  return answer.size() == 2 ? answer[0] + ":" + answer[1] : "";
}

// The commands that change data: the write category and the scripts, which
// write through it. Publications and transactions are judged elsewhere.
std::set<std::string> writeCommands(const std::string& server) {
  auto names = lines(RedisCli(server, {"COMMAND", "LIST", "FILTERBY", "ACLCAT", "write"}).output);
  std::set<std::string> out(names.begin(), names.end());
  out.insert({"eval", "evalsha", "fcall"});
  return out;
}

// The quoted words of a MONITOR line after its "[db address]" part.
std::vector<std::string> quotedWords(const std::string& line, size_t from) {
  std::vector<std::string> words;
  for (size_t at = line.find('"', from); at != std::string::npos; at = line.find('"', at + 1)) {
    std::string word;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && at + 1 < line.size()) ++at;
      word += line[at];
    }
    words.push_back(word);
  }
  return words;
}

}  // namespace

SentinelCluster::SentinelCluster(SentinelClusterOptions options)
    : options_(options), dir_(MakeTempDir("tellora-sentinels")) {
  // A port free a moment ago may come again from the next ask.
  std::set<int> ports;
  auto member = [&](std::string name) {
    int port = FreePort();
    for (int tries = 0; ports.contains(port) && tries < 100; ++tries) port = FreePort();
    ports.insert(port);
    Member m;
    m.name = std::move(name);
    m.address = "127.0.0.1:" + std::to_string(port);
    return m;
  };
  for (int i = 0; i <= options_.replicas; ++i)
    servers_.push_back(member(i == 0 ? "master" : "replica-" + std::to_string(i)));
  for (int i = 1; i <= 3; ++i) sentinels_.push_back(member("sentinel-" + std::to_string(i)));
}

SentinelCluster::~SentinelCluster() {
  // Killed, frozen ones too, before their directories go.
  sentinels_.clear();
  servers_.clear();
  RemoveAll(dir_);
}

base::Error SentinelCluster::Start() {
  if (dir_.empty()) return base::NewError("no temporary directory for the Sentinel group");
  if (base::Error err = startServers()) return err;
  if (base::Error err = startSentinels()) return err;
  std::string why;
  if (!Eventually([&] { return (why = unsettled()).empty(); }, kStartPatience, 200ms)) {
    return base::NewError("the Sentinels did not settle on " + servers_.front().address + ": " + why);
  }
  return nullptr;
}

base::Error SentinelCluster::startServers() {
  const std::string& master = servers_.front().address;
  for (auto& m : servers_) {
    const std::string dir = dir_ + "/" + m.name;
    if (!makeDir(dir)) return base::NewError("cannot create " + dir);
    m.argv = {"redis-server", "--bind", "127.0.0.1", "--port", port(m.address), "--dir", dir};
    m.argv.insert(m.argv.end(), kServerOptions.begin(), kServerOptions.end());
    if (&m != &servers_.front()) m.argv.insert(m.argv.end(), {"--replicaof", "127.0.0.1", port(master)});
    m.log = dir_ + "/" + m.name + ".log";
    if (base::Error err = launch(m)) return err;
  }
  // Linked before the Sentinels look: they ask a replica how its link is
  // only every ten seconds.
  for (size_t i = 1; i < servers_.size(); ++i) {
    if (!AwaitReplica(servers_[i].address, master, kStartPatience)) {
      return base::NewError(servers_[i].address + " did not link to " + master);
    }
  }
  return nullptr;
}

base::Error SentinelCluster::startSentinels() {
  const std::string& master = servers_.front().address;
  for (auto& m : sentinels_) {
    // A Sentinel rewrites its configuration file, so each has its own.
    const std::string dir = dir_ + "/" + m.name;
    if (!makeDir(dir)) return base::NewError("cannot create " + dir);
    const std::string conf = dir + "/sentinel.conf";
    std::ofstream(conf) << "bind 127.0.0.1\nport " << port(m.address) << "\ndir " << dir << "\nsentinel monitor "
                        << kMasterName << " 127.0.0.1 " << port(master) << " 2\nsentinel down-after-milliseconds "
                        << kMasterName << " " << options_.down_after.count() << "\nsentinel failover-timeout "
                        << kMasterName << " " << std::chrono::milliseconds(kFailoverTimeout).count() << "\n";
    m.argv = {"redis-sentinel", conf};
    m.log = dir_ + "/" + m.name + ".log";
    if (base::Error err = launch(m)) return err;
  }
  return nullptr;
}

std::string SentinelCluster::unsettled() const {
  const std::string& master = servers_.front().address;
  const std::string replicas = std::to_string(options_.replicas);
  for (const auto& s : sentinels_) {
    if (const std::string named = namedBy(s.address); named != master) return s.name + " names \"" + named + "\"";
    // Each must know the other two, or it cannot win the vote a failover needs.
    auto seen = fields(RedisCli(s.address, {"SENTINEL", "MASTER", kMasterName}).output);
    if (seen["flags"] != "master" || seen["num-other-sentinels"] != "2" || seen["num-slaves"] != replicas) {
      return s.name + " sees the master as " + seen["flags"] + " with " + seen["num-slaves"] + " replicas, and " +
             seen["num-other-sentinels"] + " other Sentinels";
    }
    if (options_.replicas == 0) continue;
    const std::string listed = RedisCli(s.address, {"SENTINEL", "REPLICAS", kMasterName}).output;
    const auto linked = static_cast<size_t>(options_.replicas);
    if (pairs(listed, "flags", "slave") != linked || pairs(listed, "master-link-status", "ok") != linked) {
      return s.name + " lists the replicas as\n" + listed;
    }
  }
  return "";
}

base::Error SentinelCluster::launch(Member& member) {
  auto started = Process::Start(member.argv, member.log);
  if (!started) return started.error();
  member.process = std::move(*started);
  // Still running once the port answers: it is ours that answers, not
  // another server that had taken the port.
  if (!answersPing(member.address) || !member.process.Running()) {
    return base::NewError(member.name + " did not start on " + member.address);
  }
  return nullptr;
}

std::string SentinelCluster::Endpoints() const {
  std::string out;
  for (const auto& s : sentinels_) out += (out.empty() ? "" : ",") + s.address;
  return out;
}

std::vector<std::string> SentinelCluster::Servers() const {
  std::vector<std::string> out;
  for (const auto& s : servers_) out.push_back(s.address);
  return out;
}

std::string SentinelCluster::NamedMaster() const {
  for (const auto& s : sentinels_) {
    if (std::string named = namedBy(s.address); !named.empty()) return named;
  }
  return "";
}

std::string SentinelCluster::AwaitFailover(const std::string& old, std::chrono::seconds patience) const {
  std::string fresh;
  const bool done = Eventually(
      [&] {
        fresh = namedBy(sentinels_.front().address);
        if (fresh.empty() || fresh == old) return false;
        const bool agreed =
            std::ranges::all_of(sentinels_, [&](const Member& s) { return namedBy(s.address) == fresh; });
        const auto r = role(fresh);
        return agreed && !r.empty() && r[0] == "master";
      },
      patience, 200ms);
  return done ? fresh : "";
}

bool SentinelCluster::AwaitReplica(const std::string& server, const std::string& master,
                                   std::chrono::seconds patience) const {
  return Eventually(
      [&] {
        const auto r = role(server);
        return r.size() >= 4 && r[0] == "slave" && r[1] + ":" + r[2] == master && r[3] == "connected";
      },
      patience, 200ms);
}

SentinelCluster::Member* SentinelCluster::server(const std::string& address) {
  auto it = std::ranges::find(servers_, address, &Member::address);
  if (it != servers_.end()) return &*it;
  ADD_FAILURE() << "no server " << address << " in the Sentinel group";
  return nullptr;
}

void SentinelCluster::Freeze(const std::string& address) {
  if (Member* m = server(address)) m->process.Signal(SIGSTOP);
}

void SentinelCluster::Thaw(const std::string& address) {
  if (Member* m = server(address)) m->process.Signal(SIGCONT);
}

void SentinelCluster::Kill(const std::string& address) {
  if (Member* m = server(address)) {
    m->process.Signal(SIGKILL);
    m->process.Wait();
  }
}

base::Error SentinelCluster::Restart(const std::string& address) {
  Member* m = server(address);
  if (!m) return base::NewError("no server " + address + " in the Sentinel group");
  if (m->process.Running()) return base::NewError(address + " is still running");
  return launch(*m);
}

int64_t SentinelCluster::WriteCalls(const std::string& address) const {
  const CommandResult stats = RedisCli(address, {"INFO", "commandstats"});
  if (stats.exit_code != 0 || stats.output.find("cmdstat_") == std::string::npos) return -1;
  const std::set<std::string> writes = writeCommands(address);
  int64_t calls = 0;
  // cmdstat_set:calls=12,usec=...
  for (const auto& line : lines(stats.output)) {
    const size_t colon = line.find(':');
    if (!line.starts_with("cmdstat_") || colon == std::string::npos) continue;
    if (!writes.contains(line.substr(8, colon - 8))) continue;
    calls += std::stoll(line.substr(colon + 1 + std::string("calls=").size()));
  }
  return calls;
}

base::Result<std::unique_ptr<ClientWrites>> SentinelCluster::WatchClientWrites(const std::string& address) const {
  const std::string log = dir_ + "/monitor-" + std::to_string(++monitors_) + ".log";
  const size_t colon = address.rfind(':');
  auto monitor = Process::Start({"redis-cli", "-h", address.substr(0, colon), "-p", port(address), "MONITOR"}, log);
  if (!monitor) return base::Fail(monitor.error());
  // The server answers OK once the monitor is in place.
  if (!Eventually([&] { return readFile(log).starts_with("OK"); }, kStartPatience, 50ms)) {
    return base::Fail(base::NewError("MONITOR on " + address + " did not start: " + readFile(log)));
  }
  const auto servers = Servers();
  return std::make_unique<ClientWrites>(std::move(*monitor), log, writeCommands(address),
                                        std::set<std::string>(servers.begin(), servers.end()));
}

std::string SentinelCluster::LogTail() const {
  std::string out;
  for (const auto* group : {&servers_, &sentinels_}) {
    for (const auto& m : *group) {
      const std::string log = readFile(m.log);
      out += "---- " + m.name + " " + m.address + "\n" + log.substr(log.size() > kLogTail ? log.size() - kLogTail : 0);
    }
  }
  return out;
}

std::vector<std::string> ClientWrites::Lines() const {
  std::vector<std::string> out;
  for (const auto& line : lines(readFile(log_))) {
    if (isClientWrite(line)) out.push_back(line);
  }
  return out;
}

// 1700000000.123456 [0 127.0.0.1:41234] "SET" "key" "value"
bool ClientWrites::isClientWrite(const std::string& line) const {
  const size_t open = line.find(" [");
  const size_t space = line.find(' ', open + 2);
  const size_t close = line.find("] ", open);
  if (open == std::string::npos || space == std::string::npos || close == std::string::npos) return false;
  // A replication link comes from the address of a server of the group;
  // the commands a script runs show as coming from "lua", the script itself
  // as coming from its client.
  const std::string client = line.substr(space + 1, close - space - 1);
  if (servers_.contains(client) || client == "lua") return false;
  const auto words = quotedWords(line, close);
  if (words.empty()) return false;
  const std::string command = lower(words[0]);
  if (command == "publish") return words.size() < 2 || words[1] != "__sentinel__:hello";
  return write_commands_.contains(command);
}

}  // namespace testsupport
