// Several gateways of one parking on one etcd, as production runs them: etcd
// compacts its history every few seconds and goes away and comes back, while
// terminals pay through every gateway for the same sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "etcd/client.h"
#include "json/decode.h"
#include "model/session.h"
#include "support/etcd_server.h"
#include "support/gateway_process.h"
#include "support/terminal_request.h"

namespace {

using namespace std::chrono_literals;

constexpr int kGateways = 3;
constexpr int kSessions = 4;
constexpr auto kPatience = 90s;

class Fleet : public testsupport::GatewayTest {
 protected:
  void TearDown() override {
    StopTraffic();
    compactor_.request_stop();
    if (compactor_.joinable()) compactor_.join();
    gateways_.clear();
  }

  std::string Session(int i) const { return "it-fleet-" + std::to_string(getpid()) + "-" + std::to_string(i); }
  std::string Card(int i) const { return "card-" + Session(i); }

  void PutSessions() {
    for (int i = 0; i < kSessions; ++i) {
      put("/store/cards/" + Card(i), R"({"id":")" + Card(i) + R"(","status":0,"session_id":")" + Session(i) + R"("})");
      put("/store/sessions/" + Session(i), R"({"id":")" + Session(i) + R"(","status":1,"card":{"id":")" + Card(i) +
                                               R"(","session_id":")" + Session(i) +
                                               R"("},"last_changed":"2020-01-01T00:00:00Z"})");
    }
  }

  void put(const std::string& key, const std::string& value) {
    auto r = etcd_->Put(ctx_, key, value);
    ASSERT_TRUE(r) << base::ErrorText(r.error());
  }

  // Terminals pay through the gateways in turn, each payment a new UIN, for
  // the sessions in turn; acknowledged ones are kept per session.
  void StartTraffic() {
    traffic_ = std::jthread([this](std::stop_token stop) {
      for (int n = 0; !stop.stop_requested(); ++n) {
        const int session = n % kSessions;
        testsupport::TerminalRequest r;
        r.CardID = Card(session);
        testsupport::TerminalPayment payment;
        payment.UIN = "F" + std::to_string(n);
        r.Payments = {payment};
        auto answer = gateways_[n % kGateways]->Post("/ParkInfoPay", testsupport::RequestXML(r));
        if (answer.status == 200 && answer.body.find(R"(ResultCode="1")") != std::string::npos) {
          std::lock_guard lock(mu_);
          acknowledged_[session].push_back(r.Payments[0].UIN);
          ++count_;
        }
      }
    });
  }
  void StopTraffic() {
    traffic_.request_stop();
    if (traffic_.joinable()) traffic_.join();
  }

  // Compacts etcd to its current revision every two seconds while it runs.
  void StartCompactions(const std::vector<std::string>& endpoints) {
    compactor_ = std::jthread([this, endpoints](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(2s);
        auto [ctx, cancel] = base::WithTimeout(ctx_, 2s);
        auto current = etcd_->Get(ctx, "/store/version");
        cancel();
        if (!current) continue;
        auto compacted = testsupport::Etcdctl(endpoints, {"compact", std::to_string(current->header.revision)});
        if (compacted.exit_code == 0) ++compactions_;
      }
    });
  }

  // Waits until etcd was compacted twice more: whatever a watch had seen
  // before now is then gone from its history.
  bool WaitForCompactions() {
    const int target = compactions_ + 2;
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      if (compactions_ >= target) return true;
    }
    return false;
  }

  size_t Acknowledged() {
    std::lock_guard lock(mu_);
    return count_;
  }

  // Waits until terminals got `more` acknowledgements after now.
  bool WaitForPayments(size_t more) {
    const size_t target = Acknowledged() + more;
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      if (Acknowledged() >= target) return true;
    }
    return false;
  }

  std::vector<std::string> StoredUINs(int session) {
    std::vector<std::string> out;
    auto r = etcd_->Get(ctx_, "/store/sessions/" + Session(session));
    if (!r || r->kvs.empty()) return out;
    model::Session s;
    if (json::Unmarshal(r->kvs.front().value, s)) return out;
    for (const auto& p : s.Payments) out.push_back(p.UIN);
    return out;
  }

  // The end of every gateway's log, for failure messages.
  std::string Logs() const {
    std::string all;
    for (const auto& g : gateways_) {
      const std::string log = g->Log();
      all += "---- " + g->ID() + "\n" + log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }
    return all;
  }

  base::Context ctx_ = base::Background();
  std::shared_ptr<etcd::Client> etcd_;
  std::vector<std::unique_ptr<testsupport::GatewayProcess>> gateways_;
  std::mutex mu_;
  std::map<int, std::vector<std::string>> acknowledged_;
  size_t count_ = 0;
  std::jthread traffic_;
  std::atomic<int> compactions_{0};
  std::jthread compactor_;
};

TEST_F(Fleet, PaymentsKeepFlowingThroughCompactionsAndEtcdRestarts) {
  testsupport::EtcdServer etcd;
  ASSERT_FALSE(etcd.Start()) << etcd.LogTail();
  auto client = etcd::Client::Connect(ctx_, {.endpoints = {etcd.Endpoint()}, .request_timeout = 5s});
  ASSERT_TRUE(client) << base::ErrorText(client.error());
  etcd_ = *client;

  for (int i = 0; i < kGateways; ++i) {
    gateways_.push_back(std::make_unique<testsupport::GatewayProcess>(
        TELLORA_BINARY, testsupport::GatewayPeers{{etcd.Endpoint()}, peers.nats}, "fleet" + std::to_string(i)));
    gateways_.back()->Seed({.parking = "business_logic:\n  grace_time: 15m\n"});
  }
  PutSessions();
  for (auto& g : gateways_) g->Start();
  for (auto& g : gateways_) {
    ASSERT_TRUE(g->WaitForLog("cache was warmed up in")) << g->Log();
    ASSERT_TRUE(g->WaitUntilServing()) << g->Log();
  }

  StartCompactions({etcd.Endpoint()});
  StartTraffic();
  ASSERT_TRUE(WaitForPayments(60)) << Logs();
  constexpr int kRestarts = 2;
  for (int restart = 0; restart < kRestarts; ++restart) {
    ASSERT_TRUE(WaitForCompactions()) << Logs();
    etcd.Stop();
    // Terminals are answered while etcd is away.
    ASSERT_TRUE(WaitForPayments(10)) << Logs();
    ASSERT_FALSE(etcd.Start()) << etcd.LogTail();
    ASSERT_TRUE(WaitForPayments(60)) << Logs();
  }
  StopTraffic();

  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(Session(i));
    std::vector<std::string> stored;
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      stored = StoredUINs(i);
      if (stored.size() >= acknowledged_[i].size()) break;
    }
    // Every acknowledged payment once. A session's payments through one
    // gateway keep their order; through several they may interleave.
    std::multiset<std::string> got(stored.begin(), stored.end());
    std::multiset<std::string> want(acknowledged_[i].begin(), acknowledged_[i].end());
    EXPECT_EQ(got, want) << Logs();
  }

  for (auto& g : gateways_) {
    SCOPED_TRACE(g->ID());
    EXPECT_EQ(g->LogCount("store changed"), 0u) << g->Log();
    // Once at the start and once each time etcd came back with the history
    // behind the watches compacted.
    EXPECT_TRUE(g->WaitForLog("cache was warmed up in", 1 + kRestarts)) << g->Log();
    EXPECT_EQ(g->LogCount("cache was warmed up in"), static_cast<size_t>(1 + kRestarts)) << g->Log();
    EXPECT_EQ(g->LogCount("lost watcher waiting for delete"), 0u) << g->Log();
  }
}

}  // namespace
