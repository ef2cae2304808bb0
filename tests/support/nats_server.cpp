/*
 * Runs nats-server as a child process and treats it as started once a TCP connection to its port
 * succeeds. The port and the directory are fixed at construction, so Stop followed by Start gives
 * the same address and appends to the same log.
 */
#include "support/nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartPatience = 30s;

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

NatsServer::NatsServer(int port) : port_(port), dir_(MakeTempDir("tellora-nats")) {}

NatsServer::~NatsServer() {
  Stop();
  RemoveAll(dir_);
}

base::Error NatsServer::Start() {
  auto process = Process::Start({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)}, dir_ + "/nats.log");
  if (!process) return process.error();
  process_ = std::move(*process);
  // Ends early when the child exits, for instance because the port is taken, instead of using up
  // the whole patience. Either way the error names the log to read.
  for (auto until = std::chrono::steady_clock::now() + kStartPatience;
       process_.Running() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (accepts(port_)) return nullptr;
  }
  return base::NewError("nats-server did not start on " + Address() + " (log: " + dir_ + "/nats.log)");
}

// The directory stays, so the log can still be read and Start called again.
void NatsServer::Stop() { process_.Stop(); }

std::string NatsServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string NatsServer::URL() const { return "nats://" + Address(); }

}  // namespace testsupport
