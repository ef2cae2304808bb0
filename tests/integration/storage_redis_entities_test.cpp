// The Redis backend's record operations. Tests on the server of
// TELLORA_REDIS_ADDR, shared with other test binaries, use key names of their
// own; those that read or write the keys every binary shares (the lists of
// zones and groups, the whole client list) or starve the server of memory run
// on a private server. The storage version is not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "connector/storage.h"
#include "model/client.h"
#include "model/event.h"
#include "model/external_session.h"
#include "model/group.h"
#include "model/session.h"
#include "model/task.h"
#include "model/zone.h"
#include "redisstore/client.h"
#include "redisstore/redisstore.h"
#include "storage/storage.h"
#include "support/eventually.h"
#include "support/redis_cli.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;

// A name no other run or test has used.
std::string unique(const std::string& stem) {
  // The steady clock's tick count follows the stem, so "card" becomes "card-" and a long number,
  // and keys left on a shared server by an earlier run are not met again.
  return stem + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The storage and a plain connection for arranging and inspecting keys by hand.
class EntitiesTest : public ::testing::Test {
 protected:
  // Called from SetUp, where a fatal failure keeps GoogleTest from running the test body, so the
  // bodies use store_ and raw_ without checking them.
  void Open(const std::string& address) {
    auto store = connector::NewStorage(base::Background(), "redis://" + address + "?dont_check_version=true");
    ASSERT_TRUE(store.has_value()) << base::ErrorText(store.error());
    store_ = *store;
    auto raw = redisstore::Connection::Open(address, 5s);
    ASSERT_TRUE(raw.has_value()) << base::ErrorText(raw.error());
    raw_ = std::move(*raw);
  }

  // A command that fails is recorded as a non-fatal failure and answered with a default Reply, so
  // the test goes on and its later checks still report. The command must not be empty, since its
  // first word names it in the message.
  redisstore::Reply Do(const redisstore::Command& command) {
    auto reply = raw_->Do(base::Background(), command);
    EXPECT_TRUE(reply.has_value()) << command.front() << ": " << base::ErrorText(reply.error());
    return reply ? *reply : redisstore::Reply{};
  }
  // An absent key gives nullopt, which keeps it apart from a key that holds an empty string.
  std::optional<std::string> Value(const std::string& key) {
    auto reply = Do({"GET", key});
    if (reply.IsNil()) return std::nullopt;
    return reply.text;
  }
  // Redis answers the remaining life in milliseconds, or one of two negative values, named
  // kNoExpiry and kAbsent below.
  int64_t PTTL(const std::string& key) { return Do({"PTTL", key}).integer; }

  // The card's identifier derives from the session's, "s" giving "s-card". Without a card type the
  // session has no card at all, and Card must not be dereferenced. The card's own Session field is
  // left unset, so a test can see the store fill it in.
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

  std::shared_ptr<storage::Storager> store_;
  // A connection apart from the store's, so keys are checked as Redis holds them and not as the
  // store reports them.
  std::unique_ptr<redisstore::Connection> raw_;
};

// On the server shared with other binaries.
class RedisEntities : public EntitiesTest {
 protected:
  // Nothing is emptied here, because other binaries may be using the same server; records of
  // earlier runs can still be present when a test starts.
  void SetUp() override {
    const std::string address = testsupport::RedisAddressFromEnv();
    if (address.empty()) GTEST_SKIP() << "TELLORA_REDIS_ADDR is not set";
    Open(address);
  }
};

// On a server of this binary alone, emptied before each test.
class PrivateRedisEntities : public EntitiesTest {
 protected:
  // Here the environment variable only decides whether the tests run; its address is not connected
  // to. A failed start leaves server_ null, which SetUp then turns into a fatal failure of each
  // test. A derived fixture is a suite of its own and inherits this function, so it starts another
  // server.
  static void SetUpTestSuite() {
    if (testsupport::RedisAddressFromEnv().empty()) return;
    auto server = std::make_unique<testsupport::RedisServer>();
    if (base::Error err = server->Start()) {
      ADD_FAILURE() << base::ErrorText(err) << "\n" << server->LogTail();
      return;
    }
    // Ownership passes to the static pointer only after a successful start; until then the
    // unique_ptr destroys the server on the early return.
    server_ = server.release();
  }
  // Deleting is harmless when no server was started, as the pointer is null then. Resetting it
  // keeps a suite that runs later from seeing a dangling pointer if its own start fails.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The skip has to come before the null check: without the variable no server was started, and
    // that must not count as a failure.
    if (testsupport::RedisAddressFromEnv().empty()) GTEST_SKIP() << "TELLORA_REDIS_ADDR is not set";
    ASSERT_NE(server_, nullptr) << "the private redis-server did not start";
    Open(server_->Address());
    Empty();
  }

  void Empty() {
    // A maxmemory of 0 means no limit. It is set before each test so that a limit left behind
    // cannot make the test's own writes fail.
    Do({"CONFIG", "SET", "maxmemory", "0"});
    Do({"FLUSHALL"});
  }

  // Leaves the server no memory for any write until the scope ends; reads and
  // deletes still work.
  class Starved {
   public:
    explicit Starved(PrivateRedisEntities& test) : test_(test) {
      // The policy is set before the limit. Under an evicting policy the server would drop keys to
      // make room, and the records a test expects to find unchanged could disappear.
      test_.Do({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
      // One byte is below what any running server uses, so commands that may need memory are
      // refused from here on.
      test_.Do({"CONFIG", "SET", "maxmemory", "1"});
    }
    // Being a destructor, this also lifts the limit when a failed ASSERT leaves the scope early.
    // The policy stays at noeviction.
    ~Starved() { test_.Do({"CONFIG", "SET", "maxmemory", "0"}); }
    // A copy's destructor would lift the limit while the other object still counts on it.
    Starved(const Starved&) = delete;
    Starved& operator=(const Starved&) = delete;

   private:
    PrivateRedisEntities& test_;
  };

  static testsupport::RedisServer* server_;
};

testsupport::RedisServer* PrivateRedisEntities::server_ = nullptr;

constexpr int64_t kNoExpiry = -1;
constexpr int64_t kAbsent = -2;
// 168 hours, or 604,800,000 milliseconds: seven days in the unit PTTL answers in.
constexpr int64_t kStorageTTLms = 168LL * 3600 * 1000;

// The session key is expected without expiry in all three cases. The card key depends on both
// status and type: an active ticket's card expires, an active parking card's stays, and a closed
// session's card is not written.
TEST_F(RedisEntities, UpdateSessionWritesTheCardOfAnActiveSession) {
  struct Case {
    std::string name;
    model::SessionStatus status;
    model::CardType type;
    bool expires;       // the card key carries the storage TTL
    bool card_written;  // the card key exists afterwards
  };
  for (const auto& c :
       {Case{"ActiveTicket", model::SessionStatus::Active, model::CardType::Ticket, true, true},
        Case{"ActiveParkingCard", model::SessionStatus::Active, model::CardType::ParkingCard, false, true},
        Case{"Closed", model::SessionStatus::Closed, model::CardType::Ticket, false, false}}) {
    SCOPED_TRACE(c.name);
    auto session = Session(unique(c.name), c.status, c.type);
    // Comparing the text, where "<nil>" stands for no error, makes a failure print what went
    // wrong.
    ASSERT_EQ(base::ErrorText(store_->UpdateSession(base::Background(), session)), "<nil>");
    const std::string card_key = "store:cards:" + session->Card->ID;
    EXPECT_EQ(PTTL("store:sessions:" + session->ID), kNoExpiry);
    if (!c.card_written) {
      // The session's name is unique to this run, so an absent card key shows that the update did
      // not write it.
      EXPECT_EQ(PTTL(card_key), kAbsent);
      continue;
    }
    auto card = store_->GetCard(base::Background(), session->Card->ID);
    ASSERT_TRUE(card.has_value()) << base::ErrorText(card.error());
    EXPECT_EQ((*card)->Session, session->ID);
    EXPECT_EQ(session->Card->Session, session->ID) << "the caller's record names its session too";
    const int64_t ttl = PTTL(card_key);
    if (c.expires) {
      // Some of the life has already run down by the time it is read. Ten minutes of slack puts
      // the lower bound at 604,200,000, while the upper bound is the full TTL, which the remaining
      // life cannot exceed.
      EXPECT_GT(ttl, kStorageTTLms - 600'000);
      EXPECT_LE(ttl, kStorageTTLms);
    } else {
      EXPECT_EQ(ttl, kNoExpiry);
    }
  }
}

// Records are written under their identifiers as given, "/" included, and
// read back under the same key.
TEST_F(RedisEntities, RecordsWithASlashInTheirIDAreReadWhereTheyWereWritten) {
  const std::string id = unique("it/slash");
  auto card = std::make_shared<model::Card>();
  card->ID = id;
  ASSERT_FALSE(store_->UpdateCard(base::Background(), card));
  EXPECT_TRUE(Value("store:cards:" + id).has_value());
  auto read_card = store_->GetCard(base::Background(), id);
  ASSERT_TRUE(read_card.has_value()) << base::ErrorText(read_card.error());
  EXPECT_EQ((*read_card)->ID, id);

  ASSERT_FALSE(store_->UpdateSession(base::Background(), Session(id, model::SessionStatus::Closed, std::nullopt)));
  EXPECT_TRUE(Value("store:sessions:" + id).has_value());
  auto read_session = store_->GetSession(base::Background(), id);
  ASSERT_TRUE(read_session.has_value()) << base::ErrorText(read_session.error());
  EXPECT_EQ((*read_session)->ID, id);

  model::Task task;
  ASSERT_FALSE(store_->AddCardTask(base::Background(), id, {task}));
  EXPECT_TRUE(Value("store:tasks:" + id).has_value());
  auto tasks = store_->GetCardTasks(base::Background(), id);
  ASSERT_TRUE(tasks.has_value()) << base::ErrorText(tasks.error());
  EXPECT_EQ(tasks->size(), 1u);
  Do({"DEL", "store:cards:" + id, "store:sessions:" + id, "store:tasks:" + id});
}

// The key is the local date and time as fourteen digits, then the fraction of a second without
// trailing zeros: 120,000,000 ns gives ".12", 0 gives nothing, and 5 gives ".000000005". The hour
// stays 14 as on the event's clock, not 11 as in UTC.
TEST_F(RedisEntities, EventKeyIsTheEventsClockReading) {
  struct Case {
    int nanos;
    std::string suffix;
  };
  for (const auto& c : {Case{120'000'000, ".12"}, Case{0, ""}, Case{5, ".000000005"}}) {
    auto event = std::make_shared<model::Event>();
    event->Date = base::Time::FromCivil(2023, 5, 17, 14, 3, 9, c.nanos, 3 * 3600);
    // The key names are the same on every run, so a unique message is what proves that the record
    // read back is the one just added.
    event->Message = unique("event");
    ASSERT_EQ(store_->AddEvent(base::Background(), event), nullptr);
    const std::string name = "20230517140309" + c.suffix;
    auto stored = store_->GetEvent(base::Background(), name);
    ASSERT_TRUE(stored.has_value()) << name << ": " << base::ErrorText(stored.error());
    EXPECT_EQ((*stored)->Message, event->Message);
    // A positive answer rules out both an absent key and an event kept without expiry.
    EXPECT_GT(PTTL("store:events:" + name), 0);
  }
}

// Unlike cards, sessions and tasks, this key has the "/" of the system identifier turned into ":",
// so "A/B" with "7" is stored under "store:gate:A:B:7". The record itself must keep the identifier
// with its slash.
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
  // Removing the last task neither deletes the key nor leaves "[]": the value becomes JSON null,
  // which GetCardTasks must read as an empty list.
  EXPECT_EQ(Value("store:tasks:" + card), "null");
  auto tasks = store_->GetCardTasks(base::Background(), card);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->empty());
  // The lock on the task list must be gone once the calls return, or it would stand in the way of
  // the next change.
  EXPECT_EQ(PTTL("lock:store:tasks:" + card), kAbsent);
}

// The commit writes only while the session is unchanged and our lock still
// stands: a lock that lapsed, or that another holder took after it lapsed,
// fences the write as a changed session does.
TEST_F(RedisEntities, SessionLockCommitsOnlyUnderItsLockAndAnUnchangedSession) {
  struct Case {
    std::string name;
    // Runs between taking the lock and committing, to play the part of another client.
    std::function<void(const std::string& session_key, const std::string& lock_key)> meanwhile;
    std::optional<std::string> lock_left;  // the lock key's value afterwards, none when absent
  };
  const std::vector<Case> cases = {
      {"Unchanged", [](const std::string&, const std::string&) {}, std::nullopt},
      {"SessionChanged",
       [&](const std::string& key, const std::string&) {
         Do({"SET", key, R"({"id":"x","status":2})"});
       },
       std::nullopt},
      {"LockLapsed",
       [&](const std::string&, const std::string& lock) {
         Do({"PEXPIRE", lock, "1"});
         // The expiry takes effect on the server's clock, so the test polls every 10 ms, for up to
         // 30 s, until the key is really gone before it commits.
         ASSERT_TRUE(testsupport::Eventually([&] { return PTTL(lock) == kAbsent; }, 30s, 10ms));
       },
       std::nullopt},
      {"LockTakenByAnother",
       [&](const std::string&, const std::string& lock) {
         Do({"DEL", lock});
         Do({"SET", lock, "another-holder"});
       },
       "another-holder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Session(unique(c.name), model::SessionStatus::Active, model::CardType::ParkingCard);
    ASSERT_EQ(store_->UpdateSession(base::Background(), session), nullptr);
    const std::string key = "store:sessions:" + session->ID;
    // A session's lock is named "lock:sessions/" and the identifier, while the locks on lists in
    // this document are "lock:" followed by the data key.
    const std::string lock_key = "lock:sessions/" + session->ID;

    auto lock = store_->LockSessionForUpdate(base::Background(), session->ID, session->Card->ID);
    ASSERT_TRUE(lock.has_value()) << base::ErrorText(lock.error());
    EXPECT_TRUE(Value(lock_key).has_value());
    c.meanwhile(key, lock_key);
    // Read after the interference, so in SessionChanged it is the other writer's value that has to
    // survive the refused commit.
    const std::string before = Value(key).value_or("");

    // The change is made on a copy, which leaves the lock's own record as it was read.
    model::Session updated = *(*lock)->Current().Session;
    updated.TariffSelector = 42;
    base::Error err = (*lock)->Commit(base::Background(), updated);
    if (c.name != "Unchanged") {
      EXPECT_EQ(err, storage::ErrRevisionMismatch) << base::ErrorText(err);
      EXPECT_EQ(Value(key), before) << "nothing may be written";
    } else {
      EXPECT_EQ(err, nullptr) << base::ErrorText(err);
      auto stored = store_->GetSession(base::Background(), session->ID);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ((*stored)->TariffSelector, 42);
    }
    // An absent key compares equal to nullopt. In LockTakenByAnother the other holder's value must
    // still stand, so releasing may not simply delete the key.
    EXPECT_EQ(Value(lock_key), c.lock_left) << "a lock key was left behind or another's was taken away";
    // The key set for another holder has no expiry and would otherwise stay on the shared server.
    Do({"DEL", lock_key});
  }
}

TEST_F(RedisEntities, SessionLockOfAnAbsentSessionIsReleased) {
  const std::string id = unique("absent");
  auto lock = store_->LockSessionForUpdate(base::Background(), id, "");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), storage::ErrDataNotFound);
  // Failing to find the session must also give the lock back, since the caller received no object
  // through which to release it.
  EXPECT_EQ(PTTL("lock:sessions/" + id), kAbsent);
}

TEST_F(RedisEntities, DroppedSessionLockIsReleased) {
  auto session = Session(unique("dropped"), model::SessionStatus::Closed, std::nullopt);
  ASSERT_EQ(store_->UpdateSession(base::Background(), session), nullptr);
  {
    // The lock is destroyed at the end of this scope without a commit, and that alone has to
    // remove its key.
    auto lock = store_->LockSessionForUpdate(base::Background(), session->ID, "");
    ASSERT_TRUE(lock.has_value()) << base::ErrorText(lock.error());
    EXPECT_TRUE(Value("lock:sessions/" + session->ID).has_value());
  }
  EXPECT_EQ(PTTL("lock:sessions/" + session->ID), kAbsent);
}

// Clients.

TEST_F(PrivateRedisEntities, GetClientsFailsOnOneUndecodableClient) {
  struct Case {
    std::string name;
    std::vector<model::ClientID> good;
    bool undecodable;  // one more record that is not a client
  };
  // An empty store must answer an empty list and not an error. The identifiers are given in
  // ascending order because the result is sorted before the comparison.
  for (const auto& c : {Case{"None", {}, false}, Case{"Good", {11, 12}, false}, Case{"OneBad", {11, 12}, true}}) {
    SCOPED_TRACE(c.name);
    Empty();
    for (model::ClientID id : c.good) {
      auto client = std::make_shared<model::Client>();
      client->ID = id;
      ASSERT_TRUE(store_->CreateClient(base::Background(), client).has_value());
    }
    // JSON cut off in the middle, under the key client 13 would have.
    if (c.undecodable) Do({"SET", "store:clients:list:13", "{\"id\":"});

    auto clients = store_->GetClients(base::Background());
    if (c.undecodable) {
      EXPECT_FALSE(clients.has_value()) << "the bad record was passed over";
      continue;
    }
    ASSERT_TRUE(clients.has_value()) << base::ErrorText(clients.error());
    std::vector<model::ClientID> ids;
    for (const auto& client : *clients) ids.push_back(client->ID);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, c.good);
  }
}

// Each index key ends in the identifier and holds the client's ID, so the answer maps "A111AA" to
// 11. The card index must stay out of the answer for car numbers.
TEST_F(PrivateRedisEntities, ClientIdentificatorsFailOnAnIndexThatIsNoClientID) {
  struct Case {
    std::string name;
    std::string value;  // of the second index key
    bool fails;
  };
  for (const auto& c : {Case{"Numeric", "12", false}, Case{"NotANumber", "twelve", true}}) {
    SCOPED_TRACE(c.name);
    Empty();
    Do({"SET", "store:clients:car:A111AA", "11"});
    Do({"SET", "store:clients:car:B222BB", c.value});
    Do({"SET", "store:clients:card:C333", "13"});  // another type's index

    auto owners = store_->GetClientIdentificators(base::Background(), model::ClientIdentificatorType::CarNumber);
    if (c.fails) {
      EXPECT_FALSE(owners.has_value()) << "the bad index was passed over";
      continue;
    }
    ASSERT_TRUE(owners.has_value()) << base::ErrorText(owners.error());
    EXPECT_EQ(*owners, (std::map<std::string, model::ClientID>{{"A111AA", 11}, {"B222BB", 12}}));
  }
}

// The index is listed first and read key by key after: keys deleted while
// the reads run make the call fail with ErrDataNotFound instead of answering
// an index that never existed. A deleter removes one key after another from
// before the call to its end, so among thousands of reads some find their
// key gone.
TEST_F(PrivateRedisEntities, ClientIdentificatorsFailWhenAnIndexKeyVanishesDuringTheReads) {
  // Large enough that the reads are still running while the deleter works.
  constexpr int kKeys = 20000;
  std::vector<redisstore::Command> sets;
  for (int i = 0; i < kKeys; ++i) sets.push_back({"SET", "store:clients:car:N" + std::to_string(i), "7"});
  ASSERT_TRUE(raw_->Pipeline(base::Background(), sets).has_value());

  // The deleter has its own connection, so raw_ is not used from two threads.
  auto deleter_connection = redisstore::Connection::Open(raw_->Address(), 5s);
  ASSERT_TRUE(deleter_connection.has_value()) << base::ErrorText(deleter_connection.error());
  std::atomic<bool> done = false;
  std::atomic<int> deleted = 0;
  std::thread deleter([&] {
    // From the last key down, while the listing keeps whatever order the server has.
    for (int i = kKeys - 1; i >= 0 && !done; --i) {
      if ((*deleter_connection)->Do(base::Background(), {"DEL", "store:clients:car:N" + std::to_string(i)})) ++deleted;
    }
  });
  auto owners = store_->GetClientIdentificators(base::Background(), model::ClientIdentificatorType::CarNumber);
  done = true;
  // Joined before any assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  deleter.join();
  // With nothing deleted, the outcome would say nothing about vanishing keys.
  ASSERT_GT(deleted, 0);
  ASSERT_FALSE(owners.has_value()) << "answered " << owners->size() << " owners while keys vanished";
  EXPECT_EQ(owners.error(), storage::ErrDataNotFound) << base::ErrorText(owners.error());
}

// Virtual zones.

class PrivateRedisZones : public PrivateRedisEntities {
 protected:
  void SetUp() override {
    PrivateRedisEntities::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Tariff zone Tn holds virtual zone Vn.
    std::vector<std::shared_ptr<model::TariffZone>> zones;
    for (const std::string n : {"1", "2"}) {
      auto zone = std::make_shared<model::TariffZone>();
      zone->ID = "T" + n;
      zone->TotalPlaces = 10;
      model::VirtualZone virtual_zone;
      virtual_zone.ID = "V" + n;
      virtual_zone.TariffZoneID = zone->ID;
      virtual_zone.TotalPlaces = 10;
      virtual_zone.FreePlaces = 4;
      zone->VirtualZones.push_back(virtual_zone);
      zones.push_back(zone);
    }
    ASSERT_EQ(store_->UpdateZones(base::Background(), zones), nullptr);
    // The raw text is kept so that a test can show that the list was not rewritten in any way.
    zones_ = Value("store:zones").value_or("");
    ASSERT_NE(zones_, "");
  }

  std::string zones_;  // the stored list as written
};

struct UnknownZone {
  std::string name;
  std::string tariff_zone;
  std::string virtual_zone;
};

// V3 exists nowhere, T3 does not exist although V1 does, and V2 exists but belongs to T2. The last
// two would pass if only the virtual zone's identifier were looked up.
const UnknownZone kUnknownZones[] = {{"UnknownVirtualZone", "T1", "V3"},
                                     {"UnknownTariffZone", "T3", "V1"},
                                     {"VirtualZoneOfAnotherTariffZone", "T1", "V2"}};

TEST_F(PrivateRedisZones, UnknownVirtualZoneIsInvalidToReadAndNotFoundToUpdate) {
  for (const auto& c : kUnknownZones) {
    SCOPED_TRACE(c.name);
    auto read = store_->GetVirtualZone(base::Background(), c.tariff_zone, c.virtual_zone);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), storage::ErrInvalidData) << base::ErrorText(read.error());

    auto updated = store_->UpdateVirtualZoneFreePlaces(base::Background(), c.tariff_zone, c.virtual_zone,
                                                       storage::PlacesIncrement, 0);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), storage::ErrDataNotFound) << base::ErrorText(updated.error());
    EXPECT_EQ(Value("store:zones"), zones_);
    // The failing path must release the list's lock too, or the next case would find it still
    // held.
    EXPECT_EQ(PTTL("lock:store:zones"), kAbsent);
  }
}

TEST_F(PrivateRedisZones, UnknownOperationWritesNothing) {
  // The zone exists, so the operation's value is the only reason left for the call to fail.
  auto updated = store_->UpdateVirtualZoneFreePlaces(base::Background(), "T1", "V1", storage::PlacesOperation(7), 3);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(base::ErrorText(updated.error()), "invalid operation [7]");
  EXPECT_EQ(Value("store:zones"), zones_);
  EXPECT_EQ(PTTL("lock:store:zones"), kAbsent);
  auto zone = store_->GetVirtualZone(base::Background(), "T1", "V1");
  ASSERT_TRUE(zone.has_value()) << base::ErrorText(zone.error());
  EXPECT_EQ((*zone)->FreePlaces, 4);
}

// Groups.

TEST_F(PrivateRedisEntities, GroupCounterWaitsForTheListsLockAndGivesUp) {
  model::Group group;
  group.ID = 5;
  group.Counter.Value = 3;
  ASSERT_EQ(store_->UpdateGroups(base::Background(), {group}), nullptr);
  const std::string stored = Value("store:groups").value_or("");
  // This key has no expiry, so it will not free itself during the test: the increment has to give
  // up on its own with ErrLockNotAcquired.
  Do({"SET", "lock:store:groups", "another-holder"});

  auto counter = store_->GroupCounterIncrement(base::Background(), group.ID);
  ASSERT_FALSE(counter.has_value()) << "incremented to " << *counter << " under another's lock";
  EXPECT_EQ(counter.error(), redisstore::ErrLockNotAcquired) << base::ErrorText(counter.error());
  EXPECT_EQ(Value("store:groups"), stored);
  EXPECT_EQ(Value("lock:store:groups"), "another-holder") << "another's lock was touched";
  // Reading the groups must work while the lock is held.
  auto groups = store_->GetGroups(base::Background());
  ASSERT_TRUE(groups.has_value()) << base::ErrorText(groups.error());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().Counter.Value, 3);
}

// Writes Redis refuses.

TEST_F(PrivateRedisEntities, RefusedWritesFailTheSessionsTransaction) {
  // Each way of writing a session, given the updated record; it starves the
  // server once it is ready to write.
  using Write = std::function<base::Error(const model::Session&, const std::function<void()>&)>;
  struct Case {
    std::string name;
    Write write;
  };
  const Case cases[] = {
      {"UpdateSession",
       [this](const model::Session& updated, const std::function<void()>& starve) {
         starve();
         return store_->UpdateSession(base::Background(), std::make_shared<model::Session>(updated));
       }},
      {"SessionLockCommit",
       [this](const model::Session& updated, const std::function<void()>& starve) {
         auto lock = store_->LockSessionForUpdate(base::Background(), updated.ID, updated.Card->ID);
         // Returning before starving leaves the caller's optional empty, which it reports as never
         // having got to write.
         if (!lock) return base::NewError("lock: " + base::ErrorText(lock.error()));
         // Taking the lock is itself a write to Redis, so memory may only be taken away once the
         // lock is held.
         starve();
         return (*lock)->Commit(base::Background(), updated);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Empty();
    // A parking card's key carries no expiry while a ticket's does. Changing the type to Ticket
    // below therefore makes a half-applied transaction show up as a TTL on the card key.
    auto session = Session(unique(c.name), model::SessionStatus::Active, model::CardType::ParkingCard);
    ASSERT_EQ(store_->UpdateSession(base::Background(), session), nullptr);
    const std::string session_key = "store:sessions:" + session->ID;
    const std::string card_key = "store:cards:" + session->Card->ID;
    const auto session_before = Value(session_key);
    const auto card_before = Value(card_key);
    // Both records must exist, or the later comparisons would pass by matching one absent key with
    // another.
    ASSERT_TRUE(session_before && card_before);

    model::Session updated = *session;
    updated.TariffSelector = 42;
    updated.Card->Type = model::CardType::Ticket;
    base::Error err;
    {
      std::optional<Starved> starved;
      // Starvation begins when the write function asks for it and lasts to the end of this block,
      // so the checks below run while writes are still refused.
      err = c.write(updated, [&] { starved.emplace(*this); });
      ASSERT_TRUE(starved.has_value()) << "never got to write: " << base::ErrorText(err);
      EXPECT_NE(err, nullptr) << "a refused write was reported as done";
      EXPECT_EQ(Value(session_key), session_before);
      EXPECT_EQ(Value(card_key), card_before);
      EXPECT_EQ(PTTL(card_key), kNoExpiry);
      const int64_t lock_ttl = PTTL("lock:sessions/" + session->ID);
      // A leftover lock is accepted only if it will expire; -1 would mean a key that locks the
      // session for good.
      EXPECT_TRUE(lock_ttl == kAbsent || lock_ttl > 0) << "the lock key stays for good: PTTL " << lock_ttl;
    }
    // Once Redis takes writes again the session can be written.
    EXPECT_EQ(store_->UpdateSession(base::Background(), std::make_shared<model::Session>(updated)), nullptr);
  }
}

}  // namespace
