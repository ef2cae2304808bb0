// The cache on a Redis server of its own that keeps changing while the cache
// warms up, and whose subscriptions are cut: changes a warm-up overlaps and
// changes made while no subscription listened all end up in the cache, and an
// older copy never replaces a newer one. A warm-up that cannot read every
// record keeps the tables in use; a record that does not decode costs only
// itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cache/local_cache.h"
#include "connector/storage.h"
#include "json/json.h"
#include "redisstore/client.h"
#include "support/eventually.h"
#include "support/forwarding_storage.h"
#include "support/log_capture.h"
#include "support/redis_cli.h"
#include "support/redis_server.h"
#include "support/session_records.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr int kSessions = 5000;
constexpr base::Duration kPatience = 60s;

using testsupport::CardID;
using testsupport::CardValue;
using testsupport::SessionID;
using testsupport::SessionValue;

class CacheRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::RedisAddressFromEnv().empty()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_REDIS_ADDR not set";
      FAIL() << "TELLORA_REDIS_ADDR must name the test Redis server";
    }
    ASSERT_FALSE(server_.Start()) << server_.LogTail();
    raw_ = std::make_unique<redisstore::Client>(redisstore::ClientOptions{.endpoints = server_.Address()});
    ASSERT_TRUE(raw_->Do(ctx_, {"SET", "store:version", "4"}));
    auto store = connector::NewStorage(ctx_, "redis://" + server_.Address());
    ASSERT_TRUE(store) << base::ErrorText(store.error());
    store_ = *store;
  }
  void TearDown() override { StopWriter(); }

  // A cache over store, once its first warm-up is done.
  std::shared_ptr<cache::LocalCache> StartCache(std::shared_ptr<storage::Storager> store) {
    const size_t warmed = logs_.Count("cache was warmed up in ");
    auto made = cache::New(ctx_, {.BatchSize = 50, .Storage = std::move(store)}, 1s);
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    EXPECT_TRUE(Eventually([&] { return logs_.Count("cache was warmed up in ") > warmed; }, kPatience)) << logs_.All();
    return std::dynamic_pointer_cast<cache::LocalCache>(*made);
  }

  // Sessions 0 to n-1, each with its card, in pipelines of 100 keys.
  void Seed(int n) {
    for (int first = 0; first < n; first += 50) {
      std::vector<redisstore::Command> sets;
      for (int i = first; i < std::min(n, first + 50); ++i) {
        sets.push_back({"SET", "store:sessions:" + SessionID(i), SessionValue(i, 0)});
        sets.push_back({"SET", "store:cards:" + CardID(i), CardValue(i)});
      }
      ASSERT_TRUE(raw_->Pipeline(ctx_, sets));
    }
    payments_.assign(n, 0);
  }

  // Adds a payment to a random session, over and over, until StopWriter.
  void StartWriter() {
    stop_writer_ = false;
    writer_ = std::thread([this] {
      std::mt19937 random(42);
      std::uniform_int_distribution<int> pick(0, static_cast<int>(payments_.size()) - 1);
      while (!stop_writer_) {
        const int i = pick(random);
        if (raw_->Do(ctx_, {"SET", "store:sessions:" + SessionID(i), SessionValue(i, payments_[i] + 1)})) {
          ++payments_[i];
        }
        ++writes_;
      }
    });
  }
  void StopWriter() {
    stop_writer_ = true;
    if (writer_.joinable()) writer_.join();
  }
  void WaitForWrites() {
    const int64_t from = writes_;
    ASSERT_TRUE(Eventually([&] { return writes_ >= from + 500; }, kPatience)) << "the writer is stuck";
  }

  // The cards of the sessions seeded that the cache does not hold, at most a few.
  std::vector<std::string> MissingCards(const cache::LocalCache& c, const std::vector<int>& except = {}) {
    std::vector<std::string> out;
    for (int i = 0; i < static_cast<int>(payments_.size()) && out.size() < 5; ++i) {
      if (std::ranges::find(except, i) == except.end() && !c.getCard(CardID(i))) out.push_back(CardID(i));
    }
    return out;
  }

  // The records of a table the warm-ups skipped, as the metrics show them; -1 when not counted.
  static int64_t Skipped(const cache::LocalCache& c, const std::string& table) {
    for (const auto& stats : c.Stats().Tables) {
      if (stats.Table == table) return stats.Skipped.value_or(-1);
    }
    return -1;
  }

  // The sessions whose payments the cache counts otherwise than the writer
  // wrote, as "id: why", at most a few.
  std::vector<std::string> Differences(const cache::LocalCache& c, const std::vector<int>& except = {}) {
    std::vector<std::string> out;
    for (int i = 0; i < static_cast<int>(payments_.size()) && out.size() < 5; ++i) {
      if (std::ranges::find(except, i) != except.end()) continue;
      auto cached = c.getSession(SessionID(i));
      if (!cached) {
        out.push_back(SessionID(i) + ": not cached");
      } else if (cached->Payments.size() != static_cast<size_t>(payments_[i])) {
        out.push_back(SessionID(i) + ": " + std::to_string(cached->Payments.size()) + " payments cached, " +
                      std::to_string(payments_[i]) + " stored");
      }
    }
    return out;
  }

  testsupport::LogCapture logs_;
  base::Context ctx_ = base::Background();
  testsupport::RedisServer server_;
  std::unique_ptr<redisstore::Client> raw_;
  std::shared_ptr<storage::Storager> store_;
  std::vector<int> payments_;  // written to each session so far
  std::atomic<bool> stop_writer_ = false;
  std::atomic<int64_t> writes_ = 0;
  std::thread writer_;
};

// A warm-up while a writer pays for random sessions, then warm-ups after
// every subscription was cut: at rest after each, the cache holds what Redis
// holds.
TEST_F(CacheRedisTest, WarmUpsDuringWritesAndCutSubscriptionsEndWithWhatRedisHolds) {
  Seed(kSessions);
  StartWriter();
  WaitForWrites();
  auto made = cache::New(ctx_, {.Storage = store_}, 1s);
  ASSERT_TRUE(made);
  auto c = std::dynamic_pointer_cast<cache::LocalCache>(*made);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("cache was warmed up in ") == 1; }, 120s)) << logs_.All();
  WaitForWrites();
  StopWriter();
  EXPECT_TRUE(Eventually([&] { return Differences(*c).empty(); }, kPatience))
      << ::testing::PrintToString(Differences(*c));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("cut " + std::to_string(round + 1));
    const size_t warmed = logs_.Count("cache was warmed up in ");
    StartWriter();
    WaitForWrites();
    auto killed = testsupport::RedisCli(server_.Address(), {"CLIENT", "KILL", "TYPE", "pubsub"});
    ASSERT_EQ(killed.exit_code, 0) << killed.output;
    ASSERT_TRUE(Eventually([&] { return logs_.Count("cache was warmed up in ") > warmed; }, 120s)) << logs_.All();
    WaitForWrites();
    StopWriter();
    EXPECT_TRUE(Eventually([&] { return Differences(*c).empty(); }, kPatience))
        << ::testing::PrintToString(Differences(*c));
  }
}

// The server refuses MGET from half-way through a warm-up's card stream: the
// warm-up fails and keeps failing while the tables in use, all cards and
// sessions, keep answering; once MGET works again, a later try swaps in
// tables that hold every card.
TEST_F(CacheRedisTest, AWarmUpThatFailsHalfWayKeepsTheTablesInUseAndIsTriedAgain) {
  constexpr int kCards = 300;  // six pages: the stream fails well before its end
  Seed(kCards);
  auto store = std::make_shared<testsupport::AfterFirstCardPage>(store_);
  auto c = StartCache(store);
  ASSERT_TRUE(c);
  ASSERT_EQ(MissingCards(*c), std::vector<std::string>{});

  const size_t warmed = logs_.Count("cache was warmed up in ");
  store->Arm([&] { EXPECT_TRUE(raw_->Do(ctx_, {"ACL", "SETUSER", "default", "-mget"})); });
  auto killed = testsupport::RedisCli(server_.Address(), {"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_EQ(killed.exit_code, 0) << killed.output;
  ASSERT_TRUE(Eventually([&] { return logs_.Count("cache warm-up failed, tried again in ") >= 2; }, kPatience))
      << logs_.All();
  EXPECT_TRUE(logs_.Has("get cards error: ")) << logs_.All();
  EXPECT_TRUE(c->IsWarm());
  EXPECT_EQ(MissingCards(*c), std::vector<std::string>{});
  EXPECT_EQ(Differences(*c), std::vector<std::string>{});
  EXPECT_EQ(logs_.Count("cache was warmed up in "), warmed);

  ASSERT_TRUE(raw_->Do(ctx_, {"ACL", "SETUSER", "default", "+mget"}));
  ASSERT_TRUE(Eventually([&] { return logs_.Count("cache was warmed up in ") > warmed; }, kPatience)) << logs_.All();
  EXPECT_EQ(MissingCards(*c), std::vector<std::string>{});
  EXPECT_EQ(Differences(*c), std::vector<std::string>{});
}

// A card or session that does not decode is left out of the warm-up, logged
// with its key and counted; every other record, those read after it
// included, is loaded.
TEST_F(CacheRedisTest, AnUndecodableRecordIsSkippedAndEveryOtherLoaded) {
  constexpr int kBad = 60;
  struct Case {
    std::string table;  // where the bad record is, and counted
    std::string key;
  };
  for (const Case& tc :
       {Case{"cards", "store:cards:" + CardID(kBad)}, Case{"sessions", "store:sessions:" + SessionID(kBad)}}) {
    SCOPED_TRACE(tc.table);
    ASSERT_TRUE(raw_->Do(ctx_, {"FLUSHALL"}));
    ASSERT_TRUE(raw_->Do(ctx_, {"SET", "store:version", "4"}));
    Seed(120);
    ASSERT_TRUE(raw_->Do(ctx_, {"SET", tc.key, "{broken"}));
    auto c = StartCache(store_);
    ASSERT_TRUE(c);
    EXPECT_EQ(logs_.Count("unmarshal data [" + tc.key + "] error: "), 1u) << logs_.All();
    for (const std::string table : {"cards", "sessions"}) {
      EXPECT_EQ(Skipped(*c, table), table == tc.table ? 1 : 0) << table;
    }
    EXPECT_EQ(MissingCards(*c, {kBad}), std::vector<std::string>{});
    EXPECT_EQ(Differences(*c, {kBad}), std::vector<std::string>{});
    EXPECT_FALSE(c->getSession(SessionID(kBad)));
  }
}

}  // namespace
