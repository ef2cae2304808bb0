#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace testsupport {
namespace {

constexpr size_t kChunk = 64 * 1024;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// "host:port" with an IPv4 host; the port is 0 when it does not parse.
sockaddr_in Parse(const std::string& target) {
  sockaddr_in addr = Loopback(0);
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return addr;
  }
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
  return addr;
}

base::Error SystemError(const std::string& what) { return base::NewError(what + ": " + std::strerror(errno)); }

// A connected non-blocking socket to the target, or -1 (it refused: the
// client is closed as the target would have done).
int Dial(const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Parse(target);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Appends what fd has to give to buf. False once the peer is gone for good.
bool ReadInto(int fd, std::string& buf, bool& eof) {
  char chunk[kChunk];
  ssize_t n = recv(fd, chunk, sizeof chunk, 0);
  if (n > 0) buf.append(chunk, static_cast<size_t>(n));
  if (n == 0) eof = true;
  return n >= 0 || errno == EAGAIN || errno == EINTR;
}

// Writes as much of buf as fd takes. False once the peer is gone for good.
bool WriteFrom(int fd, std::string& buf) {
  ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n > 0) buf.erase(0, static_cast<size_t>(n));
  return n >= 0 || errno == EAGAIN || errno == EINTR;
}

}  // namespace

// One relayed connection: bytes read from one side wait in a buffer until the
// other side takes them. A side that finished sending is passed on as a
// half-close once its bytes are delivered.
struct TcpRelay::Pair {
  int client = -1;
  int server = -1;
  std::string up, down;                           // client to server, server to client
  bool client_done = false, server_done = false;  // finished sending
  bool up_shut = false, down_shut = false;        // the half-close passed on
  bool broken = false;

  ~Pair() {
    close(client);
    close(server);
  }

  // A side is polled only while there is something to read from or write to it.
  short ClientEvents() const { return (client_done ? 0 : POLLIN) | (down.empty() ? 0 : POLLOUT); }
  short ServerEvents() const { return (server_done ? 0 : POLLIN) | (up.empty() ? 0 : POLLOUT); }

  void Forward(short client_events, short server_events) {
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (client_events & kReadable && !client_done) broken |= !ReadInto(client, up, client_done);
    if (server_events & kReadable && !server_done) broken |= !ReadInto(server, down, server_done);
    if (!up.empty()) broken |= !WriteFrom(server, up);
    if (!down.empty()) broken |= !WriteFrom(client, down);
    if (client_done && up.empty() && !up_shut) {
      up_shut = true;
      broken |= shutdown(server, SHUT_WR) != 0;
    }
    if (server_done && down.empty() && !down_shut) {
      down_shut = true;
      broken |= shutdown(client, SHUT_WR) != 0;
    }
  }

  bool Finished() const { return broken || (up_shut && down_shut); }
};

TcpRelay::TcpRelay(std::string target) : target_(std::move(target)) {}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  if (loop_.joinable()) loop_.join();
  if (listener_ >= 0) close(listener_);
  if (wake_ >= 0) close(wake_);
}

base::Error TcpRelay::Start() {
  if (Parse(target_).sin_port == 0) return base::NewError("relay target is not host:port: " + target_);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return SystemError("relay socket");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return SystemError("relay bind");
  if (listen(listener_, 128) != 0) return SystemError("relay listen");
  if (getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return SystemError("relay address");
  port_ = ntohs(addr.sin_port);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return SystemError("relay eventfd");
  loop_ = std::thread([this] { Loop(); });
  return nullptr;
}

std::string TcpRelay::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpRelay::Silence() { Apply(true); }
void TcpRelay::Resume() { Apply(false); }

size_t TcpRelay::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool TcpRelay::WaitForHangUps(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return hang_ups_ >= n; });
}

void TcpRelay::Apply(bool silent) {
  std::unique_lock lock(mu_);
  silent_ = silent;
  const uint64_t asked = ++asked_;
  if (!loop_.joinable()) return;
  lock.unlock();
  Wake();
  lock.lock();
  changed_.wait(lock, [&] { return taken_ >= asked || stop_; });
}

void TcpRelay::Wake() const {
  if (wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

void TcpRelay::Loop() {
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<pollfd> fds;
  while (true) {
    bool silent;
    {
      // A pass starts with the state asked for: once Apply returns, the
      // previous pass, which may still have forwarded, is over.
      std::lock_guard lock(mu_);
      if (stop_) return;
      silent = silent_;
      taken_ = asked_;
      changed_.notify_all();
    }
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({silent ? -1 : listener_, POLLIN, 0});
    for (const auto& p : pairs) {
      // Silent, only a client hanging up is looked for; nothing is read or written.
      if (silent) {
        fds.push_back({p->client_done ? -1 : p->client, POLLRDHUP, 0});
        fds.push_back({-1, 0, 0});
      } else {
        short client = p->ClientEvents(), server = p->ServerEvents();
        fds.push_back({client ? p->client : -1, client, 0});
        fds.push_back({server ? p->server : -1, server, 0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing can be relayed any more; no one waits for a change for ever.
      std::lock_guard lock(mu_);
      stop_ = true;
      changed_.notify_all();
      return;
    }
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
      continue;  // the state may have changed
    }
    size_t hung_up = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = *pairs[i];
      short client = fds[2 + 2 * i].revents, server = fds[3 + 2 * i].revents;
      if (silent) {
        if (client) {
          p.broken = true;
          ++hung_up;
        }
      } else {
        p.Forward(client, server);
      }
    }
    std::erase_if(pairs, [](const auto& p) { return p->Finished(); });
    if (fds[1].revents & POLLIN) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        auto p = std::make_unique<Pair>();
        p->client = client;
        p->server = Dial(target_);
        if (p->server >= 0) pairs.push_back(std::move(p));
        std::lock_guard lock(mu_);
        ++accepted_;
      }
    }
    if (hung_up) {
      std::lock_guard lock(mu_);
      hang_ups_ += hung_up;
      changed_.notify_all();
    }
  }
}

}  // namespace testsupport
