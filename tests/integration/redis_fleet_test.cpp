// The gateway on Redis: storage and queue on one Redis server of the test's
// own, first one gateway, then several of one parking paying for the same
// sessions while one of them crashes and the Redis connections are cut.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/decode.h"
#include "model/session.h"
#include "support/gateway_process.h"
#include "support/redis_cli.h"
#include "support/redis_server.h"
#include "support/terminal_request.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 90s;

// Polls condition every 100 ms until it holds or kPatience runs out.
template <class F>
bool eventually(F condition) {
  for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    if (condition()) return true;
  }
  return false;
}

class RedisGateway : public ::testing::Test {
 protected:
  // Runs where the shared test servers run; the server is the test's own.
  void SetUp() override {
    if (testsupport::RedisAddressFromEnv().empty()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_REDIS_ADDR not set";
      FAIL() << "TELLORA_REDIS_ADDR must name the test Redis server";
    }
    ASSERT_FALSE(server_.Start()) << server_.LogTail();
    redis_ = server_.Address();
  }

  void TearDown() override {
    StopTraffic();
    gateways_.clear();
  }

  std::string Session(int i) const { return "it-redis-" + std::to_string(getpid()) + "-" + std::to_string(i); }
  std::string Card(int i) const { return "card-" + Session(i); }
  // A number as terminals send it and the cache keeps it: letters of the
  // plate alphabet and digits.
  std::string Car(int i) const { return "A" + std::to_string(100 + getpid() % 900) + "BC" + std::to_string(10 + i); }

  void Set(const std::string& logical_key, const std::string& value) {
    const std::string key = testsupport::RedisForm(logical_key);
    auto r = testsupport::RedisCli(redis_, {"SET", key, value});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // An active session with its card and car, as the parking's other services write it.
  void PutSession(int i) {
    Set("/store/cards/" + Card(i), R"({"id":")" + Card(i) + R"(","status":0,"session_id":")" + Session(i) + R"("})");
    Set("/store/sessions/" + Session(i), R"({"id":")" + Session(i) + R"(","status":1,"card":{"id":")" + Card(i) +
                                             R"(","session_id":")" + Session(i) + R"("},"car":{"number":")" + Car(i) +
                                             R"(","session":")" + Session(i) +
                                             R"("},"last_changed":"2020-01-01T00:00:00Z"})");
  }

  std::unique_ptr<testsupport::GatewayProcess> StartGateway(const std::string& name) {
    const testsupport::GatewayPeers peers{.etcd = {}, .nats = "redis://" + redis_, .redis = redis_};
    auto gateway = std::make_unique<testsupport::GatewayProcess>(TELLORA_BINARY, peers, name);
    gateway->Seed({.parking = "business_logic:\n  grace_time: 15m\n"});
    gateway->Start();
    EXPECT_TRUE(gateway->WaitForLog("cache was warmed up in")) << gateway->Log();
    EXPECT_TRUE(gateway->WaitUntilServing()) << gateway->Log();
    return gateway;
  }

  std::vector<std::string> StoredUINs(int i) {
    std::vector<std::string> out;
    auto r = testsupport::RedisCli(redis_, {"GET", testsupport::RedisForm("/store/sessions/" + Session(i))});
    model::Session session;
    if (r.exit_code != 0 || json::Unmarshal(r.output, session)) return out;
    for (const auto& payment : session.Payments) out.push_back(payment.UIN);
    return out;
  }

  static std::string CheckByCar(const std::string& number) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><Request RecordVersion="2" Operation="ParkingCheck">)"
           "<PartnerId>P1</PartnerId><ParkingId>IT-PARKING</ParkingId><TermId>T1</TermId><SessionId>TS-1</SessionId>"
           "<CarNo>" +
           number + "</CarNo><RequestTime>2023-02-01T10:00:00Z</RequestTime></Request>";
  }

  // Terminals pay through the gateways in turn, each payment a new UIN, for
  // the sessions in turn; acknowledged ones are kept per session.
  void StartTraffic(int sessions) {
    traffic_ = std::jthread([this, sessions](std::stop_token stop) {
      for (int n = 0; !stop.stop_requested(); ++n) {
        const int session = n % sessions;
        testsupport::TerminalRequest r;
        r.CardID = Card(session);
        testsupport::TerminalPayment payment;
        payment.UIN = "RF" + std::to_string(n);
        r.Payments = {payment};
        testsupport::GatewayProcess* gateway = nullptr;
        {
          std::lock_guard lock(mu_);
          gateway = gateways_[static_cast<size_t>(n) % gateways_.size()].get();
        }
        auto answer = gateway->Post("/ParkInfoPay", testsupport::RequestXML(r));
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
  size_t Acknowledged() {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool WaitForPayments(size_t more) {
    const size_t target = Acknowledged() + more;
    return eventually([&] { return Acknowledged() >= target; });
  }

  std::string Logs() const {
    std::string all;
    for (const auto& g : gateways_) {
      const std::string log = g->Log();
      all += "---- " + g->ID() + "\n" + log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }
    return all;
  }

  testsupport::RedisServer server_;
  std::string redis_;
  std::mutex mu_;  // guards gateways_ against the traffic thread, and what it counts
  std::vector<std::unique_ptr<testsupport::GatewayProcess>> gateways_;
  std::map<int, std::vector<std::string>> acknowledged_;
  size_t count_ = 0;
  std::jthread traffic_;
};

TEST_F(RedisGateway, AnswersAppliesAndAnnouncesPayments) {
  PutSession(0);
  const std::string subscriber_log = testsupport::MakeTempDir("tellora-redis-sub") + "/payments.log";
  auto subscriber = testsupport::Process::Start({"redis-cli", "-h", redis_.substr(0, redis_.rfind(':')), "-p",
                                                 redis_.substr(redis_.rfind(':') + 1), "SUBSCRIBE", "payments"},
                                                subscriber_log);
  ASSERT_TRUE(subscriber) << base::ErrorText(subscriber.error());
  gateways_.push_back(StartGateway("redis-one"));
  auto& gateway = *gateways_.front();
  EXPECT_TRUE(gateway.WaitForRegistry("\"state\":2")) << gateway.Registry();

  testsupport::TerminalRequest check;
  check.Operation = "ParkingCheck";
  check.CardID = Card(0);
  auto answer = gateway.Post("/ParkingCheck", testsupport::RequestXML(check));
  ASSERT_EQ(answer.status, 200) << answer.error << gateway.Log();
  EXPECT_NE(answer.body.find("<SessionId>" + Session(0) + "</SessionId>"), std::string::npos) << answer.body;

  testsupport::TerminalRequest pay;
  pay.CardID = Card(0);
  testsupport::TerminalPayment payment;
  payment.UIN = "R-ONE-1";
  pay.Payments = {payment};
  answer = gateway.Post("/ParkInfoPay", testsupport::RequestXML(pay));
  ASSERT_EQ(answer.status, 200) << answer.error << gateway.Log();
  EXPECT_NE(answer.body.find(R"(ResultCode="1")"), std::string::npos) << answer.body;

  EXPECT_TRUE(eventually([&] { return StoredUINs(0) == std::vector<std::string>{"R-ONE-1"}; })) << gateway.Log();
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(subscriber_log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("R-ONE-1") != std::string::npos;
  })) << "no payment announced on \"payments\"";

  // A session another service opens after the warm-up reaches the cache
  // through the keyspace notifications: car numbers are looked up in memory only.
  PutSession(1);
  EXPECT_TRUE(eventually([&] {
    auto found = gateway.Post("/ParkingCheck", CheckByCar(Car(1)));
    return found.body.find("<SessionId>" + Session(1) + "</SessionId>") != std::string::npos;
  })) << gateway.Log();
  subscriber->Stop();
}

TEST_F(RedisGateway, SeveralGatewaysApplyEveryPaymentOnceThroughCrashesAndLostConnections) {
  constexpr int kSessions = 3;
  for (int i = 0; i < kSessions; ++i) PutSession(i);
  for (int i = 0; i < 3; ++i) {
    auto gateway = StartGateway("redis-fleet" + std::to_string(i));
    std::lock_guard lock(mu_);
    gateways_.push_back(std::move(gateway));
  }

  StartTraffic(kSessions);
  ASSERT_TRUE(WaitForPayments(40)) << Logs();
  // One gateway crashes and comes back with its journal.
  gateways_[1]->Proc().Signal(SIGKILL);
  gateways_[1]->Proc().Wait();
  ASSERT_TRUE(WaitForPayments(20)) << Logs();
  gateways_[1]->Start();
  ASSERT_TRUE(gateways_[1]->WaitUntilServing()) << gateways_[1]->Log();
  ASSERT_TRUE(WaitForPayments(40)) << Logs();
  // Every subscription is cut: the watchers subscribe again and warm up again.
  auto killed = testsupport::RedisCli(redis_, {"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_EQ(killed.exit_code, 0) << killed.output;
  ASSERT_TRUE(WaitForPayments(40)) << Logs();
  StopTraffic();

  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(Session(i));
    std::vector<std::string> stored;
    eventually([&] {
      stored = StoredUINs(i);
      return stored.size() >= acknowledged_[i].size();
    });
    std::multiset<std::string> got(stored.begin(), stored.end());
    std::multiset<std::string> want(acknowledged_[i].begin(), acknowledged_[i].end());
    EXPECT_EQ(got, want) << Logs();
  }
  // No lock outlives its holder, whatever the crash interrupted.
  EXPECT_TRUE(eventually([&] {
    return testsupport::RedisCli(redis_, {"KEYS", "lock:sessions/it-redis-*"}).output.find("lock:") ==
           std::string::npos;
  })) << Logs();
  for (size_t g : {0u, 2u}) {
    // Once at the start and once after the lost subscriptions.
    EXPECT_TRUE(gateways_[g]->WaitForLog("cache was warmed up in", 2)) << gateways_[g]->Log();
  }
}

}  // namespace
