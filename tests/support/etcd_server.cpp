/*
 * Runs real etcd members as child processes on loopback ports, each with its data and log in a
 * temporary directory. The constructor settles names, ports and the cluster description, Launch
 * turns them into a command line, and WaitHealthy polls the member's health page until it serves.
 * A cluster fixes the ports of all its members before it creates the first, since each must be
 * given the full list. The etcdctl helpers run the command-line client against a list of
 * endpoints.
 */
#include "support/etcd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::string URL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// GET /health on the client port: true once the member serves with a leader.
bool Healthy(int port) {
  // The one-second limits keep a member that accepts a connection but does not answer, such as a
  // paused one, from blocking the poll. A failure at any step leaves the reply without the
  // expected text and so counts as not healthy.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 without keep-alive makes the server close the connection after its reply, and that
    // close is what ends the read loop.
    std::string req = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[1024];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply.find("\"health\":\"true\"") != std::string::npos;
}

}  // namespace

EtcdServer::EtcdServer() : EtcdServer(Options{}) {}

EtcdServer::EtcdServer(Options options) : options_(std::move(options)) {
  if (options_.client_port == 0) options_.client_port = FreePort();
  if (options_.peer_port == 0) options_.peer_port = FreePort();
  if (options_.initial_cluster.empty()) options_.initial_cluster = options_.name + "=" + PeerURL();
  dir_ = MakeTempDir("tellora-etcd");
  if (options_.cluster_token.empty()) options_.cluster_token = dir_;
  log_path_ = dir_ + "/" + options_.name + ".log";
}

// The process has to be gone before its directory is removed, or it could still be writing there.
// SIGKILL also ends a member that is paused.
EtcdServer::~EtcdServer() {
  Kill();
  RemoveAll(dir_);
}

std::string EtcdServer::Endpoint() const { return "127.0.0.1:" + std::to_string(options_.client_port); }
std::string EtcdServer::PeerURL() const { return URL(options_.peer_port); }
std::string EtcdServer::dataDir() const { return dir_ + "/" + options_.name + ".etcd"; }

// Success only means that the process was started. It may still exit at once, for example over a
// port in use, and WaitHealthy is what finds that out.
base::Error EtcdServer::Launch() {
  if (dir_.empty()) return base::NewError("cannot make a temporary directory");
  std::vector<std::string> argv = {
      "etcd",
      "--name=" + options_.name,
      "--data-dir=" + dataDir(),
      "--listen-client-urls=" + URL(options_.client_port),
      "--advertise-client-urls=" + URL(options_.client_port),
      "--listen-peer-urls=" + PeerURL(),
      "--initial-advertise-peer-urls=" + PeerURL(),
      "--initial-cluster=" + options_.initial_cluster,
      "--initial-cluster-token=" + options_.cluster_token,
      "--initial-cluster-state=new",
  };
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  auto p = Process::Start(argv, log_path_);
  if (!p) return p.error();
  process_ = std::move(*p);
  return nullptr;
}

// Looks at the process before the port, so a member that exits is reported at once with the end of
// its log and not after the full wait. A wait of zero fails without a single probe.
base::Error EtcdServer::WaitHealthy(base::Duration wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (!process_.Running()) {
      return base::NewError("etcd " + options_.name + " exited: " + LogTail());
    }
    if (Healthy(options_.client_port)) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::NewError("etcd " + options_.name + " did not become healthy: " + LogTail());
}

base::Error EtcdServer::Start(base::Duration wait) {
  if (auto err = Launch()) return err;
  return WaitHealthy(wait);
}

void EtcdServer::Stop() { process_.Stop(); }

// SIGKILL gives etcd no chance to shut down in order, as in a crash. The data directory stays, so
// a later Launch uses it again.
void EtcdServer::Kill() {
  process_.Signal(SIGKILL);
  process_.Wait();
}

bool EtcdServer::Running() { return process_.Running(); }

// A stopped process keeps its sockets open, so clients meet silence and timeouts here, where after
// Kill they would be refused.
void EtcdServer::Pause() { process_.Signal(SIGSTOP); }

void EtcdServer::Resume() { process_.Signal(SIGCONT); }

void EtcdServer::RemoveData() { RemoveAll(dataDir()); }

// With bytes = 100, a log of 250 bytes gives its last 100, and a shorter log is given whole.
std::string EtcdServer::LogTail(size_t bytes) const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

EtcdCluster::EtcdCluster(int members, std::vector<std::string> extra_args) {
  std::vector<EtcdServer::Options> options(static_cast<size_t>(members));
  std::string initial;
  for (int i = 0; i < members; ++i) {
    auto& o = options[static_cast<size_t>(i)];
    o.name = "m" + std::to_string(i);
    o.client_port = FreePort();
    o.peer_port = FreePort();
    o.extra_args = extra_args;
    initial += (i ? "," : "") + o.name + "=" + URL(o.peer_port);
  }
  for (auto& o : options) {
    o.initial_cluster = initial;
    // All members must share one token. The first peer port is part of it, so clusters running
    // side by side get different ones.
    o.cluster_token = "tellora-" + options[0].name + "-" + std::to_string(options[0].peer_port);
    members_.push_back(std::make_unique<EtcdServer>(o));
  }
}

// All members are launched before the first wait, since one of several has no leader until a
// majority is up: with three members, two must run. The wait applies to each member in turn, so
// the whole call can take longer than one wait.
base::Error EtcdCluster::Start(base::Duration wait) {
  for (auto& m : members_) {
    if (auto err = m->Launch()) return err;
  }
  for (auto& m : members_) {
    if (auto err = m->WaitHealthy(wait)) return err;
  }
  return nullptr;
}

std::vector<std::string> EtcdCluster::Endpoints() const {
  std::vector<std::string> out;
  for (const auto& m : members_) out.push_back(m->Endpoint());
  return out;
}

// An unset variable gives an empty list, and empty items are dropped: "a,,b" gives a and b.
std::vector<std::string> EtcdEndpointsFromEnv() {
  std::vector<std::string> out;
  const char* v = std::getenv("TELLORA_ETCD_ENDPOINTS");
  std::stringstream ss(v ? v : "");
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string JoinEndpoints(const std::vector<std::string>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) out += (out.empty() ? "" : ",") + e;
  return out;
}

namespace {
std::vector<std::string> EtcdctlArgv(const std::vector<std::string>& endpoints, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "ETCDCTL_API=3", "etcdctl", "--endpoints=" + JoinEndpoints(endpoints)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

CommandResult Etcdctl(const std::vector<std::string>& endpoints, const std::vector<std::string>& args,
                      base::Duration timeout) {
  return RunCommand(EtcdctlArgv(endpoints, args), timeout);
}

// Returns while etcdctl is still running, which suits commands that do not end by themselves, such
// as a watch. Their output goes to log_path.
base::Result<Process> StartEtcdctl(const std::vector<std::string>& endpoints, const std::vector<std::string>& args,
                                   const std::string& log_path) {
  return Process::Start(EtcdctlArgv(endpoints, args), log_path);
}

}  // namespace testsupport
