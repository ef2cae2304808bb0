/*
 * Each call that server_ receives goes to Record, which notes the session and the caller, wakes
 * waiting tests and either gives the set reply or leaves the call open. Calls arrive on the
 * server's side while a test reads and changes settings, so both go through mu_, and the getters
 * return copies.
 */
#include "support/billing_server.h"

#include "support/process.h"

namespace testsupport {

BillingServer::BillingServer()
    : port_(FreePort()),
      server_([this](const std::string& peer, const charge::billingpb::Session& session,
                     charge::billingpb::Charge& charge) { return Record(peer, session, charge); }) {}

base::Error BillingServer::Start() { return server_.Start(Address()); }

void BillingServer::Stop() { server_.Stop(); }

std::string BillingServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void BillingServer::SetReply(const charge::billingpb::Charge& reply) {
  std::lock_guard lock(mu_);
  reply_ = reply;
}

void BillingServer::SetHold(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

std::vector<charge::billingpb::Session> BillingServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t BillingServer::Calls() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::set<std::string> BillingServer::Peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

// Requests are never cleared, so n counts from construction: after 2 earlier calls, waiting for
// one more takes n = 3.
bool BillingServer::WaitForCalls(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The request is recorded before hold_ is looked at, so held calls count too.
std::optional<grpc::Status> BillingServer::Record(const std::string& peer, const charge::billingpb::Session& session,
                                                  charge::billingpb::Charge& charge) {
  std::lock_guard lock(mu_);
  requests_.push_back(session);
  peers_.insert(peer);
  arrived_.notify_all();
  if (hold_) return std::nullopt;
  charge = reply_;
  return grpc::Status::OK;
}

}  // namespace testsupport
