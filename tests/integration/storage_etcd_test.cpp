// The etcd storage backend against real etcd servers: each test group starts a
// fresh server (the keys are the fixed shared layout, so groups cannot share
// one), and a three-member cluster that loses the member in use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "clog/clog.h"
#include "connector/storage.h"
#include "etcd/client.h"
#include "etcdstore/etcdstore.h"
#include "json/decode.h"
#include "json/encode.h"
#include "support/etcd_server.h"
#include "support/etcd_suite.h"
#include "support/eventually.h"
#include "support/log_records.h"

namespace {

using namespace std::chrono_literals;
using etcdstore::Backend;
using testsupport::EtcdServer;
using testsupport::Eventually;
using testsupport::Field;
using testsupport::LogRecords;

// Reads the steady clock, so a change of the system time during a test cannot bend the measured
// span.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One fresh etcd server per test group, with the storage version in place.
class StorageTest : public testsupport::EtcdSuite {
 protected:
  // Runs once per test group. The election timeout matters to the lease tests: with a higher
  // minimum the server would raise a one-second lease, and LeasesHaveWholeSecondsAndZeroMeansNone
  // could not see a granted TTL of 1.
  static void SetUpTestSuite() {
    LogRecords::Default();
    // A short election timeout lowers etcd's minimum lease TTL to one second,
    // so that the lease a write asks for is the lease it gets.
    EtcdServer::Options options;
    options.extra_args = {"--election-timeout=500"};
    StartServer(options);
  }

  // Gives each test an empty store although the group shares one server. The version key has to be
  // back before a test calls Open, since opening checks it, and the log mark comes last so that
  // the counts a test makes start after this preparation.
  void SetUp() override {
    EtcdSuite::SetUp();
    // Without a running server there is nothing to prepare, and Endpoint() below would dereference
    // a null pointer.
    if (!server_) return;
    etcd::ClientConfig cfg;
    cfg.endpoints = {server_->Endpoint()};
    auto c = etcd::Client::Connect(ctx_, cfg);
    ASSERT_TRUE(c) << base::ErrorText(c.error());
    raw_ = *c;
    // Every key the tests use starts with a slash, so this one prefix clears what the previous
    // test left, locks and service records included.
    ASSERT_TRUE(raw_->DeletePrefix(ctx_, "/"));
    ASSERT_TRUE(raw_->Put(ctx_, "/store/version", "4"));
    logs_.Mark();
  }

  std::string Url(const std::string& query = "") const {
    return "etcd://" + server_->Endpoint() + (query.empty() ? "" : "?" + query);
  }

  // Opens the backend the way services do, by URL, and casts it down so that tests can reach calls
  // of Backend itself. A failed open is reported here with a non-fatal check, because a function
  // returning a value cannot use ASSERT; callers must therefore assert that the pointer is not
  // null before using it.
  std::shared_ptr<Backend> Open(const std::string& query = "") {
    auto s = connector::NewStorage(ctx_, Url(query));
    // The streamed text is evaluated when the check fails and not otherwise, so error() is not
    // asked of a result that holds a value. The same pattern is used throughout the tests.
    EXPECT_TRUE(s) << base::ErrorText(s.error());
    if (!s) return nullptr;
    return std::dynamic_pointer_cast<Backend>(*s);
  }

  // Reads past the backend with the test's own client, so what a test sees is what etcd holds. An
  // absent key gives nullopt quietly; a failed read gives nullopt too, but marks the test as
  // failed.
  std::optional<etcd::KeyValue> Stored(const std::string& key) {
    auto r = raw_->Get(ctx_, key);
    EXPECT_TRUE(r) << base::ErrorText(r.error());
    if (!r || r->kvs.empty()) return std::nullopt;
    return r->kvs.front();
  }

  // Asks for the TTL the lease was granted, not the time it has left, so the answer does not
  // depend on how long the test took to get here. A failed request gives -1, which matches no
  // expected TTL.
  int64_t GrantedTTL(int64_t lease) {
    auto r = raw_->LeaseTimeToLive(ctx_, lease);
    EXPECT_TRUE(r) << base::ErrorText(r.error());
    return r ? r->granted_ttl : -1;
  }

  std::vector<std::string> Endpoints() const { return {server_->Endpoint()}; }

  base::Context ctx_ = base::Background();
  // A connection of the test's own, separate from the backend's, so it goes on working when a test
  // closes the backend or has it lose a lease.
  std::shared_ptr<etcd::Client> raw_;
  // One recorder serves all tests of the process, which is why counts are only meaningful after a
  // Mark.
  LogRecords& logs_ = LogRecords::Default();
};

// NewStorage.

class NewStorageTest : public StorageTest {};

// One URL and what opening it must give. A case with an error leaves check null, because the loop
// moves on before calling it; a case that opens must set check, as calling an empty std::function
// throws.
struct UrlCase {
  std::string name;
  std::string query;
  std::string error;  // "" = opens
  std::function<void(const etcdstore::Config&)> check;
  std::string log;  // a trace line it must write, if any
};

// Opens a storage per case and reads back the resulting configuration. The cases pin down two
// easily broken readings: dont_check_version is switched on by "no", "0" and even an empty value,
// and off by "false" in lower or upper case; and a duration of 0s means the default of 5s, not no
// timeout.
TEST_F(NewStorageTest, ReadsTheUrlParameters) {
  const std::vector<UrlCase> cases = {
      {"lock_timeout is not an etcd parameter", "lock_timeout=10s", "",
       [](const auto& c) { EXPECT_EQ(c.RequestTimeout, 5s); }, ""},
      {"FALSE keeps the version check", "dont_check_version=FALSE", "",
       [](const auto& c) { EXPECT_FALSE(c.DontCheckVersion); }, "set service DontCheckVersion to false"},
      {"false keeps the version check", "dont_check_version=false", "",
       [](const auto& c) { EXPECT_FALSE(c.DontCheckVersion); }, ""},
      {"no skips it", "dont_check_version=no", "", [](const auto& c) { EXPECT_TRUE(c.DontCheckVersion); },
       "set service DontCheckVersion to true"},
      {"0 skips it", "dont_check_version=0", "", [](const auto& c) { EXPECT_TRUE(c.DontCheckVersion); }, ""},
      {"empty skips it", "dont_check_version=", "", [](const auto& c) { EXPECT_TRUE(c.DontCheckVersion); }, ""},
      {"a number without unit", "request_timeout=5", "time: missing unit in duration \"5\"", nullptr, ""},
      {"the first of a repeated parameter", "service_ttl=10s&service_ttl=20s", "",
       [](const auto& c) { EXPECT_EQ(c.TTL, 10s); }, "set service TTL to [10s 20s]"},
      {"0s keeps the default", "request_timeout=0s", "", [](const auto& c) { EXPECT_EQ(c.RequestTimeout, 5s); }, ""},
      {"durations", "dial_timeout=10s&storage_ttl=1h30m", "",
       [](const auto& c) {
         EXPECT_EQ(c.DialTimeout, 10s);
         EXPECT_EQ(c.StorageTTL, 90min);
         // TTL and AutoSyncInterval are not in the query, so these two lines check that setting
         // some durations leaves the defaults of the others alone.
         EXPECT_EQ(c.TTL, 15s);
         EXPECT_EQ(c.AutoSyncInterval, 10h);
       },
       "set DialTimeout to [10s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its own trace line, so lines written by earlier cases must fall before the
    // mark.
    logs_.Mark();
    auto s = connector::NewStorage(ctx_, Url(c.query));
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(base::ErrorText(s.error()), c.error);
      // There is no backend to inspect after an expected failure.
      continue;
    }
    ASSERT_TRUE(s) << base::ErrorText(s.error());
    auto backend = std::dynamic_pointer_cast<Backend>(*s);
    ASSERT_TRUE(backend);
    c.check(backend->GetConfig());
    if (!c.log.empty()) {
      EXPECT_EQ(logs_.Count(c.log), 1u) << c.log;
    }
  }
}

TEST_F(NewStorageTest, TakesEveryEndpointOfTheHostPart) {
  // Names the same server twice, by its own address and as localhost. For an endpoint host:2379
  // this builds "host:2379,localhost:2379"; the port is what follows the first colon, so the
  // endpoint must contain no colon before that one.
  std::string hosts =
      server_->Endpoint() + ",localhost:" + server_->Endpoint().substr(server_->Endpoint().find(':') + 1);
  auto s = connector::NewStorage(ctx_, "etcd://" + hosts);
  ASSERT_TRUE(s) << base::ErrorText(s.error());
  // The configuration keeps the host part as one comma-separated string, in the order given.
  EXPECT_EQ(std::dynamic_pointer_cast<Backend>(*s)->GetConfig().Endpoints, hosts);
  auto record = logs_.Find("set host to [" + hosts + "]");
  ASSERT_TRUE(record);
  EXPECT_EQ(Field(*record, "func"), "storagehelper.etcd");
}

TEST_F(NewStorageTest, RefusesOtherSchemes) {
  // The scheme is compared with its letter case: "ETCD" and "Etcd" are refused with the same error
  // as a different store's scheme.
  for (const std::string url : {"ETCD://127.0.0.1:2379", "Etcd://127.0.0.1:2379", "zk://127.0.0.1:2379"}) {
    auto s = connector::NewStorage(ctx_, url);
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(base::ErrorText(s.error()), "invalid storage scheme") << url;
  }
}

// The stored version must equal "4" byte for byte. A trailing newline is enough to be refused, and
// the message shows it escaped. An absent key has a message of its own, and dont_check_version
// lets both an absent and a differing version through.
TEST_F(NewStorageTest, ChecksTheStorageVersion) {
  struct Case {
    std::optional<std::string> stored;
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"4", "", ""},
      {"4\n", "", "invalid etcd storage version \"4\\n\" expect \"4\""},
      {"3", "", "invalid etcd storage version \"3\" expect \"4\""},
      {std::nullopt, "", "invalid storage version"},
      {std::nullopt, "dont_check_version=true", ""},
      {"5", "dont_check_version=yes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>") + " " + c.query);
    if (c.stored) {
      ASSERT_TRUE(raw_->Put(ctx_, "/store/version", *c.stored));
    } else {
      // The previous case left a value under the key. Absent has to mean deleted, since an empty
      // value would be a version that differs rather than one that is missing.
      ASSERT_TRUE(raw_->Delete(ctx_, "/store/version"));
    }
    auto s = connector::NewStorage(ctx_, Url(c.query));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << base::ErrorText(s.error());
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(base::ErrorText(s.error()), c.error);
    }
  }
}

TEST_F(NewStorageTest, WithoutConfigurationIsInvalid) {
  // A null configuration is turned into an error value, so callers need no check of their own
  // before New.
  auto backend = etcdstore::New(ctx_, nullptr);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), storage::ErrInvalidConfiguration);
}

// Raw access and leases.

class RawTest : public StorageTest {};

TEST_F(RawTest, GetTellsAnEmptyValueFromAnAbsentKey) {
  auto s = Open();
  ASSERT_TRUE(s);
  // A base::Error is true when it holds an error. ASSERT_FALSE on a call that returns one
  // therefore means success, while a call returning a result succeeds when it is true.
  ASSERT_FALSE(s->Set(ctx_, "/store/empty", ""));
  // An empty value is a successful read of an empty string. Callers that treat it as missing would
  // confuse it with ErrDataNotFound, which is kept for a key that does not exist.
  auto empty = s->Get(ctx_, "/store/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto absent = s->Get(ctx_, "/store/absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), storage::ErrDataNotFound);
}

TEST_F(RawTest, KeysCutThePrefixAndOneSlash) {
  auto s = Open();
  ASSERT_TRUE(s);
  // B is written before A, so the expected lists below also show that names come back in key order
  // and not in order of writing.
  for (const char* key : {"/store/tasks/B", "/store/tasks/A", "/store/tasksX"}) ASSERT_FALSE(s->Set(ctx_, key, "null"));
  // With the trailing slash the prefix matches two keys and leaves "A" and "B". Without it
  // "/store/tasksX" matches as well; cutting the prefix leaves "/A", "/B" and "X", and one leading
  // slash is then dropped from the first two. Callers that want only the children must pass the
  // slash.
  auto with_slash = s->Keys(ctx_, "/store/tasks/");
  auto without = s->Keys(ctx_, "/store/tasks");
  ASSERT_TRUE(with_slash && without);
  EXPECT_EQ(*with_slash, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*without, (std::vector<std::string>{"A", "B", "X"}));
  // No match is an empty list and not ErrDataNotFound, unlike a Get of an absent key.
  auto none = s->Keys(ctx_, "/store/none/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RawTest, LeasesHaveWholeSecondsAndZeroMeansNone) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto card = std::make_shared<model::Card>();
  card->ID = "C1";
  // 1900ms is cut down to one whole second, not rounded to two, as etcd leases count in seconds.
  ASSERT_FALSE(s->UpdateCard(ctx_, card, {storage::WithTTL(1900ms)}));
  auto leased = Stored("/store/cards/C1");
  ASSERT_TRUE(leased);
  ASSERT_NE(leased->lease, 0);
  EXPECT_EQ(GrantedTTL(leased->lease), 1);

  card->ID = "C2";
  // Without a TTL option the key is put with lease 0, which in etcd means that it does not expire.
  ASSERT_FALSE(s->UpdateCard(ctx_, card));
  auto plain = Stored("/store/cards/C2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->lease, 0);

  // Every write has a lease of its own.
  card->ID = "C1";
  // Two TTL options in one call: the later one wins, so the lease is granted 20 seconds and not
  // 30.
  ASSERT_FALSE(s->UpdateCard(ctx_, card, {storage::WithTTL(30s), storage::WithTTL(20s)}));
  auto rewritten = Stored("/store/cards/C1");
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten->lease, leased->lease);
  EXPECT_EQ(GrantedTTL(rewritten->lease), 20);
}

TEST_F(RawTest, ReconnectsAfterClose) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Close(ctx_));
  ASSERT_FALSE(s->Close(ctx_));  // closing a closed backend does nothing
  // The backend is closed at this point, yet Ping succeeds: a call after Close opens a connection
  // again instead of failing.
  EXPECT_FALSE(s->Ping(ctx_));
  auto version = s->Version(ctx_);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "4");
}

TEST_F(RawTest, PingRecoversAfterTheServerRestarts) {
  // The short request timeout bounds how long each Ping below waits on a server that does not
  // answer; the default would be 5s a call.
  auto s = Open("request_timeout=1s");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Ping(ctx_));
  server_->Stop();
  EXPECT_TRUE(s->Ping(ctx_));
  // Start returns an error that is null on success. The version read at the end comes from the
  // restarted server, so its data must outlive the stop.
  ASSERT_EQ(server_->Start(), nullptr) << server_->LogTail();
  auto since = std::chrono::steady_clock::now();
  // The client may need some time to find the server again, so the first pings after the restart
  // are allowed to fail. The seconds waited are printed if it does not recover within 20s.
  EXPECT_TRUE(Eventually([&] { return !s->Ping(ctx_); }, 20s)) << Seconds(since) << "s";
  auto version = s->Version(ctx_);
  ASSERT_TRUE(version) << base::ErrorText(version.error());
  EXPECT_EQ(*version, "4");
}

// Locks.

class LockTest : public StorageTest {
 protected:
  // Lists the keys of all who hold or wait for a lock, one key each, below
  // "/services/lock/<name>/". The closing slash keeps "sessions/S1" from also matching
  // "sessions/S10". A name that already ends in a slash is taken as it is, so "sessions/" lists
  // the contenders of all session locks.
  std::vector<std::string> LockKeys(const std::string& name) {
    auto r = raw_->GetPrefix(ctx_, "/services/lock/" + name + (name.ends_with("/") ? "" : "/"));
    std::vector<std::string> keys;
    if (r) {
      for (const auto& kv : r->kvs) keys.push_back(kv.key);
    }
    return keys;
  }

  // The one key of the lock, if it has exactly one.
  std::optional<etcd::KeyValue> OnlyLockKey(const std::string& name) {
    auto r = raw_->GetPrefix(ctx_, "/services/lock/" + name + "/");
    EXPECT_TRUE(r && r->kvs.size() == 1) << name;
    // Returns the whole record and not just the key, because callers compare the lease. With no
    // key or several there is no single lease to speak of, and the check above has already failed
    // the test.
    if (!r || r->kvs.size() != 1) return std::nullopt;
    return r->kvs.front();
  }
};

// The lock is not re-entrant: the same backend asking twice for one name is refused like a
// stranger. The second call waits for the acquire timeout before it fails, and must take its own
// key away without touching the first one.
TEST_F(LockTest, SecondContenderFailsAfterAboutASecond) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->LockSession(ctx_, "S1"));
  auto keys = LockKeys("sessions/S1");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(logs_.Count("prefix is locked"), 1u);

  auto start = std::chrono::steady_clock::now();
  base::Error again = s->LockSession(ctx_, "S1");
  EXPECT_TRUE(again);
  // The bounds are wide on purpose: above 0.8s shows that the caller did wait instead of failing
  // at once, and below 4s that it did not wait for the lock's 60-second lease.
  EXPECT_GT(Seconds(start), 0.8);
  EXPECT_LT(Seconds(start), 4.0);
  EXPECT_EQ(LockKeys("sessions/S1"), keys);  // the first hold stays, the loser's key is gone

  ASSERT_FALSE(s->UnlockSession(ctx_, "S1"));
  EXPECT_TRUE(LockKeys("sessions/S1").empty());
  // Locking the name again after the release shows that the failed attempt left nothing behind,
  // neither in etcd nor in the backend.
  ASSERT_FALSE(s->LockSession(ctx_, "S1"));
  ASSERT_FALSE(s->UnlockSession(ctx_, "S1"));
}

TEST_F(LockTest, UnlockOfANameNeverLocked) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Unlocking something that was not locked is an error and not a silent success, for the typed
  // calls and for the prefix call alike.
  EXPECT_EQ(s->UnlockSession(ctx_, "never"), storage::ErrDataNotFound);
  EXPECT_EQ(s->UnLockPrefix(ctx_, "never"), storage::ErrDataNotFound);
}

// The key names are shared with other services, so a changed name would quietly stop excluding
// them. Each typed lock adds its own directory: a card C1 is "cards/C1", client 42 is
// "clients/42", and an external session is system first, then session.
TEST_F(LockTest, LockNamesFollowTheSharedLayout) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->LockCard(ctx_, "C1"));
  ASSERT_FALSE(s->LockClient(ctx_, 42));
  ASSERT_FALSE(s->LockExternalSession(ctx_, "sys", "S9"));
  // LockPrefix uses the name exactly as given, leading slash included, so the resulting key has
  // two slashes in a row. Tidying them into one would give a different lock.
  ASSERT_FALSE(s->LockPrefix(ctx_, "/store/groups"));
  EXPECT_EQ(LockKeys("cards/C1").size(), 1u);
  EXPECT_EQ(LockKeys("clients/42").size(), 1u);
  EXPECT_EQ(LockKeys("externals/sys/S9").size(), 1u);
  EXPECT_EQ(LockKeys("/store/groups").size(), 1u);  // "/services/lock//store/groups/"
  EXPECT_FALSE(s->UnlockCard(ctx_, "C1"));
  EXPECT_FALSE(s->UnlockClient(ctx_, 42));
  EXPECT_FALSE(s->UnlockExternalSession(ctx_, "sys", "S9"));
  EXPECT_FALSE(s->UnLockPrefix(ctx_, "/store/groups"));
}

// etcdctl stands in for another program that uses the standard etcd lock on the same name. Holding
// and waiting must work in both directions, which holds only if both sides agree on the key layout
// and on who is first.
TEST_F(LockTest, ExcludesEtcdctlLockBothWays) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::string dir = testsupport::MakeTempDir("etcdctl-lock");

  // etcdctl holds the lock: we cannot take it; once it lets go, we can.
  auto holder = testsupport::StartEtcdctl(Endpoints(), {"lock", "/services/lock/sessions/S1"}, dir + "/a.log");
  ASSERT_TRUE(holder) << base::ErrorText(holder.error());
  // etcdctl runs as a separate process, so its key must be seen before we try; otherwise our call
  // could come first and take the lock.
  ASSERT_TRUE(Eventually([&] { return LockKeys("sessions/S1").size() == 1; }, 10s));
  EXPECT_TRUE(s->LockSession(ctx_, "S1"));
  holder->Stop();
  // Its key goes away some time after the stop, so the test waits for that before expecting to get
  // the lock.
  ASSERT_TRUE(Eventually([&] { return LockKeys("sessions/S1").empty(); }, 10s));
  ASSERT_FALSE(s->LockSession(ctx_, "S1"));

  // We hold it: etcdctl waits until we release.
  auto waiter = testsupport::StartEtcdctl(Endpoints(), {"lock", "/services/lock/sessions/S1"}, dir + "/b.log");
  ASSERT_TRUE(waiter) << base::ErrorText(waiter.error());
  // Gives the waiter ample time to print the key if it wrongly got the lock, since a missing line
  // proves nothing right after the start.
  std::this_thread::sleep_for(1500ms);
  // Opens the file anew for each call, because the other process is still writing to it.
  auto read = [&] {
    std::ifstream in(dir + "/b.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read().find("/services/lock/sessions/S1/"), std::string::npos) << read();
  ASSERT_FALSE(s->UnlockSession(ctx_, "S1"));
  // etcdctl prints the full lock key once it owns the lock, so the name followed by a slash in its
  // output is the sign that it got through.
  EXPECT_TRUE(Eventually([&] { return read().find("/services/lock/sessions/S1/") != std::string::npos; }, 10s))
      << read();
  waiter->Stop();
  testsupport::RemoveAll(dir);
}

// Every lock of a connection is put with the connection's one lease of the
// 60 seconds the other services expect of a holder: a lock never released
// lapses once its holder is gone, at once when the holder closes.
TEST_F(LockTest, ALockLivesAsLongAsItsHoldersConnection) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->LockSession(ctx_, "S3"));
  ASSERT_FALSE(s->LockCard(ctx_, "C3"));
  auto session_lock = OnlyLockKey("sessions/S3");
  auto card_lock = OnlyLockKey("cards/C3");
  ASSERT_TRUE(session_lock && card_lock);
  EXPECT_NE(session_lock->lease, 0);
  // Two locks, one lease: losing or revoking that lease therefore drops all locks of the
  // connection together.
  EXPECT_EQ(card_lock->lease, session_lock->lease);
  EXPECT_EQ(GrantedTTL(session_lock->lease), 60);

  // No unlock was called. The keys are checked directly after Close, without polling, so Close
  // itself must have removed them instead of leaving them to run out.
  ASSERT_FALSE(s->Close(ctx_));
  EXPECT_TRUE(LockKeys("sessions/S3").empty());
  EXPECT_TRUE(LockKeys("cards/C3").empty());
  auto other = Open();
  ASSERT_TRUE(other);
  // Another connection gets the name at once, not after the 60 seconds of the old lease.
  EXPECT_FALSE(other->LockSession(ctx_, "S3"));
}

TEST_F(LockTest, ALostLeaseGivesWayToAFreshOne) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->LockSession(ctx_, "S4"));
  auto held = OnlyLockKey("sessions/S4");
  ASSERT_TRUE(held);
  // The lease goes before the connection's keep-alive can notice.
  ASSERT_FALSE(raw_->LeaseRevoke(ctx_, held->lease));
  // etcd deletes the keys attached to a lease when it is revoked, so the lock is gone without its
  // holder having been told.
  EXPECT_TRUE(LockKeys("sessions/S4").empty());
  // The key is already gone, yet unlocking succeeds, because this backend did lock the name. That
  // differs from a name it had not locked, which gives ErrDataNotFound.
  EXPECT_FALSE(s->UnlockSession(ctx_, "S4"));

  // The backend may still remember the old lease here. A lock put with a dead lease is refused by
  // etcd, so the call has to get a new lease and try with that one.
  ASSERT_FALSE(s->LockSession(ctx_, "S4"));
  ASSERT_FALSE(s->LockCard(ctx_, "C4"));
  auto again = OnlyLockKey("sessions/S4");
  auto card = OnlyLockKey("cards/C4");
  ASSERT_TRUE(again && card);
  EXPECT_NE(again->lease, held->lease);
  EXPECT_EQ(card->lease, again->lease);  // the fresh lease is the connection's now
  EXPECT_EQ(GrantedTTL(again->lease), 60);
  // Two locks were taken after the loss, but the change of lease is logged once: the second lock
  // finds the fresh lease already in place.
  EXPECT_EQ(logs_.Count("lock session lease " + std::to_string(held->lease) + " is lost, locks use lease " +
                        std::to_string(again->lease) + " now"),
            1u);
  EXPECT_FALSE(s->UnlockSession(ctx_, "S4"));
  EXPECT_FALSE(s->UnlockCard(ctx_, "C4"));
}

// Every lock of the process shares one key per name, so callers of the
// process exclude each other by name, whichever call they lock with.
TEST_F(LockTest, CallersOfOneProcessExcludeEachOther) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Counts the callers inside the guarded section. fetch_add returns the value before the
  // addition, so anything but 0 means that another caller was inside at the same time.
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  std::atomic<int> done = 0;
  auto section = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(5ms);
    inside.fetch_sub(1);
  };
  // A caller that waited longer than the acquire timeout tries again, up to
  // a bound that only a lock that never frees reaches.
  auto by_lock = [&] {
    // A caller needs five holds and has at most 100 tries for them. A deadline costs a try but no
    // hold. A failed ASSERT leaves just this lambda, so done is not raised for that caller and the
    // check for 4 below fails the test.
    for (int held = 0, tries = 0; held < 5 && tries < 100; ++tries) {
      base::Error err = s->LockSession(ctx_, "S5");
      if (err == base::ErrDeadlineExceeded) continue;
      ASSERT_FALSE(err) << base::ErrorText(err);
      section();
      ASSERT_FALSE(s->UnlockSession(ctx_, "S5"));
      if (++held == 5) ++done;
    }
  };
  // The same loop through the handle: both ways of locking must exclude each other, not only
  // callers of the same kind.
  auto by_handle = [&] {
    for (int held = 0, tries = 0; held < 5 && tries < 100; ++tries) {
      auto lock = s->LockSessionForUpdate(ctx_, "S5", "");
      if (!lock && lock.error() == base::ErrDeadlineExceeded) continue;
      ASSERT_TRUE(lock) << base::ErrorText(lock.error());
      section();
      ASSERT_FALSE((*lock)->Release(ctx_));
      if (++held == 5) ++done;
    }
  };
  // LockSessionForUpdate reads the session along with the lock and fails if it is not stored, so
  // the record must exist. LockSession alone needs no record.
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S5", R"({"id":"S5","status":1})"));
  {
    // Two callers of each kind make four threads. The jthreads join at the end of this block, so
    // the counters below are read after the last caller is finished.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back(by_lock);
      callers.emplace_back(by_handle);
    }
  }
  EXPECT_EQ(done, 4);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(LockKeys("sessions/S5").empty());

  // While one caller holds the name, another gives up after the acquire
  // timeout without touching the holder's key.
  auto lock = s->LockSessionForUpdate(ctx_, "S5", "");
  ASSERT_TRUE(lock) << base::ErrorText(lock.error());
  auto held = LockKeys("sessions/S5");
  ASSERT_EQ(held.size(), 1u);
  // Both ways of locking report the timeout as ErrDeadlineExceeded, the error the loops above
  // retry on, and the holder's key is the same one before and after.
  EXPECT_EQ(s->LockSession(ctx_, "S5"), base::ErrDeadlineExceeded);
  EXPECT_EQ(s->LockSessionForUpdate(ctx_, "S5", "").error(), base::ErrDeadlineExceeded);
  EXPECT_EQ(LockKeys("sessions/S5"), held);
  lock->reset();  // dropping the handle releases the lock
  EXPECT_TRUE(LockKeys("sessions/S5").empty());
  EXPECT_FALSE(s->LockSession(ctx_, "S5"));
  EXPECT_FALSE(s->UnlockSession(ctx_, "S5"));
}

struct HungCase {
  std::string name;
  bool queued;  // etcd stops while our key waits behind etcdctl's, not before it is written
  // Gives the test framework a readable name to print for the parameter.
  friend void PrintTo(const HungCase& c, std::ostream* os) { *os << c.name; }
};

class LockHungEtcdTest : public LockTest, public ::testing::WithParamInterface<HungCase> {};

// An attempt that gives up while etcd hangs cannot delete its key then; it
// is removed once etcd answers again, and nothing is left to block others.
TEST_P(LockHungEtcdTest, AGivenUpAttemptLeavesNoKey) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::string dir = testsupport::MakeTempDir("etcdctl-lock");
  const std::string name = "/services/lock/sessions/S1";
  // Filled in the queued case only. It has to outlive the if below, because the holder must keep
  // the lock while our attempt waits.
  std::optional<testsupport::Process> holder;
  if (GetParam().queued) {
    auto started = testsupport::StartEtcdctl(Endpoints(), {"lock", name}, dir + "/holder.log");
    ASSERT_TRUE(started) << base::ErrorText(started.error());
    holder = std::move(*started);
    ASSERT_TRUE(Eventually([&] { return LockKeys("sessions/S1").size() == 1; }, 10s));
  }
  // Lets the server run again on every way out of the test, a failed ASSERT included. It is
  // declared after the backend and the holder and is thus destroyed before them, so their own
  // clean-up does not meet a paused server.
  struct Resume {
    EtcdServer& server;
    ~Resume() { server.Resume(); }
  } resume_at_end{*server_};

  // Written by the attempt's thread and read after the block below has joined it.
  base::Error err;
  {
    std::jthread attempt;
    if (GetParam().queued) {
      attempt = std::jthread([&] { err = s->LockSession(ctx_, "S1"); });
      // Stopped as soon as our key is queued (were the attempt over by then,
      // it would have deleted its key itself).
      Eventually([&] { return LockKeys("sessions/S1").size() == 2; }, 10s, 5ms);
      server_->Pause();
    } else {
      // Here the server is paused first, so the request that writes the key gets no answer, and
      // the caller cannot know whether the key will appear once the server runs again.
      server_->Pause();
      attempt = std::jthread([&] { err = s->LockSession(ctx_, "S1"); });
    }
  }
  EXPECT_TRUE(err);
  server_->Resume();
  // With the holder's key out of the way, whatever still stands under "sessions/" must come from
  // our attempt.
  if (holder) holder->Stop();

  EXPECT_TRUE(Eventually([&] { return LockKeys("sessions/").empty(); }, 30s)) << LockKeys("sessions/").size();
  // etcdctl takes the lock, runs the command and lets go. Its output proves that an outside
  // program can get the lock, which a leftover key queued ahead of it would prevent.
  auto other = testsupport::Etcdctl(Endpoints(), {"lock", name, "echo", "etcdctl-got-it"}, 30s);
  EXPECT_EQ(other.exit_code, 0) << other.output;
  EXPECT_NE(other.output.find("etcdctl-got-it"), std::string::npos) << other.output;
  testsupport::RemoveAll(dir);
}

// The case names become part of the test names, so they must consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Lock, LockHungEtcdTest,
                         ::testing::Values(HungCase{"StoppedBeforeTheAttempt", false},
                                           HungCase{"StoppedWhileQueued", true}),
                         [](const auto& info) { return info.param.name; });

// Sessions read and written under their lock.

class SessionLockTest : public LockTest {
 protected:
  // The revision the store is at now.
  int64_t StoreRevision() {
    // The header of any read carries the revision of the whole store, not of the key asked for, so
    // a key that is present in every test will do.
    auto r = raw_->Get(ctx_, "/store/version");
    EXPECT_TRUE(r);
    return r ? r->header.revision : -1;
  }
};

TEST_F(SessionLockTest, CommitWritesTheSessionAndItsCardAndUnlocksInOneStep) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(
      raw_->Put(ctx_, "/store/sessions/S1", R"({"id":"S1","status":1,"card":{"id":"C1"},"tariff_selector":1})"));
  // The card read with the lock.
  auto lock = s->LockSessionForUpdate(ctx_, "S1", "C1");
  ASSERT_TRUE(lock) << base::ErrorText(lock.error());
  const auto& current = (*lock)->Current();
  // The handle holds the session as it was read together with the lock, and the revision it had
  // then. Commit compares against that revision.
  EXPECT_EQ(current.Session->TariffSelector, 1u);
  EXPECT_EQ(current.Revision, Stored("/store/sessions/S1")->mod_revision);
  ASSERT_EQ(LockKeys("sessions/S1").size(), 1u);

  // Changes a copy: Current is what was read, and the new content is handed to Commit separately.
  model::Session changed = *current.Session;
  changed.TariffSelector = 3;
  ASSERT_FALSE((*lock)->Commit(ctx_, changed));
  auto session = Stored("/store/sessions/S1");
  auto card = Stored("/store/cards/C1");
  ASSERT_TRUE(session && card);
  EXPECT_NE(session->value.find(R"("tariff_selector":3)"), std::string::npos) << session->value;
  EXPECT_NE(card->value.find(R"("session_id":"S1")"), std::string::npos) << card->value;
  EXPECT_EQ(session->lease, 0);
  EXPECT_EQ(card->lease, 0);
  EXPECT_TRUE(LockKeys("sessions/S1").empty());
  // The session, its card and the lock's release are one revision.
  EXPECT_EQ(card->mod_revision, session->mod_revision);
  // If the session were written at revision 12 and the lock key deleted in a request of its own,
  // the store would be at 13 here. Equal revisions show that no moment exists in which the session
  // is written but still locked, or unlocked but not yet written.
  EXPECT_EQ(StoreRevision(), session->mod_revision);
  EXPECT_EQ(logs_.Count("session update complete"), 1u);
  EXPECT_EQ(logs_.Count("card info update complete"), 1u);

  // The handle is spent: nothing more is written through it.
  changed.TariffSelector = 4;
  // A spent handle answers further calls with an error, and the unchanged revision below shows
  // that the second commit did not reach the store.
  EXPECT_TRUE((*lock)->Commit(ctx_, changed));
  EXPECT_TRUE((*lock)->Release(ctx_));
  EXPECT_EQ(Stored("/store/sessions/S1")->mod_revision, session->mod_revision);
}

TEST_F(SessionLockTest, ACommitAfterSomeoneElsesWriteWritesNothing) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", R"({"id":"S1","status":1,"card":{"id":"C1"}})"));
  // An empty card ID means that no card is read with the lock; only the session's revision is
  // remembered.
  auto lock = s->LockSessionForUpdate(ctx_, "S1", "");
  ASSERT_TRUE(lock) << base::ErrorText(lock.error());

  // Another service that does not take the lock writes meanwhile.
  const std::string theirs = R"({"id":"S1","status":1,"tariff_selector":2})";
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", theirs));
  model::Session mine = *(*lock)->Current().Session;
  mine.TariffSelector = 3;
  // The lock was held the whole time, but it binds only those who take it. The revision check is
  // what catches a writer who does not, and the other writer's data stays.
  EXPECT_EQ((*lock)->Commit(ctx_, mine), storage::ErrRevisionMismatch);
  EXPECT_EQ(Stored("/store/sessions/S1")->value, theirs);
  EXPECT_FALSE(Stored("/store/cards/C1"));
  // The lock is released by a refused commit as well, so a caller may start over with a new
  // LockSessionForUpdate without calling Release first.
  EXPECT_TRUE(LockKeys("sessions/S1").empty());
  EXPECT_EQ(logs_.Count("session update complete"), 0u);
}

// A card read with the lock and handed to another session before the commit:
// nothing is written then, and the next try leaves the card to its session.
TEST_F(SessionLockTest, ACardHandedOverAfterItWasReadWithTheLockFencesTheCommit) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", R"({"id":"S1","status":1,"card":{"id":"C1"}})"));
  ASSERT_TRUE(raw_->Put(ctx_, "/store/cards/C1", R"({"id":"C1","session_id":"S1"})"));
  // Naming the card makes its revision part of the commit's conditions, next to the session's.
  auto lock = s->LockSessionForUpdate(ctx_, "S1", "C1");
  ASSERT_TRUE(lock) << base::ErrorText(lock.error());
  const std::string handed = R"({"id":"C1","session_id":"S2"})";
  ASSERT_TRUE(raw_->Put(ctx_, "/store/cards/C1", handed));
  model::Session mine = *(*lock)->Current().Session;
  mine.TariffSelector = 5;
  // Nobody touched the session key, so the mismatch can only come from the card.
  EXPECT_EQ((*lock)->Commit(ctx_, mine), storage::ErrRevisionMismatch);
  EXPECT_EQ(Stored("/store/sessions/S1")->value.find("tariff_selector"), std::string::npos);
  EXPECT_TRUE(LockKeys("sessions/S1").empty());

  auto again = s->LockSessionForUpdate(ctx_, "S1", "C1");
  ASSERT_TRUE(again) << base::ErrorText(again.error());
  // This time the card was read as already belonging to S2, so the commit succeeds, writes the
  // session and skips the card. The content comes from the first handle's copy; what is fenced is
  // the revision that the second handle read.
  ASSERT_FALSE((*again)->Commit(ctx_, mine));
  EXPECT_NE(Stored("/store/sessions/S1")->value.find(R"("tariff_selector":5)"), std::string::npos);
  EXPECT_EQ(Stored("/store/cards/C1")->value, handed);
}

// The card record of an active session is written as UpdateSession writes
// it, unless it names another session by the time of the commit.
TEST_F(SessionLockTest, TheCardIsWrittenUnlessItNamesAnotherSession) {
  // The stored value is put after the lock is taken, and written tells whether the commit must
  // replace it. An undecodable record names no other session and is therefore overwritten.
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // the card record at commit time; none: absent
    bool written;
  };
  const std::vector<Case> cases = {
      {"Absent", std::nullopt, true},
      {"NamesNoSession", R"({"id":"C1","session_id":""})", true},
      {"NamesThisSession", R"({"id":"C1","session_id":"S1","status":2})", true},
      {"Undecodable", "{", true},
      {"NamesAnotherSession", R"({"id":"C1","session_id":"S2"})", false},
  };
  auto s = Open();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own state of the card, and the commit of the case before has usually
    // left a record.
    ASSERT_TRUE(raw_->DeletePrefix(ctx_, "/store/cards/"));
    ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", R"({"id":"S1","status":1,"card":{"id":"C1"}})"));
    // The card is deliberately not named here. Had it been read with the lock, the write that
    // follows would make the commit fail with ErrRevisionMismatch instead of letting it decide by
    // the card's content.
    auto lock = s->LockSessionForUpdate(ctx_, "S1", "");
    ASSERT_TRUE(lock) << base::ErrorText(lock.error());
    // Handed over between the lock and the commit.
    if (c.stored) {
      ASSERT_TRUE(raw_->Put(ctx_, "/store/cards/C1", *c.stored));
    }
    // Kept for the case in which the card must stay untouched; in the first case it is empty and
    // is not dereferenced.
    auto before = Stored("/store/cards/C1");

    model::Session mine = *(*lock)->Current().Session;
    mine.TariffSelector = 5;
    ASSERT_FALSE((*lock)->Commit(ctx_, mine));
    auto session = Stored("/store/sessions/S1");
    ASSERT_TRUE(session);
    EXPECT_NE(session->value.find(R"("tariff_selector":5)"), std::string::npos) << session->value;
    auto card = Stored("/store/cards/C1");
    ASSERT_TRUE(card);
    if (c.written) {
      model::Card stored;
      ASSERT_FALSE(json::Unmarshal(card->value, stored)) << card->value;
      EXPECT_EQ(stored.Session, "S1");
      EXPECT_EQ(stored.Status, model::Card{}.Status);  // the session's copy, not what was there
      EXPECT_EQ(card->mod_revision, session->mod_revision);
    } else {
      EXPECT_EQ(card->value, before->value);
      // The revision is compared as well as the value, because writing back identical content
      // would pass the first check and still wake up watchers.
      EXPECT_EQ(card->mod_revision, before->mod_revision);
    }
    EXPECT_TRUE(LockKeys("sessions/S1").empty());
  }
}

// The lock is taken before the session is read, so each failure after that point has to give the
// lock back. All failures here check that no key remains under the name.
TEST_F(SessionLockTest, WhatCannotBeLockedOrWrittenLeavesNoLockBehind) {
  auto s = Open();
  ASSERT_TRUE(s);
  // A session that is not stored.
  EXPECT_EQ(s->LockSessionForUpdate(ctx_, "S9", "").error(), storage::ErrDataNotFound);
  EXPECT_TRUE(LockKeys("sessions/S9").empty());
  EXPECT_EQ(s->LockSessionForUpdate(ctx_, "", "").error(), storage::ErrInvalidSessionID);

  // One that does not decode.
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S8", "{"));
  auto undecodable = s->LockSessionForUpdate(ctx_, "S8", "");
  ASSERT_FALSE(undecodable);
  // A record that is there but cannot be decoded must not look like a missing one, or a caller
  // might go on to create it anew.
  EXPECT_NE(undecodable.error(), storage::ErrDataNotFound);
  EXPECT_TRUE(LockKeys("sessions/S8").empty());

  // A commit of another session, or of a card without an ID, writes nothing.
  const std::string stored = R"({"id":"S1","status":1})";
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", stored));
  // A change that makes the session unfit for the commit, and the error that must result. The
  // first would write under a key that this lock does not protect, the second has no key for the
  // card.
  struct Case {
    std::string name;
    std::function<void(model::Session&)> change;
    base::Error err;
  };
  const std::vector<Case> cases = {
      {"AnotherSession", [](model::Session& m) { m.ID = "S2"; }, storage::ErrInvalidSessionID},
      {"CardWithoutID", [](model::Session& m) { m.Card = model::Card{}; }, storage::ErrInvalidCardID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = s->LockSessionForUpdate(ctx_, "S1", "");
    ASSERT_TRUE(lock) << base::ErrorText(lock.error());
    model::Session mine = *(*lock)->Current().Session;
    c.change(mine);
    EXPECT_EQ((*lock)->Commit(ctx_, mine), c.err);
    EXPECT_EQ(Stored("/store/sessions/S1")->value, stored);
    EXPECT_FALSE(Stored("/store/sessions/S2"));
    EXPECT_TRUE(LockKeys("sessions/S1").empty());
  }

  // The names are free again.
  EXPECT_FALSE(s->LockSession(ctx_, "S9"));
  EXPECT_FALSE(s->UnlockSession(ctx_, "S9"));
  EXPECT_FALSE(s->LockSession(ctx_, "S8"));
  EXPECT_FALSE(s->UnlockSession(ctx_, "S8"));
}

// After a wait the session is read once the lock is ours, not as it was
// while another holder still had it.
TEST_F(SessionLockTest, AfterAWaitTheSessionIsReadUnderTheLock) {
  auto s = Open();
  // A second backend has a connection of its own, so the waiter queues behind a holder that is not
  // part of its own process state.
  auto holder = Open();
  ASSERT_TRUE(s && holder);
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", R"({"id":"S1","status":1,"tariff_selector":1})"));
  ASSERT_FALSE(holder->LockSession(ctx_, "S1"));

  // Starts out as an error so that the variable has a value before the thread assigns the real
  // result. The thread is joined at the end of the block, before the result is read.
  base::Result<std::unique_ptr<storage::SessionLock>> lock = base::Fail(base::ErrCanceled);
  {
    std::jthread waiter([&] { lock = s->LockSessionForUpdate(ctx_, "S1", ""); });
    // The holder writes and lets go as soon as the waiter queues behind it
    // (the waiter gives up after the acquire timeout).
    ASSERT_TRUE(Eventually([&] { return LockKeys("sessions/S1").size() == 2; }, 10s, 2ms));
    // The write comes before the unlock. A waiter that read the session when it started to queue
    // would see selector 1; one that reads after getting the lock sees 2.
    ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", R"({"id":"S1","status":1,"tariff_selector":2})"));
    ASSERT_FALSE(holder->UnlockSession(ctx_, "S1"));
  }
  ASSERT_TRUE(lock) << base::ErrorText(lock.error());
  EXPECT_EQ((*lock)->Current().Session->TariffSelector, 2u);
  EXPECT_EQ((*lock)->Current().Revision, Stored("/store/sessions/S1")->mod_revision);
  ASSERT_FALSE((*lock)->Release(ctx_));
  EXPECT_TRUE(LockKeys("sessions/S1").empty());
}

// Watchers.

class WatcherTest : public StorageTest {
 protected:
  // Waits for one event, but not longer than the timeout, so a lost event fails the test instead
  // of hanging it. The context is cancelled by hand after the wait to give its timer back.
  std::optional<storage::WatcherEvent> Next(storage::WatcherQueue& queue, base::Duration timeout = 10s) {
    auto [ctx, cancel] = base::WithTimeout(ctx_, timeout);
    auto event = queue.Recv(ctx);
    cancel();
    return event;
  }
};

TEST_F(WatcherTest, ReportsWritesAndExpiriesUnderThePrefix) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  storage::WatcherQueue queue(10);
  s->RegisterWatcher(ctx, "/store/sessions/", queue);
  // Registering returns before the watch is open in etcd. A write made in between would not be
  // reported, so tests wait for this line before they write.
  ASSERT_TRUE(logs_.WaitFor("start watching prefix /store/sessions/", 5s));

  auto session = std::make_shared<model::Session>();
  session->ID = "S1";
  // The two-second lease provides the second event: when it runs out, etcd deletes the key and the
  // watcher must report that like any other deletion.
  ASSERT_FALSE(s->UpdateSession(ctx_, session, {storage::WithTTL(2s)}));
  auto put = Next(queue);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->Prefix, "/store/sessions/");
  EXPECT_EQ(put->Key, "S1");
  EXPECT_EQ(put->Data, *json::Marshal(*session));
  EXPECT_FALSE(put->Deleted);
  auto line = logs_.Find("watcher get event [PUT] for [/store/sessions/S1]");
  ASSERT_TRUE(line);
  EXPECT_EQ(Field(*line, "func"), "etcdhelper.RegisterWatcher.worker");

  // Gets more time than the two seconds of the lease, since etcd removes expired keys with some
  // delay.
  auto expired = Next(queue, 15s);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->Key, "S1");
  EXPECT_TRUE(expired->Deleted);
  // A deletion carries just the key. A receiver that needs the last content must have kept it from
  // the earlier event.
  EXPECT_TRUE(expired->Data.empty());

  cancel();
  EXPECT_TRUE(logs_.WaitFor("exit due context cancel", 5s));
}

TEST_F(WatcherTest, AWatchOnAKeyReportsItWithAnEmptyKey) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  storage::WatcherQueue queue(10);
  // The registered prefix is the full key of a single record, so nothing is left once the prefix
  // is cut from it, and the event's key is empty. Receivers of such a watch have to go by Prefix.
  s->RegisterWatcher(ctx, "/store/zones", queue);
  ASSERT_TRUE(logs_.WaitFor("start watching prefix /store/zones", 5s));
  // The line follows the server's confirmation: the very next write is seen.
  ASSERT_FALSE(s->Set(ctx_, "/store/zones", "[]"));
  auto event = Next(queue);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Prefix, "/store/zones");
  EXPECT_EQ(event->Key, "");
  EXPECT_EQ(event->Data, "[]");
  cancel();
}

TEST_F(WatcherTest, ReopensAfterTheConnectionIsClosed) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  storage::WatcherQueue queue(10);
  s->RegisterWatcher(ctx, "/store/sessions/", queue);
  ASSERT_TRUE(logs_.WaitFor("start watching prefix /store/sessions/", 5s));
  // Closes the connection underneath the running watcher. Its context is still alive, so it is
  // expected to open the watch again by itself.
  ASSERT_FALSE(s->Close(ctx_));
  // Waits for the second such line since the mark; the first one stems from the registration
  // above.
  ASSERT_TRUE(logs_.WaitFor("start watching prefix /store/sessions/", 10s, 2));
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S2", "{}"));
  auto event = Next(queue);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Key, "S2");
  // Reopening happened once, not in a loop.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(logs_.Count("start watching prefix /store/sessions/"), 2u);
  cancel();
}

TEST_F(WatcherTest, NoQueueStartsNothing) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Without a queue there is nobody to deliver to, so the call logs that and returns. No watch may
  // be left running in the background.
  s->RegisterWatcher(ctx_, "/store/cards/", std::nullopt);
  EXPECT_EQ(logs_.Count("watching was skipped due channel is nil"), 1u);
  // Leaves a watcher that was wrongly started time to write its line, since an immediate count of
  // 0 would prove nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs_.Count("start watching prefix /store/cards/"), 0u);
}

// Registry.

class RegistryTest : public StorageTest {
 protected:
  // Writes a service record directly, without a lease and without registering, so that tests can
  // set up states and availability that RegisterService would not produce.
  void PutService(const std::string& id, model::ServiceType type, model::ServiceState state, bool available) {
    model::Service service;
    service.ID = id;
    service.Type = type;
    service.State = state;
    service.Available = available;
    ASSERT_TRUE(raw_->Put(ctx_, "/services/runtime/" + id, *json::Marshal(service)));
  }

  // Registers the gateway record gw1 for as long as ctx lives.
  std::shared_ptr<model::Service> RegisterGateway(Backend& s, const base::Context& ctx) {
    // The object is shared with the backend, which sets its state during registration; it is
    // returned so that tests can check that. The record itself is written some time later, so
    // callers wait for it to appear.
    auto service = std::make_shared<model::Service>();
    service->ID = "gw1";
    service->Type = model::ServiceType::Gateway;
    EXPECT_FALSE(s.RegisterService(ctx, service));
    return service;
  }
};

TEST_F(RegistryTest, KeepsTheRecordAliveAndRewritesItOnALostLease) {
  // A short lifetime lets the test go well past it: without renewals the record would be gone long
  // before the five-second pause below ends.
  auto s = Open("service_ttl=2s");
  ASSERT_TRUE(s);
  // Nothing is registered yet. The flag tells whether the record currently stands in etcd as far
  // as the backend knows, and goes back to false when the lease is lost.
  EXPECT_FALSE(s->ServiceRecordWritten());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto service = RegisterGateway(*s, ctx);
  EXPECT_EQ(service->State, model::ServiceState::Active);

  std::optional<etcd::KeyValue> stored;
  ASSERT_TRUE(Eventually(
      [&] {
        stored = Stored("/services/runtime/gw1");
        return stored && stored->value.find("\"state\":2") != std::string::npos;
      },
      5s));
  ASSERT_NE(stored->lease, 0);
  EXPECT_EQ(GrantedTTL(stored->lease), 2);
  std::this_thread::sleep_for(5s);  // well beyond the TTL: renewed
  ASSERT_TRUE(Stored("/services/runtime/gw1"));
  EXPECT_TRUE(s->ServiceRecordWritten());
  EXPECT_EQ(s->ServiceKeepAliveFailures(), 0);

  // etcdctl takes lease IDs in hexadecimal, while the client gives them as a signed integer.
  std::ostringstream hex;
  hex << std::hex << Stored("/services/runtime/gw1")->lease;
  auto revoke = testsupport::Etcdctl(Endpoints(), {"lease", "revoke", hex.str()});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.output;
  // The renewal notices the missing lease on its own. The backend then has to get a new lease and
  // write the record again, as the old lease cannot be brought back.
  ASSERT_TRUE(logs_.WaitFor("service keepalive error", 10s));
  ASSERT_TRUE(Eventually([&] { return Stored("/services/runtime/gw1").has_value(); }, 5s));
  auto rewritten = Stored("/services/runtime/gw1");
  EXPECT_NE(rewritten->lease, stored->lease);
  EXPECT_TRUE(Eventually([&] { return s->ServiceRecordWritten(); }, 5s));
  // The count of failures stays at 1 after the recovery; it is not reset by the rewritten record.
  EXPECT_EQ(s->ServiceKeepAliveFailures(), 1);

  cancel();
  ASSERT_TRUE(logs_.WaitFor("exit on context cancel", 5s));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !Stored("/services/runtime/gw1").has_value(); }, 8s));
  // After the context is cancelled the record may not outlast its two-second lifetime by much. The
  // wait above is longer than this bound, so a late removal is reported as slow rather than as
  // missing.
  EXPECT_LT(Seconds(start), 5.0);
}

TEST_F(RegistryTest, GetActiveServicePicksOnlyActiveAndAvailable) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetActiveService(ctx_, model::ServiceType::Billing).error(), storage::ErrDataNotFound);
  // Only A qualifies. B is not available, C is not active, G is of another type, and the broken
  // value does not decode; a single wrong filter would let one of them through.
  PutService("A", model::ServiceType::Billing, model::ServiceState::Active, true);
  PutService("B", model::ServiceType::Billing, model::ServiceState::Active, false);
  PutService("C", model::ServiceType::Billing, model::ServiceState::Inactive, true);
  PutService("G", model::ServiceType::Gateway, model::ServiceState::Active, true);
  ASSERT_TRUE(raw_->Put(ctx_, "/services/runtime/broken", "not json"));
  // The pick may differ from call to call, so one correct answer would not show that the others
  // are excluded.
  for (int i = 0; i < 20; ++i) {
    auto picked = s->GetActiveService(ctx_, model::ServiceType::Billing);
    ASSERT_TRUE(picked) << base::ErrorText(picked.error());
    EXPECT_EQ((*picked)->ID, "A");
  }
  EXPECT_EQ(s->GetActiveService(ctx_, model::ServiceType::Stand).error(), storage::ErrDataNotFound);

  PutService("D", model::ServiceType::Billing, model::ServiceState::Active, true);
  std::set<std::string> seen;
  // With two candidates both must turn up eventually. The loop ends as soon as they have, and
  // gives up after 100 picks if one is being ignored.
  for (int i = 0; i < 100 && seen.size() < 2; ++i)
    seen.insert((*s->GetActiveService(ctx_, model::ServiceType::Billing))->ID);
  EXPECT_EQ(seen, (std::set<std::string>{"A", "D"}));
  auto all = s->GetServices(ctx_);
  ASSERT_TRUE(all);
  // GetServices does not filter by state or availability: A, B, C, D and G make five.
  EXPECT_EQ(all->size(), 5u);  // the broken value is skipped
}

// etcd killed for 20 seconds, longer than the record's lifetime: once it is
// back, the record is written again under a lease of its own that is being
// renewed, within seconds rather than at the next 60-second retry.
struct OutageCase {
  std::string name;
  std::string query;
  friend void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryOutageTest : public RegistryTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(RegistryOutageTest, TheRecordIsBackSoonAfterEtcdIs) {
  auto s = Open(GetParam().query);
  ASSERT_TRUE(s);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  RegisterGateway(*s, ctx);
  std::optional<etcd::KeyValue> before;
  ASSERT_TRUE(Eventually(
      [&] {
        before = Stored("/services/runtime/gw1");
        return before && before->value.find("\"state\":2") != std::string::npos;
      },
      10s));

  // Taken before the kill, so that the length of the outage is measured from its start.
  auto killed = std::chrono::steady_clock::now();
  server_->Kill();
  ASSERT_TRUE(logs_.WaitFor("service keepalive error", 30s));  // the lease lapsed
  // While etcd is away the backend must not claim that its record stands.
  EXPECT_FALSE(s->ServiceRecordWritten());
  EXPECT_EQ(s->ServiceKeepAliveFailures(), 1);
  // Waiting for the log line has used up a part of the outage that differs from case to case.
  // Sleeping until a point in time, not for a span, keeps the whole outage at 20 seconds.
  std::this_thread::sleep_until(killed + 20s);
  ASSERT_EQ(server_->Start(), nullptr) << server_->LogTail();

  // The old record outlives the restart on its old lease, which nobody renews.
  std::optional<etcd::KeyValue> after;
  ASSERT_TRUE(Eventually(
      [&] {
        after = Stored("/services/runtime/gw1");
        // The presence of the key alone proves nothing here; only a lease other than the old one
        // shows that the record was written again.
        return after && after->lease != before->lease;
      },
      20s));
  EXPECT_NE(after->value.find("\"state\":2"), std::string::npos) << after->value;
  // A live lease outlives its own lifetime.
  std::this_thread::sleep_for(std::chrono::seconds(GrantedTTL(after->lease)) + 1s);
  auto ttl = raw_->LeaseTimeToLive(ctx_, after->lease);
  ASSERT_TRUE(ttl) << base::ErrorText(ttl.error());
  EXPECT_GT(ttl->ttl, 0);
  auto still = Stored("/services/runtime/gw1");
  ASSERT_TRUE(still);
  // The same lease as before the sleep: the record was kept by renewal, not by being written again
  // and again.
  EXPECT_EQ(still->lease, after->lease);
  EXPECT_TRUE(s->ServiceRecordWritten());
  EXPECT_EQ(logs_.Count("get lease error: etcdserver: requested lease not found"), 0u);
  cancel();
  ASSERT_TRUE(logs_.WaitFor("exit on context cancel", 10s));
}

INSTANTIATE_TEST_SUITE_P(Outages, RegistryOutageTest,
                         ::testing::Values(
                             // The lease lapses late in the outage: the first retry is under way when etcd returns.
                             OutageCase{"DefaultLifetime", ""},
                             // It lapses early: the rewrite and the first retry fail while etcd is away.
                             OutageCase{"ShortLifetime", "service_ttl=4s"}),
                         [](const auto& info) { return info.param.name; });

// Entities.

class EntityTest : public StorageTest {};

TEST_F(EntityTest, UpdateSessionOfAnActiveSessionWritesItsCard) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto session = std::make_shared<model::Session>();
  session->ID = "S1";
  session->Status = model::SessionStatus::Active;
  session->Card = model::Card{};
  session->Card->ID = "C1";
  // The TTL is meant for the session only. The card written along with it has lease 0, so it
  // outlives the session that expires.
  ASSERT_FALSE(s->UpdateSession(ctx_, session, {storage::WithTTL(30s)}));
  // UpdateSession fills in the session ID of the card in the caller's object too, not only in what
  // it stores.
  EXPECT_EQ(session->Card->Session, "S1");

  auto stored_session = Stored("/store/sessions/S1");
  auto stored_card = Stored("/store/cards/C1");
  ASSERT_TRUE(stored_session && stored_card);
  EXPECT_NE(stored_session->lease, 0);
  EXPECT_EQ(stored_card->lease, 0);
  EXPECT_NE(stored_card->value.find("\"session_id\":\"S1\""), std::string::npos) << stored_card->value;

  // The lookup goes through the card record: C1 names session S1, whose record is then read.
  auto by_card = s->GetSessionByCard(ctx_, "C1");
  ASSERT_TRUE(by_card);
  EXPECT_EQ((*by_card)->ID, "S1");

  // Another status: only the session key.
  session->ID = "S2";
  // The same object with new IDs and a closed status: the card is written for an active session,
  // and here there must be none under C2.
  session->Status = model::SessionStatus::Closed;
  session->Card->ID = "C2";
  ASSERT_FALSE(s->UpdateSession(ctx_, session));
  EXPECT_FALSE(Stored("/store/cards/C2"));
  EXPECT_EQ(Stored("/store/sessions/S2")->lease, 0);

  // An empty ID would write to the bare directory key, so both updates refuse it.
  session->ID = "";
  EXPECT_EQ(s->UpdateSession(ctx_, session), storage::ErrInvalidSessionID);
  auto card = std::make_shared<model::Card>();
  EXPECT_EQ(s->UpdateCard(ctx_, card), storage::ErrInvalidCardID);
}

TEST_F(EntityTest, AFencedSessionWriteFailsWhenSomeoneWroteSinceTheRead) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetVersionedSession(ctx_, "S1").error(), storage::ErrDataNotFound);
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1",
                        R"({"id":"S1","status":1,"card":{"id":"C1","session_id":"S1"},"tariff_selector":1})"));
  auto read = s->GetVersionedSession(ctx_, "S1");
  ASSERT_TRUE(read) << base::ErrorText(read.error());
  EXPECT_EQ(read->Revision, Stored("/store/sessions/S1")->mod_revision);
  EXPECT_EQ(read->Session->TariffSelector, 1u);

  // Another service writes between our read and our write.
  const std::string theirs = R"({"id":"S1","status":1,"tariff_selector":2})";
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", theirs));
  read->Session->TariffSelector = 3;
  // WithRevision turns the write into a conditional one: it goes through only if the key still has
  // the revision that was read. Since another write has raised it, neither the session nor its
  // card is stored.
  EXPECT_EQ(s->UpdateSession(ctx_, read->Session, {storage::WithRevision(read->Revision)}),
            storage::ErrRevisionMismatch);
  EXPECT_EQ(Stored("/store/sessions/S1")->value, theirs);
  EXPECT_FALSE(Stored("/store/cards/C1"));  // nor the card of the active session

  // Read again: the write goes through, card included.
  auto again = s->GetVersionedSession(ctx_, "S1");
  ASSERT_TRUE(again);
  again->Session->TariffSelector = 3;
  // The other writer's record has no card, so the card has to be set again for the write to
  // include one.
  again->Session->Card = model::Card{};
  again->Session->Card->ID = "C1";
  ASSERT_FALSE(s->UpdateSession(ctx_, again->Session, {storage::WithRevision(again->Revision)}));
  auto stored = Stored("/store/sessions/S1");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->value.find(R"("tariff_selector":3)"), std::string::npos) << stored->value;
  EXPECT_GT(stored->mod_revision, again->Revision);
  EXPECT_TRUE(Stored("/store/cards/C1"));

  // A fence on a key that is gone fails too: the write never recreates it.
  ASSERT_TRUE(raw_->Delete(ctx_, "/store/sessions/S1"));
  // Uses the revision of the last write, which would have matched a moment ago, so only the
  // deletion can cause the mismatch. In an etcd comparison an absent key has revision 0, which
  // equals no revision read from a stored key.
  EXPECT_EQ(s->UpdateSession(ctx_, again->Session, {storage::WithRevision(stored->mod_revision)}),
            storage::ErrRevisionMismatch);
  EXPECT_FALSE(Stored("/store/sessions/S1"));
}

TEST_F(EntityTest, SessionLookupsThroughCardAndCar) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(raw_->Put(ctx_, "/store/cards/C1", R"({"id":"C1","session_id":""})"));
  ASSERT_TRUE(raw_->Put(ctx_, "/store/cards/C2", R"({"id":"C2","session_id":"S9"})"));
  // Three different gaps give one error: a card without a session, a card whose session is not
  // stored, and a card that does not exist. Callers cannot tell them apart and need not.
  EXPECT_EQ(s->GetSessionByCard(ctx_, "C1").error(), storage::ErrDataNotFound);
  EXPECT_EQ(s->GetSessionByCard(ctx_, "C2").error(), storage::ErrDataNotFound);
  EXPECT_EQ(s->GetSessionByCard(ctx_, "none").error(), storage::ErrDataNotFound);
  model::Car car;
  car.Number = "A123BC";
  car.Session = "S1";
  ASSERT_FALSE(s->UpdateCar(ctx_, car));
  // A car is stored with a lease even without a TTL option: 168 hours, which are 604800 seconds or
  // seven days.
  EXPECT_EQ(GrantedTTL(Stored("/store/cars/A123BC")->lease), 168 * 3600);
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S1", R"({"id":"S1"})"));
  auto by_car = s->GetSessionByCar(ctx_, "A123BC");
  ASSERT_TRUE(by_car);
  EXPECT_EQ((*by_car)->ID, "S1");
}

TEST_F(EntityTest, UpdateClientWritesOneLeasePerKeyInOneTransaction) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto client = std::make_shared<model::Client>();
  client->ID = 7;
  // The second identificator has no ID and could not be given an index key of its own. It is
  // skipped with a log line, and the rest of the client is still written.
  client->Identificators = {{"X1", model::ClientIdentificatorType::CarNumber},
                            {"", model::ClientIdentificatorType::CardUID}};
  ASSERT_FALSE(s->UpdateClient(ctx_, client, {storage::WithTTL(60s)}));
  auto record = Stored("/store/clients/list/7");
  auto index = Stored("/store/clients/car/X1");
  ASSERT_TRUE(record && index);
  EXPECT_EQ(index->value, "7");
  EXPECT_NE(record->lease, 0);
  EXPECT_NE(index->lease, 0);
  // One TTL option, but a lease for each key. The shared revision below shows that the keys
  // themselves still change together, so no reader finds an index without its client.
  EXPECT_NE(record->lease, index->lease);
  EXPECT_EQ(record->mod_revision, index->mod_revision);  // one transaction
  EXPECT_EQ(logs_.Count("empty id with identificator type [CARD UID]"), 1u);

  // Finds the client in two steps: the index key for X1 holds the text "7", and that leads to the
  // record of client 7.
  auto found = s->GetClient(ctx_, {"X1", model::ClientIdentificatorType::CarNumber});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->ID, 7u);

  // Zero counts as no ID, so creating does not assign one but fails.
  client->ID = 0;
  auto created = s->CreateClient(ctx_, client);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), storage::ErrInvalidClientID);
}

TEST_F(EntityTest, RemoveClientDeletesItsKeysTogether) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto client = std::make_shared<model::Client>();
  client->ID = 9;
  client->Card = "C9";
  client->Identificators = {{"C9", model::ClientIdentificatorType::CardTicketID},
                            {"B2", model::ClientIdentificatorType::CarNumber}};
  ASSERT_FALSE(s->UpdateClient(ctx_, client));
  // The card record is not written by UpdateClient here. It is put by hand to show that removing
  // the client also takes the card named in its Card field.
  ASSERT_TRUE(raw_->Put(ctx_, "/store/cards/C9", R"({"id":"C9"})"));
  ASSERT_FALSE(s->RemoveClient(ctx_, 9));
  for (const char* key :
       {"/store/cards/C9", "/store/clients/card/C9", "/store/clients/car/B2", "/store/clients/list/9"}) {
    EXPECT_FALSE(Stored(key)) << key;
  }
  // The second removal finds no record to read the keys from and reports that.
  EXPECT_EQ(s->RemoveClient(ctx_, 9), storage::ErrDataNotFound);
  // An empty client list is reported as ErrDataNotFound, whereas Keys and GetCardTasks return an
  // empty list. Callers have to treat this error as "none".
  EXPECT_EQ(s->GetClients(ctx_).error(), storage::ErrDataNotFound);
}

TEST_F(EntityTest, GetClientIdentificatorsFailsOnANonNumericValue) {
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(raw_->Put(ctx_, "/store/clients/car/A1", "7"));
  ASSERT_TRUE(raw_->Put(ctx_, "/store/clients/car/B2", "9"));
  auto owners = s->GetClientIdentificators(ctx_, model::ClientIdentificatorType::CarNumber);
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, (std::map<std::string, model::ClientID>{{"A1", 7}, {"B2", 9}}));
  // One bad index value fails the whole call instead of being left out, unlike GetServices and
  // GetTasks, which skip what they cannot decode.
  ASSERT_TRUE(raw_->Put(ctx_, "/store/clients/car/C3", "seven"));
  EXPECT_FALSE(s->GetClientIdentificators(ctx_, model::ClientIdentificatorType::CarNumber));
  // An empty index value is an invalid ID and not a missing client, so the error differs from
  // ErrDataNotFound.
  ASSERT_TRUE(raw_->Put(ctx_, "/store/clients/card/E", ""));
  auto empty = s->GetClient(ctx_, {"E", model::ClientIdentificatorType::CardTicketID});
  ASSERT_FALSE(empty);
  EXPECT_EQ(base::ErrorText(empty.error()), "invalid client id");
}

TEST_F(EntityTest, AddEventKeysByItsTime) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto event = std::make_shared<model::Event>();
  // Half a second past noon at an offset of 3 * 3600 = 10800 seconds. The key keeps that offset
  // and drops trailing zeros, which gives "12:00:00.5+03:00"; changing the format would move
  // events to other keys.
  event->Date = base::Time::FromCivil(2024, 1, 2, 12, 0, 0, 500000000, 3 * 3600);
  event->Message = "m";
  ASSERT_FALSE(s->AddEvent(ctx_, event));
  auto stored = Stored("/store/events/2024-01-02T12:00:00.5+03:00");
  ASSERT_TRUE(stored);
  EXPECT_EQ(GrantedTTL(stored->lease), 168 * 3600);

  // An event without a date gets one, and it is set in the caller's object, so the test can work
  // out the key under which it was stored.
  auto unset = std::make_shared<model::Event>();
  ASSERT_FALSE(s->AddEvent(ctx_, unset));
  EXPECT_FALSE(unset->Date.IsZero());
  auto keys = s->GetEventsKeys(ctx_);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_NE(std::ranges::find(*keys, *unset->Date.FormatRFC3339Nano()), keys->end());
}

TEST_F(EntityTest, ExternalSessionsAndBlacklist) {
  auto s = Open();
  ASSERT_TRUE(s);
  model::ExternalSession ext;
  // Both IDs are missing in the first call, and the error shows that the system ID is checked
  // before the session ID.
  EXPECT_EQ(base::ErrorText(s->UpdateExternalSession(ctx_, "", ext)), "invalid external session id");
  ext.SystemID = "sys";
  EXPECT_EQ(base::ErrorText(s->UpdateExternalSession(ctx_, "", ext)), "invalid session id");
  ASSERT_FALSE(s->UpdateExternalSession(ctx_, "S1", ext));
  ASSERT_TRUE(Stored("/store/gate/sys/S1"));
  ASSERT_TRUE(s->GetExternalSession(ctx_, "sys", "S1"));
  ASSERT_FALSE(s->DeleteExternalSession(ctx_, "sys", "S1"));
  EXPECT_EQ(s->GetExternalSession(ctx_, "sys", "S1").error(), storage::ErrDataNotFound);

  ASSERT_FALSE(s->AddBlacklistCard(ctx_, "C1", "stolen"));
  // The reason for blacklisting is kept as plain text. A text that looks like broken JSON must
  // come back unchanged and not fail the list.
  ASSERT_FALSE(s->AddBlacklistCard(ctx_, "C2", "{not json"));
  auto blacklist = s->GetBlacklist(ctx_);
  ASSERT_TRUE(blacklist);
  EXPECT_EQ(*blacklist, (storage::Blacklist{{"C1", "stolen"}, {"C2", "{not json"}}));
  ASSERT_FALSE(s->DeleteBlacklistCard(ctx_, "C1"));
  EXPECT_EQ(s->GetBlacklist(ctx_)->size(), 1u);
}

// Lists.

class ListTest : public StorageTest {
 protected:
  // Decodes the list as it stands in etcd, past the backend. An absent list gives an empty vector.
  std::vector<model::Group> StoredGroups() {
    std::vector<model::Group> groups;
    auto kv = Stored("/store/groups");
    if (kv) {
      EXPECT_FALSE(json::Unmarshal(kv->value, groups));
    }
    return groups;
  }
};

TEST_F(ListTest, GroupCountersChangeUnderTheGroupsLock) {
  auto s = Open();
  ASSERT_TRUE(s);
  // A missing list is an error for a counter change; the list is not created on the way.
  EXPECT_EQ(s->GroupCounterIncrement(ctx_, 5).error(), storage::ErrDataNotFound);  // no list at all
  std::vector<model::Group> groups(2);
  groups[0].ID = 5;
  groups[0].Counter.Value = 3;
  groups[1].ID = 6;
  ASSERT_FALSE(s->UpdateGroups(ctx_, groups));

  // Group 5 starts at 3 and goes to 4, group 6 starts at 0 and goes to -1: the counter is not held
  // at zero. Both live in one record, so each change must leave the other group's value as it is.
  auto up = s->GroupCounterIncrement(ctx_, 5);
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 4);
  auto down = s->GroupCounterDecrement(ctx_, 6);
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, -1);
  EXPECT_EQ(StoredGroups()[0].Counter.Value, 4);
  EXPECT_EQ(StoredGroups()[1].Counter.Value, -1);

  auto before = Stored("/store/groups")->mod_revision;
  EXPECT_EQ(s->GroupCounterIncrement(ctx_, 7).error(), storage::ErrDataNotFound);
  // An unknown group must not cause a write, not even of identical content, which the unchanged
  // revision shows.
  EXPECT_EQ(Stored("/store/groups")->mod_revision, before);

  // Another holder of the groups lock keeps the counter from changing.
  auto other = Open();
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->LockPrefix(ctx_, "/store/groups"));
  // The counter change takes the same groups lock by itself. While another connection holds it,
  // the call gives up with an error and the stored value stays at 4.
  EXPECT_TRUE(s->GroupCounterIncrement(ctx_, 5).error());
  EXPECT_EQ(StoredGroups()[0].Counter.Value, 4);
  ASSERT_FALSE(other->UnLockPrefix(ctx_, "/store/groups"));
}

TEST_F(ListTest, UpdateGroupReplacesOnlyAStoredGroup) {
  auto s = Open();
  ASSERT_TRUE(s);
  std::vector<model::Group> groups(1);
  groups[0].ID = 5;
  groups[0].Description = "old";
  ASSERT_FALSE(s->UpdateGroups(ctx_, groups));
  model::Group absent;
  absent.ID = 8;
  // Updating a group that is not in the list reports success but adds nothing. Callers cannot use
  // it to create a group.
  ASSERT_FALSE(s->UpdateGroup(ctx_, absent));
  EXPECT_EQ(StoredGroups(), groups);
  groups[0].Description = "new";
  ASSERT_FALSE(s->UpdateGroup(ctx_, groups[0]));
  EXPECT_EQ(StoredGroups(), groups);
  auto one = s->GetGroup(ctx_, 5);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Description, "new");
}

TEST_F(ListTest, FreePlaceOperations) {
  auto s = Open();
  ASSERT_TRUE(s);
  // Builds a tariff zone with one virtual zone whose free places start out equal to its total.
  auto zone = [](std::string id, int64_t total) {
    auto tz = std::make_shared<model::TariffZone>();
    tz->ID = id;
    model::VirtualZone vz;
    vz.ID = "V";
    vz.TotalPlaces = total;
    vz.FreePlaces = total;
    tz->VirtualZones.push_back(vz);
    return tz;
  };
  // Both tariff zones have a virtual zone "V", so an operation that looked only at the virtual
  // zone's ID would change the wrong one.
  ASSERT_FALSE(s->UpdateZones(ctx_, {zone("T1", 10), zone("T2", 50)}));

  // Sets 12 free places in a zone of 10. The value is taken as it is and not limited to the total.
  auto set = s->UpdateVirtualZoneFreePlaces(ctx_, "T1", "V", storage::PlacesSet, 12);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)->FreePlaces, 12);
  EXPECT_EQ((*s->GetVirtualZone(ctx_, "T1", "V"))->FreePlaces, 12);
  EXPECT_EQ((*s->GetVirtualZone(ctx_, "T2", "V"))->FreePlaces, 50);
  EXPECT_TRUE(logs_.Find("update free places from [10] to [12]"));

  // Initialising sets the free places back to the total, here 10. The increment two lines further
  // gives 11, so it is not limited by the total either.
  EXPECT_EQ((*s->InitVirtualZoneFreePlaces(ctx_, "T1", "V"))->FreePlaces, 10);
  EXPECT_EQ((*s->VirtualZoneFreePlacesDecrement(ctx_, "T2", "V"))->FreePlaces, 49);
  EXPECT_EQ((*s->VirtualZoneFreePlacesIncrement(ctx_, "T1", "V"))->FreePlaces, 11);

  auto before = Stored("/store/zones")->mod_revision;
  // An operation outside the known ones and an empty zone ID are both invalid data, while an
  // unknown zone is not found. None of the three may rewrite the list, which the revision check
  // covers.
  EXPECT_EQ(s->UpdateVirtualZoneFreePlaces(ctx_, "T1", "V", storage::PlacesOperation(4), 0).error(),
            storage::ErrInvalidData);
  EXPECT_EQ(s->UpdateVirtualZoneFreePlaces(ctx_, "", "V", storage::PlacesSet, 1).error(), storage::ErrInvalidData);
  EXPECT_EQ(s->UpdateVirtualZoneFreePlaces(ctx_, "T3", "V", storage::PlacesSet, 1).error(), storage::ErrDataNotFound);
  EXPECT_EQ(Stored("/store/zones")->mod_revision, before);
}

TEST_F(ListTest, CardTasksUnionAndRemoval) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto task = [](model::UUID id, std::string script) {
    model::Task t;
    t.ID = id;
    t.Script = std::move(script);
    return t;
  };
  auto t1 = model::UUID::New(), t2 = model::UUID::New(), t3 = model::UUID::New();
  auto empty = s->GetCardTasks(ctx_, "C1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_FALSE(s->AddCardTask(ctx_, "C1", {task(t1, "1"), task(t2, "2")}));
  ASSERT_FALSE(s->AddCardTask(ctx_, "C1", {task(t2, "2'"), task(t3, "3")}));
  auto merged = s->GetCardTasks(ctx_, "C1");
  ASSERT_TRUE(merged);
  // The new tasks come first, then the stored ones that were not replaced. Stored were t1 and t2,
  // added are t2 and t3: the result is the new t2, t3, and then t1.
  EXPECT_EQ(*merged, (std::vector<model::Task>{task(t2, "2'"), task(t3, "3"), task(t1, "1")}));

  ASSERT_FALSE(s->DeleteCardTask(ctx_, "C1", {t1, t2, t3}));
  // Removing the last task does not delete the key. It leaves the JSON text null, which reads back
  // as an empty list.
  EXPECT_EQ(Stored("/store/tasks/C1")->value, "null");
  EXPECT_TRUE(s->GetCardTasks(ctx_, "C1")->empty());

  ASSERT_TRUE(raw_->Put(ctx_, "/store/tasks/C2", "not json"));
  ASSERT_FALSE(s->AddCardTask(ctx_, "C3", {task(t1, "1")}));
  auto all = s->GetTasks(ctx_);
  ASSERT_TRUE(all);
  // C1 counts although its list is empty, because its key still exists. C2 is left out as
  // undecodable, so C1 and C3 remain.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->contains("C1") && all->contains("C3"));
  EXPECT_EQ(logs_.Count("unmarshal card [/store/tasks/C2] task error: " +
                        base::ErrorText(json::Unmarshal("not json", *merged))),
            1u);
}

// Batch reads.

class BatchTest : public StorageTest {
 protected:
  // Pads the numbers with zeros, from C0000 on, so that the order of the keys is the order of the
  // numbers.
  void PutCards(int n) {
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "C%04d", i);
      model::Card card;
      card.ID = id;
      ASSERT_TRUE(raw_->Put(ctx_, std::string("/store/cards/") + id, *json::Marshal(card)));
    }
  }
  // Reads the stream to its end and returns the size of each list in order of arrival. Collecting
  // the IDs in a set lets a caller see whether a record was lost or delivered twice. A batch
  // without a stream gives no sizes.
  template <class T>
  std::vector<size_t> Drain(storage::Batch<T>& batch, std::set<std::string>* ids = nullptr) {
    std::vector<size_t> sizes;
    if (!batch.Stream) return sizes;
    while (auto page = batch.Stream->Recv()) {
      sizes.push_back(page->Records.size());
      if (ids) {
        for (const auto& r : page->Records) ids->insert(r->ID);
      }
    }
    return sizes;
  }
};

TEST_F(BatchTest, CardsArriveInListsOfTheBatchSize) {
  auto s = Open();
  ASSERT_TRUE(s);
  struct Case {
    int cards;
    std::vector<size_t> lists;
  };
  int stored = 0;
  // With lists of 50, 101 cards arrive as 50, 50 and 1. For no cards at all there is no stream to
  // read from.
  for (const auto& c : std::vector<Case>{{0, {}}, {1, {1}}, {101, {50, 50, 1}}, {120, {50, 50, 20}}}) {
    SCOPED_TRACE(c.cards);
    ASSERT_TRUE(raw_->DeletePrefix(ctx_, "/store/cards/"));
    PutCards(c.cards);
    stored = c.cards;
    auto batch = s->GetCardsBatch(ctx_, 50);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->Count, c.cards);
    EXPECT_EQ(batch->Stream.has_value(), c.cards > 0);
    std::set<std::string> ids;
    EXPECT_EQ(Drain(*batch, &ids), c.lists);
    // As many different IDs as cards: together with the list sizes this rules out records repeated
    // at the border between two lists.
    EXPECT_EQ(ids.size(), static_cast<size_t>(stored));
  }
}

TEST_F(BatchTest, AnUndecodableSessionIsLeftOutAndLogged) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S" + std::to_string(i), R"({"id":"S)" + std::to_string(i) + "\"}"));
  }
  // Replaces the third of five records with text that does not decode, in the middle of the lists
  // of two.
  ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S2", "{broken"));
  auto batch = s->GetSessionsBatch(ctx_, 2);
  ASSERT_TRUE(batch);
  // The count is of keys, not of records that decode, so it may be higher than the number
  // delivered.
  EXPECT_EQ(batch->Count, 5);
  std::set<std::string> ids;
  Drain(*batch, &ids);
  EXPECT_EQ(ids, (std::set<std::string>{"S0", "S1", "S3", "S4"}));
  model::Session probe;
  // The expected message is built by decoding the same broken text here, so the test does not
  // depend on the decoder's exact wording.
  auto line =
      logs_.Find("unmarshal data [/store/sessions/S2] error: " + base::ErrorText(json::Unmarshal("{broken", probe)));
  ASSERT_TRUE(line);
  EXPECT_EQ(Field(*line, "func"), "etcdhelper.getSessionsRange");
}

TEST_F(BatchTest, SessionsOfALastBatchOfOneAreAllDelivered) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(raw_->Put(ctx_, "/store/sessions/S" + std::to_string(i), "{}"));
  auto batch = s->GetSessionsBatch(ctx_, 2);
  ASSERT_TRUE(batch);
  // Five sessions in lists of two leave one over; a reader that stopped at the last full list
  // would lose it.
  EXPECT_EQ(Drain(*batch), (std::vector<size_t>{2, 2, 1}));
}

// A three-member cluster that loses the member in use.

TEST(StorageClusterTest, KeepsWorkingWhenTheMemberInUseStops) {
  LogRecords& logs = LogRecords::Default();
  logs.Mark();
  testsupport::EtcdCluster cluster(3);
  if (auto err = cluster.Start()) {
    // A cluster that cannot start skips the test only where skipping is allowed; elsewhere it is a
    // failure.
    if (testsupport::AllowSkip()) GTEST_SKIP() << base::ErrorText(err);
    FAIL() << "cluster did not start: " << base::ErrorText(err);
  }
  auto endpoints = cluster.Endpoints();
  auto ctx = base::Background();
  auto put = testsupport::Etcdctl(endpoints, {"put", "/store/version", "4"});
  ASSERT_EQ(put.exit_code, 0) << put.output;
  // The URL names all members, so the client has others to turn to when one is gone.
  auto opened = connector::NewStorage(ctx, "etcd://" + testsupport::JoinEndpoints(endpoints) + "?service_ttl=3s");
  ASSERT_TRUE(opened) << base::ErrorText(opened.error());
  auto s = *opened;

  auto [run, cancel] = base::WithCancel(ctx);
  auto service = std::make_shared<model::Service>();
  service->ID = "gw";
  ASSERT_FALSE(s->RegisterService(run, service));
  storage::WatcherQueue queue(10);
  s->RegisterWatcher(run, "/store/sessions/", queue);
  ASSERT_TRUE(logs.WaitFor("start watching prefix /store/sessions/", 5s));
  // The record must be in place before the member stops, so that what follows tests its renewal
  // and not its first write.
  ASSERT_TRUE(Eventually([&] { return s->GetService(ctx, "gw").has_value(); }, 5s));

  // Two of three members are still a majority, so the cluster goes on accepting writes. Everything
  // opened before this line, the watch and the service's lease included, has to carry on by way of
  // the remaining members.
  cluster.Member(0).Stop();

  auto session = std::make_shared<model::Session>();
  session->ID = "S1";
  // There is no waiting or retrying in the test: the first write after the stop has to succeed
  // within the call itself.
  ASSERT_FALSE(s->UpdateSession(ctx, session));
  auto read = s->GetSession(ctx, "S1");
  ASSERT_TRUE(read) << base::ErrorText(read.error());
  auto [wait, stop_wait] = base::WithTimeout(ctx, 20s);
  // The watcher was registered before the member stopped, so receiving this event shows that the
  // watch survived the loss or was opened again without missing the write.
  auto event = queue.Recv(wait);
  stop_wait();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Key, "S1");
  ASSERT_FALSE(s->LockSession(ctx, "S1"));
  ASSERT_FALSE(s->UnlockSession(ctx, "S1"));

  // With service_ttl=3s two lifetimes are 6 seconds, so after 8 the record can only be there if
  // the renewals went on without the stopped member.
  std::this_thread::sleep_for(8s);  // beyond two service TTLs
  auto record = s->GetService(ctx, "gw");
  ASSERT_TRUE(record) << base::ErrorText(record.error());
  EXPECT_EQ((*record)->State, model::ServiceState::Active);
  // Ends both the registration and the watcher, which share this context.
  cancel();
}

}  // namespace
