// The gateway on Redis: storage and queue on one Redis server of the test's
// own, first one gateway, then several of one parking paying for the same
// sessions while one of them crashes and the Redis connections are cut.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/payment_traffic.h"
#include "support/redis_cli.h"
#include "support/redis_server.h"
#include "support/redis_sessions.h"
#include "support/terminal_request.h"

namespace {

using namespace std::chrono_literals;

// Bounds one wait, not a whole test: each wait that uses it starts its own 90 seconds and ends
// early once its condition holds.
constexpr auto kPatience = 90s;

// Polls condition every 100 ms until it holds or kPatience runs out.
template <class F>
bool eventually(F condition) {
  // The pause sits in the loop's step, so the condition is tried at once and a wait that is
  // already over costs no sleep. The deadline is checked only between tries, so a slow condition
  // can run past it.
  for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    if (condition()) return true;
  }
  return false;
}

// Holds one Redis server per test, with the gateways and the traffic on top of it. Helpers reach
// the server through redis_, which is empty until SetUp has started it.
class RedisGateway : public ::testing::Test {
 protected:
  // Runs where the shared test servers run; the server is the test's own.
  void SetUp() override {
    // The address only decides whether the test runs; nothing connects to it. Both macros return
    // from SetUp, so no server is started after a skip or a failure.
    if (testsupport::RedisAddressFromEnv().empty()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_REDIS_ADDR not set";
      FAIL() << "TELLORA_REDIS_ADDR must name the test Redis server";
    }
    ASSERT_FALSE(server_.Start()) << server_.LogTail();
    redis_ = server_.Address();
  }

  void TearDown() override {
    // The traffic goes first because it works with raw pointers to the gateways. The gateways go
    // next, while server_, a member that outlives TearDown, is still there for them.
    traffic_.reset();
    gateways_.clear();
  }

  // The tests call this again for the same index instead of keeping the session, so they rely on
  // getting the same id, card and car each time.
  testsupport::ParkedSession Parked(int i) const { return testsupport::MakeParkedSession("it-redis", i); }
  void PutSession(int i) {
    base::Error err = testsupport::PutRedisSession(redis_, Parked(i));
    // A fatal assertion leaves only this helper: the test is marked failed but carries on after
    // the call.
    ASSERT_FALSE(err) << base::ErrorText(err);
  }

  // Waits with EXPECT, so the gateway is returned even when it did not come up. The caller has to
  // put it in gateways_, or Logs and TearDown miss it.
  std::unique_ptr<testsupport::GatewayProcess> StartGateway(const std::string& name) {
    const testsupport::GatewayPeers peers{.etcd = {}, .nats = "redis://" + redis_, .redis = redis_};
    auto gateway = std::make_unique<testsupport::GatewayProcess>(TELLORA_BINARY, peers, name);
    gateway->Seed({.parking = "business_logic:\n  grace_time: 15m\n"});
    gateway->Start();
    EXPECT_TRUE(gateway->WaitForLog("cache was warmed up in")) << gateway->Log();
    EXPECT_TRUE(gateway->WaitUntilServing()) << gateway->Log();
    return gateway;
  }

  std::vector<std::string> StoredUINs(int i) { return testsupport::StoredRedisUINs(redis_, Parked(i).id); }

  std::string Logs() const {
    std::string all;
    for (const auto& g : gateways_) {
      const std::string log = g->Log();
      // Keeps the last 20000 bytes: a log of 50000 is cut from 30000 on. The size check keeps the
      // unsigned subtraction from wrapping on a shorter log.
      all += "---- " + g->ID() + "\n" + log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }
    return all;
  }

  testsupport::RedisServer server_;
  std::string redis_;
  std::vector<std::unique_ptr<testsupport::GatewayProcess>> gateways_;
  std::unique_ptr<testsupport::PaymentTraffic> traffic_;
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
  check.CardID = Parked(0).card;
  auto answer = gateway.Post("/ParkingCheck", testsupport::RequestXML(check));
  ASSERT_EQ(answer.status, 200) << answer.error << gateway.Log();
  EXPECT_NE(answer.body.find("<SessionId>" + Parked(0).id + "</SessionId>"), std::string::npos) << answer.body;

  testsupport::TerminalRequest pay;
  pay.CardID = Parked(0).card;
  testsupport::TerminalPayment payment;
  payment.UIN = "R-ONE-1";
  pay.Payments = {payment};
  answer = gateway.Post("/ParkInfoPay", testsupport::RequestXML(pay));
  ASSERT_EQ(answer.status, 200) << answer.error << gateway.Log();
  EXPECT_NE(answer.body.find(R"(ResultCode="1")"), std::string::npos) << answer.body;

  // The acknowledgement may come before the payment is stored, hence the polling. The whole list
  // is compared, so a UIN stored twice does not match.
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
    auto found = gateway.Post("/ParkingCheck", testsupport::CheckByCarXML(Parked(1).car));
    return found.body.find("<SessionId>" + Parked(1).id + "</SessionId>") != std::string::npos;
  })) << gateway.Log();
  subscriber->Stop();
}

TEST_F(RedisGateway, SeveralGatewaysApplyEveryPaymentOnceThroughCrashesAndLostConnections) {
  constexpr int kSessions = 3;
  std::vector<std::string> cards;
  for (int i = 0; i < kSessions; ++i) {
    PutSession(i);
    cards.push_back(Parked(i).card);
  }
  std::vector<testsupport::GatewayProcess*> running;
  for (int i = 0; i < 3; ++i) {
    gateways_.push_back(StartGateway("redis-fleet" + std::to_string(i)));
    // Growing gateways_ moves the unique_ptrs but not the gateways, so these raw pointers stay
    // valid.
    running.push_back(gateways_.back().get());
  }

  traffic_ = std::make_unique<testsupport::PaymentTraffic>(running, cards,
                                                           testsupport::PaymentTraffic::Settings{.uin_prefix = "RF"});
  traffic_->Start();
  ASSERT_TRUE(traffic_->WaitForMore(40, kPatience)) << Logs();
  // One gateway crashes and comes back with its journal.
  gateways_[1]->Proc().Signal(SIGKILL);
  // Waits for the killed process to end, so that the later Start does not run beside it.
  gateways_[1]->Proc().Wait();
  // These payments have to be acknowledged while gateway 1 is down, so the other two must carry
  // them.
  ASSERT_TRUE(traffic_->WaitForMore(20, kPatience)) << Logs();
  gateways_[1]->Start();
  ASSERT_TRUE(gateways_[1]->WaitUntilServing()) << gateways_[1]->Log();
  ASSERT_TRUE(traffic_->WaitForMore(40, kPatience)) << Logs();
  // Every subscription is cut: the watchers subscribe again and warm up again.
  auto killed = testsupport::RedisCli(redis_, {"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_EQ(killed.exit_code, 0) << killed.output;
  ASSERT_TRUE(traffic_->WaitForMore(40, kPatience)) << Logs();
  // Stopped before the comparison, so that the acknowledged payments no longer change while the
  // stored ones catch up.
  traffic_->Stop();

  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(Parked(i).id);
    const std::vector<std::string> acknowledged = traffic_->AcknowledgedFor(Parked(i).card);
    std::vector<std::string> stored;
    // The result is ignored because the comparison below decides. With A and B acknowledged, a
    // stored A alone is polled until time runs out, while A and A ends the wait and then fails as
    // multisets. Multisets ignore the order but count duplicates.
    eventually([&] {
      stored = StoredUINs(i);
      return stored.size() >= acknowledged.size();
    });
    std::multiset<std::string> got(stored.begin(), stored.end());
    std::multiset<std::string> want(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(got, want) << Logs();
  }
  // No lock outlives its holder, whatever the crash interrupted.
  EXPECT_TRUE(eventually([&] {
    return testsupport::RedisCli(redis_, {"KEYS", "lock:sessions/it-redis-*"}).output.find("lock:") ==
           std::string::npos;
  })) << Logs();
  // Gateway 1 is left out: its restart brings a warm-up of its own, so a count of two would not
  // show the same thing there.
  for (size_t g : {0u, 2u}) {
    // Once at the start and once after the lost subscriptions.
    EXPECT_TRUE(gateways_[g]->WaitForLog("cache was warmed up in", 2)) << gateways_[g]->Log();
  }
}

}  // namespace
