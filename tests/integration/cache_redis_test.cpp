// The cache on a Redis server of its own that keeps changing while the cache
// warms up, and whose subscriptions are cut: changes a warm-up overlaps and
// changes made while no subscription listened all end up in the cache, and an
// older copy never replaces a newer one.
#include <gtest/gtest.h>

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

  // The sessions whose payments the cache counts otherwise than the writer
  // wrote, as "id: why", at most a few.
  std::vector<std::string> Differences(const cache::LocalCache& c) {
    std::vector<std::string> out;
    for (int i = 0; i < static_cast<int>(payments_.size()) && out.size() < 5; ++i) {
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

}  // namespace
