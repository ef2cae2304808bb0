#pragma once
// A TCP relay for tests: listens on a free loopback port and forwards every
// connection to a target ("127.0.0.1:port"). Silence() stops forwarding without
// closing either side, as a lost host or a black-holed route would look to
// both peers: nothing arrives, nothing is refused, bytes already sent wait
// unread. Resume() forwards again from where it stopped.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"

namespace testsupport {

class TcpRelay {
 public:
  explicit TcpRelay(std::string target);
  ~TcpRelay();  // closes every connection and the listener
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens and starts forwarding.
  base::Error Start();
  std::string Address() const;  // "127.0.0.1:port"

  // Once these return, no byte passes (or passes again) the relay. While
  // silent, new connections wait unaccepted in the listener's backlog.
  void Silence();
  void Resume();

  // Connections accepted so far.
  size_t Accepted() const;
  // Waits at most timeout until n connections in all were closed by their
  // client while the relay was silent (the client gave up on a silent peer).
  bool WaitForHangUps(size_t n, base::Duration timeout) const;

 private:
  struct Pair;
  void Loop();
  // Asks the loop to take up a change of state and waits until it has.
  void Apply(bool silent);
  void Wake() const;

  const std::string target_;
  int listener_ = -1;
  int port_ = 0;
  int wake_ = -1;  // an eventfd that interrupts the loop's poll

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool silent_ = false;
  bool stop_ = false;
  uint64_t asked_ = 0;  // state changes asked for and taken up by the loop
  uint64_t taken_ = 0;
  size_t accepted_ = 0;
  size_t hang_ups_ = 0;
  std::thread loop_;
};

}  // namespace testsupport
