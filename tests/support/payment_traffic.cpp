/*
 * Sends payments one after another from a background thread and records the acknowledged ones per
 * card under a mutex. Test threads read those records while the traffic runs.
 */
#include "support/payment_traffic.h"

#include <condition_variable>
#include <stop_token>

#include "support/eventually.h"
#include "support/terminal_request.h"

namespace testsupport {

PaymentTraffic::PaymentTraffic(std::vector<GatewayProcess*> gateways, std::vector<std::string> cards, Settings settings)
    : gateways_(std::move(gateways)), cards_(std::move(cards)), settings_(std::move(settings)) {}

void PaymentTraffic::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    std::mutex idle;
    std::condition_variable_any wake;
    for (size_t n = 0; !stop.stop_requested(); ++n) {
      pay(n);
      std::unique_lock lock(idle);
      // The predicate is always false, so the wait lasts the full pause unless a stop request cuts
      // it short.
      wake.wait_for(lock, stop, settings_.pause, [] { return false; });
    }
  });
}

void PaymentTraffic::Stop() {
  thread_.request_stop();
  // A thread never started or already joined is not joinable, so Stop may be called repeatedly, as
  // the destructor does.
  if (thread_.joinable()) thread_.join();
}

// Both lists must be non-empty because of the modulo. With 2 gateways and 3 cards, payment 4 goes
// through gateway 0 for card 1. A refused payment's number is not used again.
void PaymentTraffic::pay(size_t n) {
  TerminalRequest r;
  r.CardID = cards_[n % cards_.size()];
  TerminalPayment payment;
  payment.UIN = settings_.uin_prefix + std::to_string(n);
  r.Payments = {payment};
  const HTTPAnswer answer = gateways_[n % gateways_.size()]->Post("/ParkInfoPay", RequestXML(r));
  if (answer.status != 200 || answer.body.find(R"(ResultCode="1")") == std::string::npos) return;
  std::lock_guard lock(mu_);
  acknowledged_[r.CardID].push_back(payment.UIN);
  ++count_;
}

size_t PaymentTraffic::Acknowledged() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool PaymentTraffic::WaitForMore(size_t more, std::chrono::seconds patience) const {
  // The target is fixed on entry, so earlier acknowledgements do not count towards it.
  const size_t target = Acknowledged() + more;
  return Eventually([&] { return Acknowledged() >= target; }, patience, std::chrono::milliseconds(100));
}

std::vector<std::string> PaymentTraffic::AcknowledgedFor(const std::string& card) const {
  std::lock_guard lock(mu_);
  auto it = acknowledged_.find(card);
  return it == acknowledged_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace testsupport
