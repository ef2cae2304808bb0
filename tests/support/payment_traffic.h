#pragma once
// Terminals paying through several gateways of one parking: each payment a
// new UIN, through the gateways in turn and for the cards in turn, with the
// payments the gateways acknowledged (ResultCode 1) kept per card, to be
// found in the sessions later.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"

namespace testsupport {

class PaymentTraffic {
 public:
  struct Settings {
    std::string uin_prefix;             // tells the UINs of tests apart
    std::chrono::milliseconds pause{};  // between one answer and the next payment
  };

  // The gateways must outlive the traffic; a gateway that is down meanwhile
  // only refuses the payments sent to it.
  PaymentTraffic(std::vector<GatewayProcess*> gateways, std::vector<std::string> cards, Settings settings);
  ~PaymentTraffic() { Stop(); }
  PaymentTraffic(const PaymentTraffic&) = delete;
  PaymentTraffic& operator=(const PaymentTraffic&) = delete;

  void Start();
  // Waits for the payment under way.
  void Stop();

  // Payments acknowledged so far.
  size_t Acknowledged() const;
  // Waits until `more` payments beyond those acknowledged now are; false
  // when they were not within patience.
  bool WaitForMore(size_t more, std::chrono::seconds patience) const;
  // The UINs acknowledged for the card, in the order they were sent.
  std::vector<std::string> AcknowledgedFor(const std::string& card) const;

 private:
  void pay(size_t n);

  const std::vector<GatewayProcess*> gateways_;
  const std::vector<std::string> cards_;
  const Settings settings_;
  mutable std::mutex mu_;  // guards what follows
  std::map<std::string, std::vector<std::string>> acknowledged_;
  size_t count_ = 0;
  std::jthread thread_;  // last: stopped before what it uses goes
};

}  // namespace testsupport
