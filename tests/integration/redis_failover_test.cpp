// Gateways on a Sentinel group of the test's own, storage and queue alike,
// while its master freezes or dies and comes back, or its replica goes
// silent: every acknowledged payment ends up in its session exactly once on
// the master the Sentinels name, nothing is written to a master they
// replaced, and the cache follows the new master.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/journal_depth.h"
#include "support/payment_traffic.h"
#include "support/redis_cli.h"
#include "support/redis_sessions.h"
#include "support/sentinel_cluster.h"
#include "support/terminal_request.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SentinelCluster;

// A failover takes a few Sentinel rounds and a demoted master rejoins some
// seconds later; a loaded machine stretches both.
constexpr auto kPatience = 90s;
constexpr int kSessions = 4;
constexpr size_t kLogTail = 20000;

class RedisFailover : public ::testing::Test {
 protected:
  // Runs where the shared test servers run; the Sentinel group is the test's own.
  void SetUp() override {
    if (testsupport::RedisAddressFromEnv().empty()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_REDIS_ADDR not set";
      FAIL() << "TELLORA_REDIS_ADDR must name the test Redis server";
    }
  }

  void TearDown() override {
    traffic_.reset();
    // A frozen server would hold up the gateways' clean-up, which talks to it.
    if (cluster_) {
      for (const auto& server : cluster_->Servers()) cluster_->Thaw(server);
    }
    gateways_.clear();
  }

  void StartCluster(testsupport::SentinelClusterOptions options = {}) {
    cluster_ = std::make_unique<SentinelCluster>(options);
    base::Error err = cluster_->Start();
    ASSERT_FALSE(err) << base::ErrorText(err) << "\n" << cluster_->LogTail();
  }

  testsupport::ParkedSession Parked(int i) const { return testsupport::MakeParkedSession("it-failover", i); }

  void PutSessions(int n) {
    for (int i = 0; i < n; ++i) {
      base::Error err = testsupport::PutRedisSession(cluster_->NamedMaster(), Parked(i));
      ASSERT_FALSE(err) << base::ErrorText(err);
    }
  }

  // A gateway with storage and queue on the group's Sentinels, its cache warm.
  testsupport::GatewayProcess& StartGateway(const std::string& name) {
    const std::string sentinels = cluster_->Endpoints();
    const testsupport::GatewayPeers peers{.etcd = {}, .nats = "redis://" + sentinels, .redis = cluster_->NamedMaster()};
    auto gateway = std::make_unique<testsupport::GatewayProcess>(TELLORA_BINARY, peers, name);
    gateway->Seed({.parking = "business_logic:\n  grace_time: 15m\n"});
    gateway->Start("redis://" + sentinels);
    EXPECT_TRUE(gateway->WaitForLog("cache was warmed up in")) << gateway->Log();
    EXPECT_TRUE(gateway->WaitUntilServing()) << gateway->Log();
    gateways_.push_back(std::move(gateway));
    return *gateways_.back();
  }

  void StartTraffic() {
    std::vector<testsupport::GatewayProcess*> gateways;
    for (const auto& g : gateways_) gateways.push_back(g.get());
    std::vector<std::string> cards;
    for (int i = 0; i < kSessions; ++i) cards.push_back(Parked(i).card);
    // A few payments a second, as several terminals of a parking send them.
    traffic_ = std::make_unique<testsupport::PaymentTraffic>(
        gateways, cards, testsupport::PaymentTraffic::Settings{.uin_prefix = "FO-", .pause = 200ms});
    traffic_->Start();
  }

  static bool Pay(const testsupport::GatewayProcess& gateway, const std::string& card, const std::string& uin) {
    testsupport::TerminalRequest r;
    r.CardID = card;
    testsupport::TerminalPayment payment;
    payment.UIN = uin;
    r.Payments = {payment};
    const auto answer = gateway.Post("/ParkInfoPay", testsupport::RequestXML(r));
    return answer.status == 200 && answer.body.find(R"(ResultCode="1")") != std::string::npos;
  }

  // Whether every gateway's worker has applied all it journalled.
  bool JournalsDrained() const {
    return testsupport::Eventually(
        [&] {
          return std::ranges::all_of(gateways_,
                                     [](const auto& g) { return testsupport::JournalRecords(g->Dir()) == 0; });
        },
        kPatience, 200ms);
  }

  // Every payment the terminals saw acknowledged is in its session on the
  // master the Sentinels name, once, and no other payment is.
  void ExpectAcknowledgedStoredOnce() const {
    const std::string master = cluster_->NamedMaster();
    bool logged = false;
    for (int i = 0; i < kSessions; ++i) {
      SCOPED_TRACE(Parked(i).id);
      const auto acknowledged = traffic_->AcknowledgedFor(Parked(i).card);
      const auto stored = testsupport::StoredRedisUINs(master, Parked(i).id);
      const std::multiset<std::string> got(stored.begin(), stored.end());
      const std::multiset<std::string> want(acknowledged.begin(), acknowledged.end());
      EXPECT_EQ(got, want) << "stored on " << master << " against acknowledged\n" << (logged ? "" : Logs());
      logged = logged || got != want;
    }
  }

  std::string Logs() const {
    std::string all;
    for (const auto& g : gateways_) {
      const std::string log = g->Log();
      all += "---- " + g->ID() + "\n" + log.substr(log.size() > kLogTail ? log.size() - kLogTail : 0);
    }
    return all + (cluster_ ? cluster_->LogTail() : "");
  }

  std::unique_ptr<SentinelCluster> cluster_;
  std::vector<std::unique_ptr<testsupport::GatewayProcess>> gateways_;
  std::unique_ptr<testsupport::PaymentTraffic> traffic_;
};

// How the master fails, and how it comes back once the Sentinels have
// replaced it: as a master still, until they make it a replica.
struct MasterFault {
  std::string name;
  void (*fail)(SentinelCluster&, const std::string&);
  base::Error (*recover)(SentinelCluster&, const std::string&);

  friend void PrintTo(const MasterFault& fault, std::ostream* out) { *out << fault.name; }
};

const MasterFault kFaults[] = {
    {"Frozen", [](SentinelCluster& c, const std::string& s) { c.Freeze(s); },
     [](SentinelCluster& c, const std::string& s) -> base::Error {
       c.Thaw(s);
       return nullptr;
     }},
    {"Killed", [](SentinelCluster& c, const std::string& s) { c.Kill(s); },
     [](SentinelCluster& c, const std::string& s) { return c.Restart(s); }},
};

class MasterFailover : public RedisFailover, public ::testing::WithParamInterface<MasterFault> {};

TEST_P(MasterFailover, EveryAcknowledgedPaymentIsStoredOnceAndTheOldMasterGetsNoWrite) {
  StartCluster();
  PutSessions(kSessions);
  StartGateway("failover-a");
  StartGateway("failover-b");
  StartTraffic();
  ASSERT_TRUE(traffic_->WaitForMore(10, kPatience)) << Logs();

  const std::string old = cluster_->NamedMaster();
  GetParam().fail(*cluster_, old);
  const std::string fresh = cluster_->AwaitFailover(old, kPatience);
  ASSERT_FALSE(fresh.empty()) << "no failover\n" << cluster_->LogTail();
  base::Error err = GetParam().recover(*cluster_, old);
  ASSERT_FALSE(err) << base::ErrorText(err) << "\n" << cluster_->LogTail();

  // The witness that nothing reaches the old master: MONITOR on it from
  // just after it is back until the Sentinels have made it a replica, the
  // span in which it takes writes that its resynchronisation then drops.
  // A thawed server first serves the commands it got while frozen, sent
  // before the switch (a write that hung then is no fault): it reads them in
  // the first rounds of its event loop, before a connection opened after the
  // thaw, so the PING's answer ends such a round and the monitor, opened
  // after it, starts past them. Left out: the Sentinels' hello publications
  // (nothing else they send is a write) and the replication stream from the
  // new master, which INFO commandstats would count as well.
  ASSERT_TRUE(testsupport::RedisCli(old, {"PING"}).output.starts_with("PONG")) << cluster_->LogTail();
  auto writes = cluster_->WatchClientWrites(old);
  ASSERT_TRUE(writes) << base::ErrorText(writes.error());
  const size_t before = traffic_->Acknowledged();
  ASSERT_TRUE(cluster_->AwaitReplica(old, fresh, kPatience)) << "the old master did not rejoin\n"
                                                             << cluster_->LogTail();
  // Payments went on meanwhile, so the gateways had writes to make.
  EXPECT_GT(traffic_->Acknowledged(), before) << Logs();
  EXPECT_THAT((*writes)->Lines(), testing::IsEmpty()) << "written to the old master " << old << "\n" << Logs();

  ASSERT_TRUE(traffic_->WaitForMore(10, kPatience)) << Logs();
  traffic_->Stop();
  ASSERT_TRUE(JournalsDrained()) << Logs();
  ExpectAcknowledgedStoredOnce();
}

INSTANTIATE_TEST_SUITE_P(Master, MasterFailover, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<MasterFault>& info) { return info.param.name; });

TEST_F(RedisFailover, APaymentStaysJournalledUntilTheReplicaHasItsSession) {
  // A replica silent for less than the down-after stays one the Sentinels
  // list as sound: the gateway has to wait for it.
  StartCluster({.replicas = 1, .down_after = 60s});
  PutSessions(1);
  auto& gateway = StartGateway("unreplicated");
  const std::string replica = cluster_->Servers()[1];

  cluster_->Freeze(replica);
  ASSERT_TRUE(Pay(gateway, Parked(0).card, "UNREPLICATED-1")) << gateway.Log();
  EXPECT_TRUE(gateway.WaitForLog("is not replicated", 1, kPatience)) << gateway.Log();
  EXPECT_GT(testsupport::JournalRecords(gateway.Dir()), 0)
      << "the record went before the replica acknowledged its session";

  cluster_->Thaw(replica);
  EXPECT_TRUE(JournalsDrained()) << gateway.Log();
  EXPECT_EQ(testsupport::StoredRedisUINs(cluster_->NamedMaster(), Parked(0).id),
            std::vector<std::string>{"UNREPLICATED-1"})
      << gateway.Log();
}

TEST_F(RedisFailover, WithoutAReplicaAPaymentIsAppliedAndTheGatewaySaysItIsNotReplicated) {
  StartCluster({.replicas = 0});
  PutSessions(1);
  auto& gateway = StartGateway("no-replica");

  ASSERT_TRUE(Pay(gateway, Parked(0).card, "NO-REPLICA-1")) << gateway.Log();
  EXPECT_TRUE(JournalsDrained()) << gateway.Log();
  EXPECT_EQ(testsupport::StoredRedisUINs(cluster_->NamedMaster(), Parked(0).id),
            std::vector<std::string>{"NO-REPLICA-1"})
      << gateway.Log();
  EXPECT_TRUE(gateway.WaitForLog("writes are not replicated: the Sentinels report no replica of the master"))
      << gateway.Log();
}

TEST_F(RedisFailover, AnIdleGatewaysCacheFollowsTheNewMaster) {
  StartCluster();
  auto& gateway = StartGateway("idle");
  const std::string old = cluster_->NamedMaster();
  cluster_->Freeze(old);
  const std::string fresh = cluster_->AwaitFailover(old, kPatience);
  ASSERT_FALSE(fresh.empty()) << "no failover\n" << cluster_->LogTail();

  // Another service opens a session on the new master. Car numbers are
  // looked up in memory only: just the cache's watchers can bring it in.
  base::Error err = testsupport::PutRedisSession(fresh, Parked(0));
  ASSERT_FALSE(err) << base::ErrorText(err);
  testsupport::HTTPAnswer answer;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        answer = gateway.Post("/ParkingCheck", testsupport::CheckByCarXML(Parked(0).car));
        return answer.body.find("<SessionId>" + Parked(0).id + "</SessionId>") != std::string::npos;
      },
      60s, 500ms))
      << answer.body << "\n"
      << gateway.Log();
}

}  // namespace
