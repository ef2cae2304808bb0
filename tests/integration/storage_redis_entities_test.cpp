// The Redis backend's record operations against the server of
// TELLORA_REDIS_ADDR, shared with other test binaries: every test uses key
// names of its own, and the storage version is not read.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "connector/storage.h"
#include "model/event.h"
#include "model/external_session.h"
#include "model/session.h"
#include "model/task.h"
#include "redisstore/client.h"
#include "storage/storage.h"
#include "support/redis_cli.h"

namespace {

using namespace std::chrono_literals;

// A name no other run or test has used.
std::string unique(const std::string& stem) {
  return stem + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class RedisEntities : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = testsupport::RedisAddressFromEnv();
    if (address_.empty()) GTEST_SKIP() << "TELLORA_REDIS_ADDR is not set";
    auto store = connector::NewStorage(base::Background(), "redis://" + address_ + "?dont_check_version=true");
    ASSERT_TRUE(store.has_value()) << base::ErrorText(store.error());
    store_ = *store;
    auto raw = redisstore::Connection::Open(address_, 5s);
    ASSERT_TRUE(raw.has_value()) << base::ErrorText(raw.error());
    raw_ = std::move(*raw);
  }

  redisstore::Reply Do(const redisstore::Command& command) {
    auto reply = raw_->Do(base::Background(), command);
    EXPECT_TRUE(reply.has_value()) << command.front() << ": " << base::ErrorText(reply.error());
    return reply ? *reply : redisstore::Reply{};
  }
  std::optional<std::string> Value(const std::string& key) {
    auto reply = Do({"GET", key});
    if (reply.IsNil()) return std::nullopt;
    return reply.text;
  }
  int64_t PTTL(const std::string& key) { return Do({"PTTL", key}).integer; }

  std::shared_ptr<model::Session> Session(const std::string& id, model::SessionStatus status,
                                          std::optional<model::CardType> card_type) {
    auto session = std::make_shared<model::Session>();
    session->ID = id;
    session->Status = status;
    if (card_type) {
      session->Card.emplace();
      session->Card->ID = id + "-card";
      session->Card->Type = *card_type;
    }
    return session;
  }

  std::string address_;
  std::shared_ptr<storage::Storager> store_;
  std::unique_ptr<redisstore::Connection> raw_;
};

constexpr int64_t kNoExpiry = -1;
constexpr int64_t kAbsent = -2;
constexpr int64_t kStorageTTLms = 168LL * 3600 * 1000;

TEST_F(RedisEntities, UpdateSessionWritesTheCardOfAnActiveSession) {
  struct Case {
    std::string name;
    model::SessionStatus status;
    model::CardType type;
    bool expires;       // the card key carries the storage TTL
    bool card_written;  // the card key exists afterwards
  };
  for (const auto& c : {Case{"ActiveTicket", model::SessionStatus::Active, model::CardType::Ticket, true, true},
                        Case{"ActiveParkingCard", model::SessionStatus::Active, model::CardType::ParkingCard, false,
                             true},
                        Case{"Closed", model::SessionStatus::Closed, model::CardType::Ticket, false, false}}) {
    SCOPED_TRACE(c.name);
    auto session = Session(unique(c.name), c.status, c.type);
    ASSERT_EQ(base::ErrorText(store_->UpdateSession(base::Background(), session)), "<nil>");
    const std::string card_key = "store:cards:" + session->Card->ID;
    EXPECT_EQ(PTTL("store:sessions:" + session->ID), kNoExpiry);
    if (!c.card_written) {
      EXPECT_EQ(PTTL(card_key), kAbsent);
      continue;
    }
    auto card = store_->GetCard(base::Background(), session->Card->ID);
    ASSERT_TRUE(card.has_value()) << base::ErrorText(card.error());
    EXPECT_EQ((*card)->Session, session->ID);
    EXPECT_EQ(session->Card->Session, session->ID) << "the caller's record names its session too";
    const int64_t ttl = PTTL(card_key);
    if (c.expires) {
      EXPECT_GT(ttl, kStorageTTLms - 600'000);
      EXPECT_LE(ttl, kStorageTTLms);
    } else {
      EXPECT_EQ(ttl, kNoExpiry);
    }
  }
}

TEST_F(RedisEntities, EventKeyIsTheEventsClockReading) {
  struct Case {
    int nanos;
    std::string suffix;
  };
  for (const auto& c : {Case{120'000'000, ".12"}, Case{0, ""}, Case{5, ".000000005"}}) {
    auto event = std::make_shared<model::Event>();
    event->Date = base::Time::FromCivil(2023, 5, 17, 14, 3, 9, c.nanos, 3 * 3600);
    event->Message = unique("event");
    ASSERT_EQ(store_->AddEvent(base::Background(), event), nullptr);
    const std::string name = "20230517140309" + c.suffix;
    auto stored = store_->GetEvent(base::Background(), name);
    ASSERT_TRUE(stored.has_value()) << name << ": " << base::ErrorText(stored.error());
    EXPECT_EQ((*stored)->Message, event->Message);
    EXPECT_GT(PTTL("store:events:" + name), 0);
  }
}

TEST_F(RedisEntities, ExternalSessionKeyConvertsItsIDs) {
  model::ExternalSession session;
  const std::string system = unique("A");
  session.SystemID = system + "/B";
  ASSERT_EQ(store_->UpdateExternalSession(base::Background(), "7", session), nullptr);
  EXPECT_TRUE(Value("store:gate:" + system + ":B:7").has_value());
  auto stored = store_->GetExternalSession(base::Background(), session.SystemID, "7");
  ASSERT_TRUE(stored.has_value()) << base::ErrorText(stored.error());
  EXPECT_EQ(stored->SystemID, session.SystemID);
}

TEST_F(RedisEntities, DeletingEveryTaskLeavesNull) {
  const std::string card = unique("card");
  model::Task task;
  task.ID = model::UUID::Parse("7f1c1b2e-8d0a-4d7e-9a53-1f2b3c4d5e6f").value();
  task.Script = "open";
  ASSERT_EQ(store_->AddCardTask(base::Background(), card, {task}), nullptr);
  ASSERT_EQ(store_->DeleteCardTask(base::Background(), card, {task.ID}), nullptr);
  EXPECT_EQ(Value("store:tasks:" + card), "null");
  auto tasks = store_->GetCardTasks(base::Background(), card);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->empty());
  EXPECT_EQ(PTTL("lock:store:tasks:" + card), kAbsent);
}

TEST_F(RedisEntities, SessionLockCommitsOnlyAnUnchangedSession) {
  struct Case {
    std::string name;
    bool changed_meanwhile;
  };
  for (const auto& c : {Case{"Unchanged", false}, Case{"ChangedMeanwhile", true}}) {
    SCOPED_TRACE(c.name);
    auto session = Session(unique(c.name), model::SessionStatus::Active, model::CardType::ParkingCard);
    ASSERT_EQ(store_->UpdateSession(base::Background(), session), nullptr);
    const std::string key = "store:sessions:" + session->ID;

    auto lock = store_->LockSessionForUpdate(base::Background(), session->ID, session->Card->ID);
    ASSERT_TRUE(lock.has_value()) << base::ErrorText(lock.error());
    EXPECT_TRUE(Value("lock:sessions/" + session->ID).has_value());
    if (c.changed_meanwhile) Do({"SET", key, "{\"id\":\"" + session->ID + "\",\"status\":2}"});
    const std::string before = Value(key).value_or("");

    model::Session updated = *(*lock)->Current().Session;
    updated.TariffSelector = 42;
    base::Error err = (*lock)->Commit(base::Background(), updated);
    if (c.changed_meanwhile) {
      EXPECT_EQ(err, storage::ErrRevisionMismatch) << base::ErrorText(err);
      EXPECT_EQ(Value(key), before) << "nothing may be written";
    } else {
      EXPECT_EQ(err, nullptr) << base::ErrorText(err);
      auto stored = store_->GetSession(base::Background(), session->ID);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ((*stored)->TariffSelector, 42);
    }
    EXPECT_EQ(PTTL("lock:sessions/" + session->ID), kAbsent) << "the lock key was left behind";
  }
}

TEST_F(RedisEntities, SessionLockOfAnAbsentSessionIsReleased) {
  const std::string id = unique("absent");
  auto lock = store_->LockSessionForUpdate(base::Background(), id, "");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), storage::ErrDataNotFound);
  EXPECT_EQ(PTTL("lock:sessions/" + id), kAbsent);
}

TEST_F(RedisEntities, DroppedSessionLockIsReleased) {
  auto session = Session(unique("dropped"), model::SessionStatus::Closed, std::nullopt);
  ASSERT_EQ(store_->UpdateSession(base::Background(), session), nullptr);
  {
    auto lock = store_->LockSessionForUpdate(base::Background(), session->ID, "");
    ASSERT_TRUE(lock.has_value()) << base::ErrorText(lock.error());
    EXPECT_TRUE(Value("lock:sessions/" + session->ID).has_value());
  }
  EXPECT_EQ(PTTL("lock:sessions/" + session->ID), kAbsent);
}

}  // namespace
