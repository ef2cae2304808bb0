#pragma once
// A billing peer for tests: a real gRPC Calculate server on a loopback port
// that records what it receives, answers a set charge, and can be told to hold
// calls unanswered. It keeps its port across Stop and Start.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "calculate_server.h"
#include "charge/billing.h"

namespace testsupport {

class BillingServer {
 public:
  BillingServer();  // on a free port, not yet listening

  base::Error Start();
  void Stop();
  std::string Address() const;  // "127.0.0.1:port"
  int Port() const { return port_; }

  void SetReply(const charge::billingpb::Charge& reply);
  // While set, calls are taken and never answered.
  void SetHold(bool hold);

  std::vector<charge::billingpb::Session> Requests() const;
  size_t Calls() const;
  // The distinct caller connections seen ("ipv4:127.0.0.1:port").
  std::set<std::string> Peers() const;
  // Waits at most timeout until n calls in all have arrived.
  bool WaitForCalls(size_t n, base::Duration timeout) const;

 private:
  std::optional<grpc::Status> Record(const std::string& peer, const charge::billingpb::Session& session,
                                     charge::billingpb::Charge& charge);

  int port_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  charge::billingpb::Charge reply_;
  bool hold_ = false;
  std::vector<charge::billingpb::Session> requests_;
  std::set<std::string> peers_;
  billingdemo::CalculateServer server_;
};

}  // namespace testsupport
