// The local cache against a real etcd: warm-up, lookups, change tracking
// through the watchers, and the switch to offline and back. Every test group
// starts its own etcd (the keys are the fixed shared layout) and every test
// starts from an empty store.
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cache/dispatcher.h"
#include "cache/local_cache.h"
#include "connector/storage.h"
#include "etcdstore/etcdstore.h"
#include "json/json.h"
#include "support/etcd_server.h"
#include "support/etcd_suite.h"
#include "support/eventually.h"
#include "support/forwarding_storage.h"
#include "support/log_capture.h"
#include "support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::LogCapture;

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

size_t CountLines(const LogCapture& logs, const std::string& text) { return logs.Count(text); }

// What the cache's stats say of one table; an empty name when it has none.
cache::TableStats StatsOf(const cache::Cache& c, const std::string& table) {
  for (const auto& stats : c.Stats().Tables) {
    if (stats.Table == table) return stats;
  }
  return {};
}

model::Card MakeCard(const std::string& id, const std::string& session,
                     model::CardStatus status = model::CardStatus::Active) {
  model::Card card;
  card.ID = id;
  card.Type = model::CardType::ParkingCard;
  card.Status = status;
  card.Session = session;
  return card;
}

std::shared_ptr<model::Session> MakeSession(const std::string& id, model::SessionStatus status,
                                            const std::string& card_id = "", const std::string& car = "") {
  auto session = std::make_shared<model::Session>();
  session->ID = id;
  session->Status = status;
  if (!card_id.empty()) session->Card = MakeCard(card_id, id);
  if (!car.empty()) {
    session->Car.emplace();
    session->Car->Number = car;
    session->Car->Session = id;
  }
  return session;
}

std::shared_ptr<model::Client> MakeClient(model::ClientID id, std::vector<model::ClientIdentificator> identificators) {
  auto client = std::make_shared<model::Client>();
  client->ID = id;
  client->Identificators = std::move(identificators);
  for (const auto& identificator : client->Identificators) {
    if (identificator.Type == model::ClientIdentificatorType::CardTicketID) client->Card = identificator.ID;
  }
  return client;
}

class CacheTest : public testsupport::EtcdSuite {
 protected:
  void SetUp() override {
    EtcdSuite::SetUp();
    if (!server_) return;
    Etcdctl({"del", "--prefix", "/"});
    Etcdctl({"put", "/store/version", "4"});
    auto store = connector::NewStorage(ctx_, "etcd://" + server_->Endpoint() + "?dial_timeout=1s&request_timeout=1s");
    ASSERT_TRUE(store) << base::ErrorText(store.error());
    store_ = *store;
  }

  void Etcdctl(const std::vector<std::string>& args) {
    auto result = testsupport::Etcdctl({server_->Endpoint()}, args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }

  // A cache over the test's store, once its warm-up (client index included) is done.
  std::shared_ptr<cache::LocalCache> StartCache(cache::Config config = {}, base::Duration check_interval = 1s) {
    config.Storage = store_;
    const size_t indexed = CountLines(logs_, "total init client identificators complete");
    auto made = cache::New(ctx_, config, check_interval);
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    auto local = std::dynamic_pointer_cast<cache::LocalCache>(*made);
    EXPECT_TRUE(Eventually([&] {
      return local->IsWarm() && CountLines(logs_, "total init client identificators complete") > indexed;
    })) << logs_.All();
    return local;
  }

  void Put(std::shared_ptr<model::Session> session) { ASSERT_EQ(store_->UpdateSession(ctx_, session), nullptr); }
  void Put(const model::Card& card) {
    ASSERT_EQ(store_->UpdateCard(ctx_, std::make_shared<model::Card>(card)), nullptr);
  }
  void Put(std::shared_ptr<model::Client> client) { ASSERT_EQ(store_->UpdateClient(ctx_, client), nullptr); }

  // True when the lookup was answered from memory.
  // The log lines written after the first `mark` lines.
  std::vector<std::string> LinesSince(size_t mark) const {
    auto lines = logs_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
    return lines;
  }

  template <class F>
  bool FromMemory(const cache::LocalCache& c, F lookup) {
    const auto hits = c.Hits();
    lookup();
    return c.Hits() == hits + 1;
  }

  LogCapture logs_;
  base::Context ctx_ = base::Background();
  std::shared_ptr<storage::Storager> store_;
};

// Warm-up and lookups.

class CacheWarmUpTest : public CacheTest {
 protected:
  // A: active card, active session. B: LOST card whose session is active.
  // C: active card, closed session. X: a card pointing to S-X1 while the
  // active session S-X2 names X as its own card. S-O: no card points to it.
  void SeedParking() {
    Put(MakeSession("S-A", model::SessionStatus::Active, "A", "A111AA77"));
    Put(MakeSession("S-B", model::SessionStatus::Active, "B", "B222BB77"));
    Put(MakeCard("B", "S-B", model::CardStatus::Lost));
    Put(MakeSession("S-C", model::SessionStatus::Closed, "C"));
    Put(MakeCard("C", "S-C"));
    Put(MakeSession("S-X2", model::SessionStatus::Active, "X"));
    Put(MakeSession("S-X1", model::SessionStatus::Active));
    Put(MakeCard("X", "S-X1"));
    Put(MakeSession("S-O", model::SessionStatus::Active, "", "O333OO77"));
    Put(MakeClient(
        7, {{"A", model::ClientIdentificatorType::CardTicketID}, {"UID-A", model::ClientIdentificatorType::CardUID}}));
  }
};

// What a lookup found, as the record's id, or its error.
using Lookup = std::function<base::Result<std::string>(cache::Cache&, const base::Context&)>;

Lookup SessionByCard(std::string card) {
  return [card](cache::Cache& c, const base::Context& ctx) -> base::Result<std::string> {
    auto r = c.GetSessionByCard(ctx, card);
    if (!r) return base::Fail(r.error());
    return (*r)->ID;
  };
}
Lookup SessionByCar(std::string number) {
  return [number](cache::Cache& c, const base::Context& ctx) -> base::Result<std::string> {
    auto r = c.GetSessionByCar(ctx, number);
    if (!r) return base::Fail(r.error());
    return (*r)->ID;
  };
}
Lookup CardByID(std::string id) {
  return [id](cache::Cache& c, const base::Context& ctx) -> base::Result<std::string> {
    auto r = c.GetCard(ctx, id);
    if (!r) return base::Fail(r.error());
    return (*r)->ID + "/" + model::String((*r)->Status);
  };
}
Lookup CardByUID(std::string uid) {
  return [uid](cache::Cache& c, const base::Context& ctx) -> base::Result<std::string> {
    auto r = c.GetCardByUID(ctx, uid);
    if (!r) return base::Fail(r.error());
    return (*r)->ID;
  };
}
Lookup ClientBy(std::string id, model::ClientIdentificatorType type) {
  return [id, type](cache::Cache& c, const base::Context& ctx) -> base::Result<std::string> {
    auto r = c.GetClient(ctx, {id, type});
    if (!r) return base::Fail(r.error());
    return std::to_string((*r)->ID);
  };
}

struct LookupCase {
  std::string name;
  Lookup lookup;
  std::string found;  // "" = expect error
  base::Error error;
};

void ExpectLookups(cache::Cache& c, const base::Context& ctx, const std::vector<LookupCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.lookup(c, ctx);
    if (tc.found.empty()) {
      ASSERT_FALSE(r) << "found " << *r;
      EXPECT_EQ(r.error(), tc.error) << base::ErrorText(r.error());
    } else {
      ASSERT_TRUE(r) << base::ErrorText(r.error());
      EXPECT_EQ(*r, tc.found);
    }
  }
}

TEST_F(CacheWarmUpTest, LoadsActiveCardsAndTheSessionsTheyPointTo) {
  SeedParking();
  // Misses answer without the storage, so every answer shows what is in memory.
  auto c = StartCache({.DontRequestStorage = true, .Storage = nullptr});
  ASSERT_TRUE(c);

  const auto not_stored = storage::ErrDataNotFound;
  ExpectLookups(*c, ctx_,
                {
                    {"active card's session", SessionByCard("A"), "S-A", nullptr},
                    {"LOST card's session stays out", SessionByCard("B"), "", not_stored},
                    {"closed session stays out", SessionByCard("C"), "", not_stored},
                    {"by the card's session_id", SessionByCard("X"), "S-X1", nullptr},
                    {"by car", SessionByCar("A111AA77"), "S-A", nullptr},
                    {"car of the LOST card's session", SessionByCar("B222BB77"), "", cache::ErrDataNotFound},
                    {"car of a session no card points to", SessionByCar("O333OO77"), "", cache::ErrDataNotFound},
                    {"car number is exact", SessionByCar("a111aa77"), "", cache::ErrDataNotFound},
                    {"active card", CardByID("A"), "A/ACTIVE", nullptr},
                    {"LOST card stays out", CardByID("B"), "", not_stored},
                    {"card by UID", CardByUID("UID-A"), "A", nullptr},
                    {"unknown UID", CardByUID("UID-Z"), "", not_stored},
                    {"client by card", ClientBy("A", model::ClientIdentificatorType::CardTicketID), "7", nullptr},
                });

  EXPECT_TRUE(logs_.Has("cache warm-up run"));
  EXPECT_TRUE(logs_.Has("cache was warmed up in "));
  EXPECT_TRUE(logs_.Has("total cards to process: 4"));
  EXPECT_TRUE(logs_.Has("total 3 cards was processed at "));
  EXPECT_TRUE(logs_.Has("total 2 sessions was processed at "));
  EXPECT_TRUE(logs_.Has("init client identificators CARD UID with length 1 complete at "));
}

TEST_F(CacheWarmUpTest, HandsOutCopiesAndCountsLookups) {
  SeedParking();
  auto c = StartCache();
  ASSERT_TRUE(c);

  auto session = c->GetSessionByCard(ctx_, "A");
  ASSERT_TRUE(session) << base::ErrorText(session.error());
  (*session)->Status = model::SessionStatus::Closed;
  (*session)->Car->Number = "CHANGED";
  auto again = c->GetSessionByCard(ctx_, "A");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Status, model::SessionStatus::Active);
  EXPECT_EQ((*again)->Car->Number, "A111AA77");

  const auto requests = c->Requests();
  const auto hits = c->Hits();
  ASSERT_TRUE(c->GetCardByUID(ctx_, "UID-A"));            // client and card: two hits
  ASSERT_FALSE(c->GetSessionByCar(ctx_, "NO-SUCH-CAR"));  // a miss
  ASSERT_TRUE(c->GetCard(ctx_, "B"));                     // a miss, then the storage
  EXPECT_EQ(c->Requests() - requests, 4);
  EXPECT_EQ(c->Hits() - hits, 2);
}

TEST_F(CacheWarmUpTest, BeforeTheFirstWarmUpNothingAsksTheStorage) {
  SeedParking();
  cache::LocalCache c({.BatchSize = 50, .Storage = store_}, 1s);  // not started: as right after New
  EXPECT_TRUE(c.IsOffline());
  EXPECT_FALSE(c.IsWarm());
  ExpectLookups(c, ctx_,
                {
                    {"by card", SessionByCard("A"), "", cache::ErrDataNotFound},
                    {"card", CardByID("A"), "", cache::ErrDataNotFound},
                    {"client", ClientBy("A", model::ClientIdentificatorType::CardTicketID), "", cache::ErrDataNotFound},
                    {"by car", SessionByCar("A111AA77"), "", cache::ErrNotWarmed},
                    {"by UID", CardByUID("UID-A"), "", cache::ErrNotWarmed},
                });
  EXPECT_EQ(c.Requests(), 3);  // the unwarmed lookups are not counted
}

TEST_F(CacheWarmUpTest, TheLockOperationsShareOneLock) {
  cache::LocalCache c({.Storage = store_}, 1s);
  c.RLock();
  EXPECT_FALSE(c.TryLock());
  EXPECT_TRUE(c.TryRLock());
  c.RUnlock();
  c.RUnlock();
  ASSERT_TRUE(c.TryLock());
  EXPECT_FALSE(c.TryRLock());
  auto reader = c.RLocker();
  EXPECT_FALSE(reader.try_lock());
  c.Unlock();
  EXPECT_TRUE(reader.try_lock());
}

TEST_F(CacheWarmUpTest, NoCacheSessionsSendsEverySessionLookupToTheStorage) {
  SeedParking();
  auto c = StartCache({.NoCacheSessions = true, .Storage = nullptr});
  ASSERT_TRUE(c);
  EXPECT_TRUE(logs_.Has("init sessions skipped due config"));

  base::Result<std::shared_ptr<model::Session>> session;
  EXPECT_FALSE(FromMemory(*c, [&] { session = c->GetSessionByCard(ctx_, "A"); }));
  ASSERT_TRUE(session) << base::ErrorText(session.error());
  EXPECT_EQ((*session)->ID, "S-A");
  auto by_car = c->GetSessionByCar(ctx_, "A111AA77");
  ASSERT_FALSE(by_car);
  EXPECT_EQ(by_car.error(), cache::ErrDataNotFound);
  EXPECT_TRUE(FromMemory(*c, [&] { ASSERT_TRUE(c->GetCard(ctx_, "A")); }));  // cards are still cached
}

// A miss goes to the storage unless "dont_request_storage" says otherwise,
// which does not cover clients.
TEST_F(CacheWarmUpTest, DontRequestStorageStopsCardAndSessionFallbacks) {
  SeedParking();
  const auto lost_card = CardByID("B");
  const auto lost_cards_session = SessionByCard("B");
  const auto client_by_uid = ClientBy("UID-A", model::ClientIdentificatorType::CardUID);
  struct Case {
    bool dont_request;
    std::vector<LookupCase> lookups;
  };
  const std::vector<Case> cases = {
      {false,
       {{"card", lost_card, "B/LOST", nullptr},
        {"session", lost_cards_session, "S-B", nullptr},
        {"client", client_by_uid, "7", nullptr}}},
      {true,
       {{"card", lost_card, "", storage::ErrDataNotFound},
        {"session", lost_cards_session, "", storage::ErrDataNotFound},
        {"client", client_by_uid, "7", nullptr}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dont_request ? "dont_request_storage" : "default");
    auto c = StartCache({.DontRequestStorage = tc.dont_request, .Storage = nullptr});
    ASSERT_TRUE(c);
    c->deleteClient(7);  // now only the storage knows the client
    ExpectLookups(*c, ctx_, tc.lookups);
  }
}

// Progress is logged every 500 cards, checked once per list, and every 100 sessions.
TEST_F(CacheWarmUpTest, LogsProgressByBatch) {
  for (int i = 0; i < 1000; ++i) {
    const auto n = std::to_string(1000 + i);
    Put(MakeSession("S" + n, model::SessionStatus::Active, "C" + n));
  }
  struct Case {
    int64_t batch_size;
    bool logs_500;  // whether a list ends on the 500th card
  };
  for (const auto& tc : std::vector<Case>{{0, true}, {30, false}}) {
    SCOPED_TRACE(tc.batch_size);
    const size_t mark = logs_.Lines().size();
    auto c = StartCache({.BatchSize = tc.batch_size, .Storage = nullptr});
    ASSERT_TRUE(c);
    const auto lines = LinesSince(mark);
    EXPECT_EQ(CountLines(lines, "] 500 active cards was processed at "), tc.logs_500 ? 1u : 0u);
    EXPECT_EQ(CountLines(lines, "] 1000 active cards was processed at "), 1u);
    EXPECT_EQ(CountLines(lines, " active sessions was loaded"), 10u);
    EXPECT_EQ(CountLines(lines, "total 1000 sessions was processed at "), 1u);
    auto session = c->GetSessionByCard(ctx_, "C1999");
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->ID, "S1999");
  }
}

// A card or session that does not decode is left out of the warm-up, logged
// with its key and counted; every other record, those read after it
// included, is loaded.
TEST_F(CacheWarmUpTest, AnUndecodableRecordIsSkippedAndEveryOtherLoaded) {
  struct Case {
    std::string table;  // where the bad record is, and counted
    std::string key;
  };
  for (const Case& tc : {Case{"cards", "/store/cards/C60"}, Case{"sessions", "/store/sessions/S60"}}) {
    SCOPED_TRACE(tc.table);
    Etcdctl({"del", "--prefix", "/store/cards/"});
    Etcdctl({"del", "--prefix", "/store/sessions/"});
    for (int i = 0; i < 120; ++i) {
      const auto n = std::to_string(i);
      Put(MakeSession("S" + n, model::SessionStatus::Active, "C" + n));
    }
    Etcdctl({"put", tc.key, "{broken"});
    auto c = StartCache({.BatchSize = 50, .Storage = nullptr});
    ASSERT_TRUE(c);
    EXPECT_EQ(CountLines(logs_, "unmarshal data [" + tc.key + "] error: "), 1u) << logs_.All();
    for (const std::string table : {"cards", "sessions"}) {
      EXPECT_EQ(StatsOf(*c, table).Skipped.value_or(-1), table == tc.table ? 1 : 0) << table;
    }
    std::vector<std::string> missing;
    for (int i = 0; i < 120; ++i) {
      const auto n = std::to_string(i);
      if (i != 60 && !c->getSessionByCard("C" + n)) missing.push_back("C" + n);
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_FALSE(c->getSession("S60"));
  }
}

// Change tracking.

class CacheEventsTest : public CacheTest {};

TEST_F(CacheEventsTest, SessionAndCardChangesReachTheCache) {
  auto c = StartCache({.DontRequestStorage = true, .Storage = nullptr});
  ASSERT_TRUE(c);

  Put(MakeSession("S-E", model::SessionStatus::Active, "E", "E555EE77"));
  ASSERT_TRUE(Eventually([&] { return c->GetSessionByCard(ctx_, "E").has_value(); })) << logs_.All();
  auto by_car = c->GetSessionByCar(ctx_, "E555EE77");
  ASSERT_TRUE(by_car);
  EXPECT_EQ((*by_car)->ID, "S-E");

  // NOT_ACTIVE keeps the active copy; S-F, written next on the same queue, shows it was applied.
  Put(MakeSession("S-E", model::SessionStatus::NotActive, "E", "E555EE77"));
  Put(MakeSession("S-F", model::SessionStatus::Active));
  ASSERT_TRUE(Eventually([&] { return c->getSession("S-F").has_value(); }));
  auto kept = c->getSession("S-E");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, model::SessionStatus::Active);

  Put(MakeSession("S-E", model::SessionStatus::Closed, "E"));
  EXPECT_TRUE(Eventually([&] { return !c->getSession("S-E"); }));

  Put(MakeCard("E", "S-E", model::CardStatus::Lost));
  EXPECT_TRUE(Eventually([&] {
    auto card = c->GetCard(ctx_, "E");
    return card && (*card)->Status == model::CardStatus::Lost;
  }));

  // A session is stored under the id in its data, whatever its key.
  auto other = MakeSession("S-G", model::SessionStatus::Active);
  ASSERT_EQ(store_->Set(ctx_, "/store/sessions/K-1", *json::Marshal(*other)), nullptr);
  EXPECT_TRUE(Eventually([&] { return c->getSession("S-G").has_value(); }));
  EXPECT_FALSE(c->getSession("K-1"));

  // Undecodable data changes nothing and is logged by the handler and the worker.
  ASSERT_EQ(store_->Set(ctx_, "/store/cards/E", "{"), nullptr);
  ASSERT_TRUE(Eventually([&] { return logs_.Has("cards change error: "); }));
  EXPECT_TRUE(logs_.Has("unmarshal card [E] data error: "));
  auto card = c->GetCard(ctx_, "E");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)->Status, model::CardStatus::Lost);
}

// The car-number index follows the sessions whether they came with the
// warm-up or with events: a changed number moves, a closed or deleted session
// leaves, and a session without a number is never found by one.
TEST_F(CacheEventsTest, TheCarIndexFollowsTheSessions) {
  auto without_number = [](const std::string& id, const std::string& card) {
    auto session = MakeSession(id, model::SessionStatus::Active, card);
    session->Car.emplace();
    session->Car->Session = id;
    return session;
  };
  auto by_car = [&](cache::Cache& c, const std::string& number) -> base::Result<std::string> {
    return SessionByCar(number)(c, ctx_);
  };
  Put(MakeSession("S-W1", model::SessionStatus::Active, "W1", "K100KK77"));
  Put(without_number("S-W2", "W2"));
  auto c = StartCache({.DontRequestStorage = true, .Storage = nullptr});
  ASSERT_TRUE(c);
  Put(MakeSession("S-E1", model::SessionStatus::Active, "E1", "K100KK77"));
  Put(without_number("S-E2", "E2"));
  ASSERT_TRUE(Eventually([&] { return c->getSession("S-E2").has_value(); })) << logs_.All();

  auto shared = by_car(*c, "K100KK77");
  ASSERT_TRUE(shared) << base::ErrorText(shared.error());
  EXPECT_TRUE(*shared == "S-W1" || *shared == "S-E1") << *shared;
  auto empty = by_car(*c, "");
  ASSERT_FALSE(empty) << "found " << *empty;
  EXPECT_EQ(empty.error(), cache::ErrDataNotFound);

  Put(MakeSession("S-W1", model::SessionStatus::Active, "W1", "M200MM77"));
  ASSERT_TRUE(Eventually([&] { return by_car(*c, "M200MM77") == "S-W1"; }));
  EXPECT_EQ(by_car(*c, "K100KK77"), "S-E1");

  Put(MakeSession("S-E1", model::SessionStatus::Closed, "E1", "K100KK77"));
  Etcdctl({"del", "/store/sessions/S-W1"});
  ASSERT_TRUE(Eventually([&] { return !c->getSession("S-W1") && !c->getSession("S-E1"); }));
  ExpectLookups(*c, ctx_,
                {
                    {"closed session's number", SessionByCar("K100KK77"), "", cache::ErrDataNotFound},
                    {"deleted session's number", SessionByCar("M200MM77"), "", cache::ErrDataNotFound},
                    {"empty number", SessionByCar(""), "", cache::ErrDataNotFound},
                });
}

TEST_F(CacheEventsTest, ADeletedZonesKeyKeepsTheLastList) {
  auto c = StartCache();
  ASSERT_TRUE(c);
  auto zone = std::make_shared<model::TariffZone>();
  zone->ID = "Z1";
  zone->TotalPlaces = 120;
  ASSERT_EQ(store_->UpdateZones(ctx_, {zone}), nullptr);
  ASSERT_TRUE(Eventually([&] { return c->Zones() == std::vector<model::TariffZone>{*zone}; })) << logs_.All();

  Etcdctl({"del", "/store/zones"});
  // A bad list under the same watched prefix, after the deletion: once it is
  // reported, the deletion has been applied.
  Etcdctl({"put", "/store/zones-marker", "not json"});
  ASSERT_TRUE(Eventually([&] { return logs_.Has("get zones info error: "); }));
  EXPECT_TRUE(logs_.Has("zones change error: "));
  EXPECT_EQ(c->Zones(), std::vector<model::TariffZone>{*zone});
}

TEST_F(CacheEventsTest, ClientIdentificatorsStayUntilTheClientIsDeleted) {
  Put(MakeClient(
      9, {{"K9", model::ClientIdentificatorType::CardTicketID}, {"UID-9", model::ClientIdentificatorType::CardUID}}));
  auto c = StartCache();
  ASSERT_TRUE(c);
  const model::ClientIdentificator uid{"UID-9", model::ClientIdentificatorType::CardUID};
  const model::ClientIdentificator transponder{"T-9", model::ClientIdentificatorType::Transponder};

  // The new version drops the UID; the cache still finds the client by it.
  Put(MakeClient(9, {{"K9", model::ClientIdentificatorType::CardTicketID}, transponder}));
  ASSERT_TRUE(Eventually([&] { return FromMemory(*c, [&] { (void)c->GetClient(ctx_, transponder); }); }));
  EXPECT_TRUE(FromMemory(*c, [&] { EXPECT_TRUE(c->GetClient(ctx_, uid)); }));

  ASSERT_EQ(store_->RemoveClient(ctx_, 9), nullptr);
  ASSERT_TRUE(Eventually([&] { return !FromMemory(*c, [&] { (void)c->GetClient(ctx_, uid); }); }));
  EXPECT_FALSE(FromMemory(*c, [&] { (void)c->GetClient(ctx_, transponder); }));
  auto gone = c->GetClient(ctx_, uid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), storage::ErrDataNotFound);
}

// Offline and back.

class CacheOfflineTest : public CacheTest {
 protected:
  // Records every mode the dispatcher announces.
  void SetUp() override {
    CacheTest::SetUp();
    cache::dispatcher::Register(kListener, [this](const base::Context&, const cache::dispatcher::Action& action) {
      std::lock_guard lock(mu_);
      modes_.push_back(std::get<cache::OfflineMode>(action).Mode);
    });
  }
  void TearDown() override { cache::dispatcher::Unregister(kListener); }

  std::vector<bool> Announced() {
    std::lock_guard lock(mu_);
    return modes_;
  }

  // A warm cache over card A and its session, then the storage stopped.
  std::shared_ptr<cache::LocalCache> StartAndLoseTheStorage() {
    Put(MakeSession("S-A", model::SessionStatus::Active, "A", "A111AA77"));
    auto c = StartCache();
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_EQ(CountLines(logs_, "ONLINE mode"), 1u);
    EXPECT_FALSE(c->IsOffline());
    server_->Stop();
    EXPECT_TRUE(Eventually([&] { return logs_.Has("OFFLINE mode"); }, 60s)) << logs_.All();
    return c;
  }

  static constexpr uint32_t kListener = 1;
  std::mutex mu_;
  std::vector<bool> modes_;
};

TEST_F(CacheOfflineTest, AnswersFromMemoryWhileTheStorageIsAway) {
  auto c = StartAndLoseTheStorage();
  ASSERT_TRUE(c);
  EXPECT_LT(logs_.Index("storage ping error: "), logs_.Index("OFFLINE mode"));
  EXPECT_TRUE(c->IsOffline());
  EXPECT_EQ(Announced(), std::vector<bool>({false, true}));

  auto session = c->GetSessionByCard(ctx_, "A");
  ASSERT_TRUE(session) << base::ErrorText(session.error());
  EXPECT_EQ((*session)->ID, "S-A");
  ExpectLookups(
      *c, ctx_,
      {
          {"session by unknown card", SessionByCard("Z"), "", cache::ErrDataNotFound},
          {"unknown card", CardByID("Z"), "", cache::ErrDataNotFound},
          {"unknown client", ClientBy("Z", model::ClientIdentificatorType::CardTicketID), "", cache::ErrDataNotFound},
          {"by car", SessionByCar("A111AA77"), "S-A", nullptr},
      });

  // Later failed checks only report the ping error.
  const size_t errors = CountLines(logs_, "storage ping error: ");
  ASSERT_TRUE(Eventually([&] { return CountLines(logs_, "storage ping error: ") > errors; }, 30s));
  EXPECT_EQ(CountLines(logs_, "OFFLINE mode"), 1u);
  ASSERT_EQ(server_->Start(), nullptr);  // for the next test
}

// Disabled: the etcd backend does not reconnect yet after its only server
// restarts (the gRPC channel stays in transient failure while nothing polls it),
// so the return to ONLINE cannot be observed. Enable with that fix.
TEST_F(CacheOfflineTest, WarmsUpAgainWhenTheStorageIsBack) {
  auto c = StartAndLoseTheStorage();
  ASSERT_TRUE(c);
  ASSERT_EQ(server_->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return CountLines(logs_, "cache was warmed up in ") == 2; }, 60s)) << logs_.All();
  EXPECT_EQ(CountLines(logs_, "ONLINE mode"), 2u);
  EXPECT_TRUE(logs_.Has("storage was connected successfuly"));
  EXPECT_FALSE(c->IsOffline());
  EXPECT_EQ(Announced(), std::vector<bool>({false, true, false}));
  EXPECT_TRUE(FromMemory(*c, [&] { EXPECT_TRUE(c->GetSessionByCard(ctx_, "A")); }));
}

// A storage that hangs or comes back as another store.

class CacheStorageFaultsTest : public CacheTest {
 protected:
  // Hangs the server until Resume or the end of the test.
  void Pause() {
    server_->Pause();
    paused_ = true;
  }
  void Resume() {
    server_->Resume();
    paused_ = false;
  }
  void TearDown() override {
    if (paused_) Resume();
  }

  // What a storage call made during the hang returned, waited for at most
  // 20 s; the hang ends when it has not returned by then.
  base::Error ReturnedDuringTheHang(std::function<base::Error()> call) {
    auto returned = std::async(std::launch::async, std::move(call));
    if (returned.wait_for(20s) != std::future_status::ready) {
      Resume();
      return base::NewError("still waiting for the storage");
    }
    return returned.get();
  }

  bool paused_ = false;
};

TEST_F(CacheStorageFaultsTest, AHungStorageIsNoticedAtTheNextCheckAndCallsEndAtTheirDeadline) {
  Put(MakeSession("S-A", model::SessionStatus::Active, "A"));
  auto c = StartCache();
  ASSERT_TRUE(c);
  // The registry rewrites its record while etcd hangs; that must hold up nothing.
  auto backend = std::dynamic_pointer_cast<etcdstore::Backend>(store_);
  ASSERT_TRUE(backend);
  auto service = std::make_shared<model::Service>();
  service->ID = "gw-hung";
  auto [registered, unregister] = base::WithCancel(ctx_);
  ASSERT_EQ(store_->RegisterService(registered, service), nullptr);
  ASSERT_TRUE(Eventually([&] { return CountLines(logs_, "update service complete") == 2; })) << logs_.All();
  const size_t warmed = CountLines(logs_, "cache was warmed up in ");
  const size_t mark = logs_.Lines().size();

  Pause();
  ASSERT_EQ(backend->UpdateService(registered, service), nullptr);
  ASSERT_TRUE(Eventually([&] { return CountLines(LinesSince(mark), "start update service") == 1; }));
  struct Call {
    std::string name;
    std::function<base::Error()> call;
  };
  const std::vector<Call> calls = {
      {"Get",
       [&] {
         auto version = store_->Get(ctx_, "/store/version");
         return version ? nullptr : version.error();
       }},
      {"Set", [&] { return store_->Set(ctx_, "/store/hung", "1"); }},
      {"UpdateSession", [&] { return store_->UpdateSession(ctx_, MakeSession("S-H", model::SessionStatus::Active)); }},
  };
  for (const auto& tc : calls) {
    SCOPED_TRACE(tc.name);
    auto err = ReturnedDuringTheHang(tc.call);
    EXPECT_EQ(err, base::ErrDeadlineExceeded) << base::ErrorText(err);
  }
  ASSERT_TRUE(Eventually([&] { return CountLines(LinesSince(mark), "OFFLINE mode") == 1; })) << logs_.All();
  auto lines = LinesSince(mark);
  auto first = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_LT(first("storage ping error: context deadline exceeded"), first("OFFLINE mode"));
  EXPECT_TRUE(c->IsOffline());

  Resume();
  ASSERT_TRUE(Eventually([&] {
    return CountLines(LinesSince(mark), "ONLINE mode") == 1 && CountLines(logs_, "cache was warmed up in ") > warmed;
  })) << logs_.All();
  EXPECT_FALSE(c->IsOffline());
  EXPECT_TRUE(FromMemory(*c, [&] { EXPECT_TRUE(c->GetSessionByCard(ctx_, "A")); }));
  unregister();
}

// A storage lost without a reset (host gone, route black-holed) is noticed by
// the checks as a hung one is, and used again once it is heard again.
TEST_F(CacheStorageFaultsTest, AStorageThatFallsSilentIsNoticedAndUsedAgainOnceHeard) {
  testsupport::TcpRelay relay(server_->Endpoint());
  ASSERT_FALSE(relay.Start());
  auto store = connector::NewStorage(ctx_, "etcd://" + relay.Address() + "?dial_timeout=1s&request_timeout=1s");
  ASSERT_TRUE(store) << base::ErrorText(store.error());
  store_ = *store;
  Put(MakeSession("S-A", model::SessionStatus::Active, "A"));
  auto c = StartCache();
  ASSERT_TRUE(c);
  const size_t warmed = CountLines(logs_, "cache was warmed up in ");
  const size_t mark = logs_.Lines().size();

  relay.Silence();
  ASSERT_TRUE(Eventually([&] { return CountLines(LinesSince(mark), "OFFLINE mode") == 1; }, 20s)) << logs_.All();
  EXPECT_TRUE(c->IsOffline());
  EXPECT_TRUE(FromMemory(*c, [&] { EXPECT_TRUE(c->GetSessionByCard(ctx_, "A")); }));

  relay.Resume();
  ASSERT_TRUE(Eventually(
      [&] {
        return CountLines(LinesSince(mark), "ONLINE mode") == 1 &&
               CountLines(logs_, "cache was warmed up in ") > warmed;
      },
      60s))
      << logs_.All();
  EXPECT_FALSE(c->IsOffline());
}

// etcd hangs from half-way through the first warm-up's card stream: nothing
// of what was read is swapped in, the cache stays unwarmed, and a later try
// warms it up with every card once etcd answers again.
TEST_F(CacheStorageFaultsTest, AWarmUpWhoseCardStreamFailsSwapsInNothingAndIsTriedAgain) {
  constexpr int kCards = 300;  // six pages: the stream fails well before its end
  for (int i = 0; i < kCards; ++i) Put(MakeCard("C" + std::to_string(i), ""));
  auto store = std::make_shared<testsupport::AfterFirstCardPage>(store_);
  store->Arm([&] { Pause(); });
  // No check while etcd hangs: the warm-up is tried again, not cancelled by going offline.
  auto made = cache::New(ctx_, {.BatchSize = 50, .Storage = store}, std::chrono::minutes(10));
  ASSERT_TRUE(made);
  auto c = std::dynamic_pointer_cast<cache::LocalCache>(*made);
  ASSERT_TRUE(Eventually([&] { return logs_.Has("cache warm-up failed, tried again in "); }, 60s)) << logs_.All();
  EXPECT_TRUE(logs_.Has("get cards error: context deadline exceeded")) << logs_.All();
  EXPECT_FALSE(c->IsWarm());
  EXPECT_EQ(StatsOf(*c, "cards").Entries, 0);

  Resume();
  ASSERT_TRUE(Eventually([&] { return c->IsWarm(); }, 60s)) << logs_.All();
  std::vector<std::string> missing;
  for (int i = 0; i < kCards; ++i) {
    if (!c->getCard("C" + std::to_string(i))) missing.push_back("C" + std::to_string(i));
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST_F(CacheStorageFaultsTest, AStoreThatLostItsDataIsWatchedAndWarmedUpAfresh) {
  // Checks only at start: the watchers alone must notice the new store.
  auto c = StartCache({}, cache::kDefaultCheckInterval);
  ASSERT_TRUE(c);
  // Cards of the old store, and a revision the new one will not reach soon.
  for (int i = 0; i < 20; ++i) Put(MakeCard("OLD-" + std::to_string(i), ""));
  ASSERT_TRUE(Eventually([&] { return c->getCard("OLD-19").has_value(); }));

  server_->Kill();
  server_->RemoveData();
  ASSERT_EQ(server_->Start(), nullptr) << server_->LogTail();
  Etcdctl({"put", "/store/version", "4"});
  auto session = MakeSession("S-N", model::SessionStatus::Active, "N");
  Etcdctl({"put", "/store/sessions/S-N", *json::Marshal(*session)});
  Etcdctl({"put", "/store/cards/N", *json::Marshal(MakeCard("N", "S-N"))});

  EXPECT_TRUE(Eventually([&] { return c->getSession("S-N").has_value() && c->getCard("N").has_value(); }))
      << logs_.All();
  // A fresh warm-up forgot what only the old store held.
  EXPECT_TRUE(Eventually([&] { return !c->getCard("OLD-0"); })) << logs_.All();
  EXPECT_EQ(CountLines(logs_, "store changed, every watch reopens from revision "), 1u) << logs_.All();
  EXPECT_FALSE(c->IsOffline());
}

TEST_F(CacheStorageFaultsTest, WatchesThatCannotResumeOverACompactedHistoryWarmUpOnceOnTheSameStore) {
  auto c = StartCache({}, cache::kDefaultCheckInterval);
  ASSERT_TRUE(c);
  Put(MakeCard("BEFORE", ""));
  ASSERT_TRUE(Eventually([&] { return c->getCard("BEFORE").has_value(); }));
  const size_t warmed = CountLines(logs_, "cache was warmed up in ");

  // Compacted to the current revision, beyond what the watches saw: those
  // that wait for a change cannot resume from where they stopped once etcd
  // comes back.
  Etcdctl({"put", "/elsewhere/a", "1"});
  Etcdctl({"put", "/elsewhere/b", "1"});
  auto read = testsupport::Etcdctl({server_->Endpoint()}, {"get", "/store/version", "--write-out", "json"});
  const size_t at = read.output.find("\"revision\":");
  ASSERT_NE(at, std::string::npos) << read.output;
  Etcdctl({"compact", std::to_string(std::stoll(read.output.substr(at + 11)))});
  server_->Stop();
  ASSERT_EQ(server_->Start(), nullptr) << server_->LogTail();

  // One fresh read for every watch that found its history gone, and the
  // watches go on.
  EXPECT_TRUE(Eventually([&] { return CountLines(logs_, "cache was warmed up in ") == warmed + 1; })) << logs_.All();
  Put(MakeCard("AFTER", ""));
  EXPECT_TRUE(Eventually([&] { return c->getCard("AFTER").has_value(); })) << logs_.All();
  EXPECT_TRUE(c->getCard("BEFORE").has_value());
  EXPECT_EQ(CountLines(logs_, "cache was warmed up in "), warmed + 1) << logs_.All();
  EXPECT_EQ(CountLines(logs_, "store changed"), 0u) << logs_.All();
  EXPECT_FALSE(c->IsOffline());
}

}  // namespace
