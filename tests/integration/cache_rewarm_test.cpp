// The cache against a real etcd that keeps changing while the cache warms up:
// what a warm-up reads and what the watchers deliver meet without a stale or
// resurrected record, a re-warm keeps answering from the tables in use, and a
// watch reopened on the same store misses no change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cache/local_cache.h"
#include "connector/storage.h"
#include "etcd/client.h"
#include "json/json.h"
#include "support/etcd_server.h"
#include "support/etcd_suite.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/session_records.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr int kSessions = 20000;

// What the tests wait for comes after thousands of writes on a loaded machine.
constexpr base::Duration kPatience = 60s;

using testsupport::CardID;
using testsupport::CardValue;
using testsupport::CarNumber;
using testsupport::SessionID;
using testsupport::SessionValue;

class CacheRewarmTest : public testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (!server_) return;
    etcd::ClientConfig cfg;
    cfg.endpoints = {server_->Endpoint()};
    cfg.dial_timeout = 2s;
    auto raw = etcd::Client::Connect(ctx_, cfg);
    ASSERT_TRUE(raw) << base::ErrorText(raw.error());
    raw_ = *raw;
    ASSERT_TRUE(raw_->DeletePrefix(ctx_, "/"));
    ASSERT_TRUE(raw_->Put(ctx_, "/store/version", "4"));
    auto store = connector::NewStorage(ctx_, "etcd://" + server_->Endpoint() + "?dial_timeout=1s&request_timeout=1s");
    ASSERT_TRUE(store) << base::ErrorText(store.error());
    store_ = *store;
  }
  void TearDown() override { StopWriter(); }

  // Sessions 0 to n-1, each with its card, in transactions of 100 keys.
  void Seed(int n) {
    for (int first = 0; first < n; first += 50) {
      etcd::Txn txn;
      std::vector<etcd::Op> puts;
      for (int i = first; i < std::min(n, first + 50); ++i) {
        puts.push_back(etcd::Op::Put("/store/sessions/" + SessionID(i), SessionValue(i, 0)));
        puts.push_back(etcd::Op::Put("/store/cards/" + CardID(i), CardValue(i)));
      }
      txn.Then(std::move(puts));
      ASSERT_TRUE(raw_->Commit(ctx_, txn));
    }
    payments_.assign(n, 0);
  }

  // Adds a payment to a random session other than session 0, over and over
  // (deleting one now and then, with deletions on), until StopWriter. Writes
  // that fail while etcd is away are let be: etcd holds the truth.
  void StartWriter(bool deletions) {
    stop_writer_ = false;
    writer_ = std::thread([this, deletions] {
      std::mt19937 random(42);
      std::uniform_int_distribution<int> pick(1, static_cast<int>(payments_.size()) - 1);
      while (!stop_writer_) {
        const int i = pick(random);
        auto [write_ctx, cancel] = base::WithTimeout(ctx_, 2s);
        if (deletions && random() % 4 == 0) {
          if (!raw_->Delete(write_ctx, "/store/sessions/" + SessionID(i))) std::this_thread::sleep_for(50ms);
        } else if (!raw_->Put(write_ctx, "/store/sessions/" + SessionID(i), SessionValue(i, ++payments_[i]))) {
          std::this_thread::sleep_for(50ms);
        }
        cancel();
        ++writes_;
      }
    });
  }
  void StopWriter() {
    stop_writer_ = true;
    if (writer_.joinable()) writer_.join();
  }

  // Waits until some writes have landed after now.
  void WaitForWrites() {
    const int64_t from = writes_;
    ASSERT_TRUE(Eventually([&] { return writes_ >= from + 200; }, kPatience)) << "the writer is stuck";
  }

  // The sessions where the cache and etcd differ, as "id: why", at most a few.
  std::vector<std::string> Differences(const cache::LocalCache& c) {
    auto stored = raw_->GetPrefix(ctx_, "/store/sessions/");
    if (!stored) return {"etcd read failed: " + base::ErrorText(stored.error())};
    std::map<std::string, std::string> in_etcd;
    for (const auto& kv : stored->kvs) in_etcd[kv.key.substr(std::string("/store/sessions/").size())] = kv.value;
    std::vector<std::string> out;
    for (int i = 0; i < static_cast<int>(payments_.size()) && out.size() < 5; ++i) {
      auto cached = c.getSession(SessionID(i));
      auto it = in_etcd.find(SessionID(i));
      if (it == in_etcd.end()) {
        if (cached) out.push_back(SessionID(i) + ": deleted in etcd, still cached");
        continue;
      }
      if (!cached) {
        out.push_back(SessionID(i) + ": in etcd, not cached");
        continue;
      }
      auto want = json::Unmarshal<model::Session>(it->second);
      if (!want || want->Payments.size() != cached->Payments.size()) {
        out.push_back(SessionID(i) + ": " + std::to_string(cached->Payments.size()) + " payments cached, " +
                      (want ? std::to_string(want->Payments.size()) : "?") + " in etcd");
      }
    }
    return out;
  }

  testsupport::LogCapture logs_;
  base::Context ctx_ = base::Background();
  std::shared_ptr<etcd::Client> raw_;
  std::shared_ptr<storage::Storager> store_;
  std::vector<int> payments_;  // written to each session so far
  std::atomic<bool> stop_writer_ = false;
  std::atomic<int64_t> writes_ = 0;
  std::thread writer_;
};

// Rounds of warm-ups while a writer pays for random sessions (and, in the
// last round, deletes some): at rest after each one, the cache holds what
// etcd holds, and lookups answer from memory throughout the re-warms.
TEST_F(CacheRewarmTest, WarmUpsDuringWritesEndWithWhatEtcdHolds) {
  Seed(kSessions);
  StartWriter(false);
  WaitForWrites();
  auto made = cache::New(ctx_, {.Storage = store_}, 1s);
  ASSERT_TRUE(made);
  auto c = std::dynamic_pointer_cast<cache::LocalCache>(*made);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("cache was warmed up in ") == 1; }, 120s)) << logs_.All();
  StopWriter();
  EXPECT_TRUE(Eventually([&] { return Differences(*c).empty(); }, kPatience))
      << ::testing::PrintToString(Differences(*c));

  // Session 0 is never written: its card and car answer from memory all
  // through each re-warm.
  std::atomic<bool> probing = true;
  std::atomic<int64_t> probes = 0;
  std::vector<std::string> failures;
  std::thread prober([&] {
    while (probing) {
      auto by_card = c->getSessionByCard(CardID(0));
      auto by_car = c->GetSessionByCar(ctx_, CarNumber(0));
      if ((!by_card || !by_car) && failures.size() < 5) {
        failures.push_back(base::ErrorText(by_card ? by_car.error() : by_card.error()));
      }
      ++probes;
      std::this_thread::sleep_for(1ms);
    }
  });

  for (bool deletions : {false, true}) {
    SCOPED_TRACE(deletions ? "with deletions" : "payments only");
    const size_t warmed = logs_.Count("cache was warmed up in ");
    const size_t offline = logs_.Count("OFFLINE mode");
    StartWriter(deletions);
    WaitForWrites();
    server_->Stop();
    ASSERT_TRUE(Eventually([&] { return logs_.Count("OFFLINE mode") > offline; }, kPatience)) << logs_.All();
    ASSERT_EQ(server_->Start(), nullptr) << server_->LogTail();
    ASSERT_TRUE(Eventually([&] { return logs_.Count("cache was warmed up in ") > warmed; }, 120s)) << logs_.All();
    WaitForWrites();
    StopWriter();
    EXPECT_TRUE(Eventually([&] { return Differences(*c).empty(); }, kPatience))
        << ::testing::PrintToString(Differences(*c));
  }
  probing = false;
  prober.join();
  EXPECT_GT(probes, 0);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// The connection dropped (as the watchdog drops a silent one): the watches
// reopen on the same store after the last change they delivered, so a change
// written before they are back reaches the cache, and nothing warms up again.
TEST_F(CacheRewarmTest, AWatchReopenedOnTheSameStoreMissesNoChange) {
  Seed(10);
  auto made = cache::New(ctx_, {.Storage = store_}, cache::kDefaultCheckInterval);
  ASSERT_TRUE(made);
  auto c = std::dynamic_pointer_cast<cache::LocalCache>(*made);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("cache was warmed up in ") == 1; }, kPatience)) << logs_.All();
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/" + SessionID(1), SessionValue(1, 1)));
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = c->getSession(SessionID(1));
        return s && s->Payments.size() == 1;
      },
      kPatience))
      << logs_.All();

  ASSERT_FALSE(store_->Close(ctx_));
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/" + SessionID(2), SessionValue(2, 1)));
  ASSERT_TRUE(raw_->Delete(ctx_, "/store/sessions/" + SessionID(3)));
  EXPECT_TRUE(Eventually(
      [&] {
        auto two = c->getSession(SessionID(2));
        return two && two->Payments.size() == 1 && !c->getSession(SessionID(3));
      },
      kPatience))
      << logs_.All();
  EXPECT_EQ(logs_.Count("cache was warmed up in "), 1u) << logs_.All();
}

}  // namespace
