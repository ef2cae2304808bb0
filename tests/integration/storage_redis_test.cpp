// The Redis storage backend against real Redis servers. Tests that share the
// server of TELLORA_REDIS_ADDR with other test binaries use key names of their
// own; those that need the fixed shared keys to themselves (the storage
// version, whole collections, a cut of every subscription) run on a private
// server started here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "json/encode.h"
#include "model/service.h"
#include "model/session.h"
#include "redisstore/client.h"
#include "redisstore/redisstore.h"
#include "support/eventually.h"
#include "support/log_records.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using redisstore::Backend;
using redisstore::Connection;
using redisstore::Reply;
using testsupport::Eventually;

// Upper limit for one wait on a queue, a stream or a log line. A passing test goes on as soon as
// the awaited thing arrives, so a long limit only costs time when something fails.
constexpr base::Duration kDeadline = 30s;

// A plain connection for arranging and inspecting keys by hand.
class Raw {
 public:
  // A failed connection is recorded as a test failure but does not throw; connection_ then stays
  // null and Do has to cope with that.
  explicit Raw(const std::string& address) {
    auto c = Connection::Open(address, 5s);
    EXPECT_TRUE(c) << base::ErrorText(c.error());
    if (c) connection_ = std::move(*c);
  }
  // A missing connection or a failed command yields a default Reply, so callers can read .integer
  // or .text straight from the result. The missing connection was already reported by the
  // constructor and is not reported again.
  Reply Do(const redisstore::Command& command) {
    if (!connection_) return {};
    auto reply = connection_->Do(base::Background(), command);
    EXPECT_TRUE(reply) << command.front() << ": " << base::ErrorText(reply.error());
    return reply ? *reply : Reply{};
  }
  // Tells an absent key (nullopt) from one that holds an empty string.
  std::optional<std::string> Value(const std::string& key) {
    Reply r = Do({"GET", key});
    if (r.IsNil()) return std::nullopt;
    return r.text;
  }

 private:
  std::unique_ptr<Connection> connection_;
};

// Takes the config by value so that New gets the address of a local copy and callers may pass a
// temporary. On failure the error is recorded and null returned, so each caller checks the pointer
// before using it.
std::shared_ptr<Backend> Open(redisstore::Config config) {
  auto backend = redisstore::New(base::Background(), &config);
  EXPECT_TRUE(backend) << base::ErrorText(backend.error());
  return backend ? *backend : nullptr;
}

// The next event on queue for key, passing over other keys' events; none
// when nothing came in time or the queue closed.
std::optional<storage::WatcherEvent> NextFor(const storage::WatcherQueue& queue, const std::string& key) {
  // One deadline covers the whole search, not each event, so a steady flow of events for other
  // keys cannot prolong the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDeadline);
  while (auto event = queue.Recv(ctx)) {
    // Events passed over are taken off the queue for good. A test must therefore ask for keys in
    // the order in which it expects their events.
    if (event->Key == key) {
      cancel();
      return event;
    }
  }
  cancel();
  return std::nullopt;
}

// The sizes of the pages a batch stream delivers until it closes.
template <class T>
std::vector<size_t> PageSizes(base::Result<storage::Batch<T>> batch) {
  EXPECT_TRUE(batch) << base::ErrorText(batch.error());
  std::vector<size_t> sizes;
  // An empty batch has no stream at all, so this yields an empty list, as a failed batch does
  // after its error was recorded.
  if (!batch || !batch->Stream) return sizes;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDeadline);
  while (auto page = batch->Stream->Recv(ctx)) sizes.push_back(page->Records.size());
  // The loop above also ends when the deadline passes. Only a closed stream shows that the sizes
  // collected are complete.
  EXPECT_TRUE(batch->Stream->IsClosed()) << "the stream ended without closing";
  cancel();
  return sizes;
}

// Tests on the server shared with other binaries, under names of their own.
class RedisStoreTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may rely on
  // address_, raw_ and unique_ being set.
  void SetUp() override {
    const char* address = std::getenv("TELLORA_REDIS_ADDR");
    if (address == nullptr) GTEST_SKIP() << "TELLORA_REDIS_ADDR is not set";
    address_ = address;
    raw_ = std::make_unique<Raw>(address_);
    // Every binary on this server needs the same version in place.
    raw_->Do({"SET", "store:version", "4"});
    // The process id keeps binaries running at the same time apart, the test name keeps the tests
    // of one binary apart: process 1234 running EveryLockHasItsKey gets
    // "rs1234EveryLockHasItsKey". Nothing flushes the shared server, so keys without an expiry
    // have to be deleted by the test that made them.
    unique_ = "rs" + std::to_string(getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Builds a new config on each call, so a test can change LockTimeout or ServiceTTL on its copy
  // without touching another backend's settings.
  redisstore::Config Config() const { return redisstore::Config{.Endpoints = address_}; }

  std::string address_;
  std::unique_ptr<Raw> raw_;
  std::string unique_;
};

// Tests that need a server to themselves.
class PrivateRedisTest : public ::testing::Test {
 protected:
  // Starts one server for the whole suite. The variable serves only as a switch here: its address
  // is not used, but without it the suite starts nothing and its tests skip themselves.
  static void SetUpTestSuite() {
    if (std::getenv("TELLORA_REDIS_ADDR") == nullptr) return;
    auto server = std::make_unique<testsupport::RedisServer>();
    if (base::Error err = server->Start()) {
      ADD_FAILURE() << base::ErrorText(err) << "\n" << server->LogTail();
      return;
    }
    // Ownership passes to the static pointer only after a successful start. On the failure path
    // above, the unique_ptr destroys the server and server_ stays null, which SetUp then reports.
    server_ = server.release();
  }
  // Also runs when no server was started; deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Has to come before the null check: without the variable server_ is null as well, and the
    // test should be skipped, not failed.
    if (std::getenv("TELLORA_REDIS_ADDR") == nullptr) GTEST_SKIP() << "TELLORA_REDIS_ADDR is not set";
    ASSERT_NE(server_, nullptr) << "the private redis-server did not start";
    raw_ = std::make_unique<Raw>(server_->Address());
    // The tests of this suite share one server, so each begins by emptying it. This removes the
    // storage version too, which is why that is set again right after. On the server shared with
    // other binaries a flush would destroy their keys.
    raw_->Do({"FLUSHALL"});
    raw_->Do({"SET", "store:version", "4"});
  }
  redisstore::Config Config() const { return redisstore::Config{.Endpoints = server_->Address()}; }

  // Static because the suite's setup runs before any fixture object exists, while gtest creates a
  // new fixture for each test. Null means that no server is running.
  static testsupport::RedisServer* server_;
  std::unique_ptr<Raw> raw_;
};

testsupport::RedisServer* PrivateRedisTest::server_ = nullptr;

// Opening the backend has to succeed in each case, even with a wrong or absent version; the
// mismatch shows up only as the error of the first Ping.
TEST_F(PrivateRedisTest, VersionIsCheckedOnTheFirstOperation) {
  struct Case {
    const char* label;
    std::optional<std::string> stored;
    bool dont_check;
    std::string want_error;  // a prefix of the error text; "" for success
  };
  // The rows with "4" followed by a newline and with "5" show that the comparison is exact. The
  // error quotes the stored value with escapes, so the newline appears as a backslash and an n,
  // which the raw string literal spells out.
  const Case cases[] = {
      {"absent", std::nullopt, false, "can't get storage version: redis: nil"},
      {"ours", "4", false, ""},
      {"another", "5", false, R"(invalid redis storage version "5" expect "4")"},
      {"another quoted", "4\n", false, R"(invalid redis storage version "4\n" expect "4")"},
      {"absent, not checked", std::nullopt, true, ""},
      {"another, not checked", "5", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.stored) {
      raw_->Do({"SET", "store:version", *c.stored});
    } else {
      // Setup and the previous case leave a version behind, so an absent one has to be made by
      // deleting the key.
      raw_->Do({"DEL", "store:version"});
    }
    auto config = Config();
    config.DontCheckVersion = c.dont_check;
    auto backend = Open(config);
    ASSERT_NE(backend, nullptr);
    base::Error err = backend->Ping(base::Background());
    // Success needs a branch of its own: any text starts with the empty prefix, so the check below
    // would accept every error.
    if (c.want_error.empty()) {
      EXPECT_EQ(err, nullptr) << base::ErrorText(err);
    } else {
      EXPECT_TRUE(base::ErrorText(err).starts_with(c.want_error)) << base::ErrorText(err);
    }
  }
}

// One backend goes through all the steps: its first Ping fails for want of a version, the next
// succeeds once the version is there, so the failure must not be remembered. After Close the same
// calls have to fail although the server still runs.
TEST_F(PrivateRedisTest, FailedConnectionIsTriedAgainAndCloseIsFinal) {
  raw_->Do({"DEL", "store:version"});
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(backend->Ping(base::Background()), nullptr);
  raw_->Do({"SET", "store:version", "4"});
  EXPECT_EQ(backend->Ping(base::Background()), nullptr);
  auto version = backend->Version(base::Background());
  ASSERT_TRUE(version) << base::ErrorText(version.error());
  EXPECT_EQ(*version, "4");

  EXPECT_EQ(backend->Close(base::Background()), nullptr);
  EXPECT_NE(backend->Ping(base::Background()), nullptr);
  EXPECT_FALSE(backend->Get(base::Background(), "/store/version"));
}

// Writes under one form of a key and reads under another. "/store/sessions/X" and
// "store:sessions:X" must both end up at the Redis key "store:sessions:X", which the raw
// connection checks independently of the backend.
TEST_F(RedisStoreTest, LogicalAndRedisKeysNameTheSameKey) {
  struct Case {
    std::string written;
    std::string read;
  };
  const std::string id = unique_ + "S";
  const Case cases[] = {
      {"/store/sessions/" + id, "store:sessions:" + id},
      {"store:sessions:" + id, "/store/sessions/" + id},
      {"/store/sessions/" + id, "/store/sessions/" + id},
  };
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written + " -> " + c.read);
    // The cases share one Redis key, so without this the value of the previous case would still be
    // found by the read that expects nothing.
    raw_->Do({"DEL", "store:sessions:" + id});
    auto absent = backend->Get(base::Background(), c.read);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), storage::ErrDataNotFound);

    const std::string value = "value of " + c.written;
    ASSERT_EQ(backend->Set(base::Background(), c.written, value), nullptr);
    EXPECT_EQ(raw_->Value("store:sessions:" + id), value);
    auto got = backend->Get(base::Background(), c.read);
    ASSERT_TRUE(got) << base::ErrorText(got.error());
    EXPECT_EQ(*got, value);
    // Redis answers PTTL with -1 for a key without an expiry and with -2 for a missing key, so
    // this also shows that the key exists.
    EXPECT_EQ(raw_->Do({"PTTL", "store:sessions:" + id}).integer, -1) << "Set gives no expiry";
  }
  raw_->Do({"DEL", "store:sessions:" + id});
}

// Keys returns names with the prefix cut off: "store:tasks:" plus a name comes back as the name
// alone. The "store:tasksX" key shares all of the prefix but its separator and must not be listed;
// with as many characters cut off it would read as the bare unique name and spoil the set.
TEST_F(RedisStoreTest, KeysListsTheNamesUnderAPrefix) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  raw_->Do({"SET", "store:tasks:" + unique_ + "C1", "null"});
  raw_->Do({"SET", "store:tasks:" + unique_ + "C2", "null"});
  raw_->Do({"SET", "store:tasksX" + unique_, "null"});
  auto names = backend->Keys(base::Background(), "/store/tasks/");
  ASSERT_TRUE(names) << base::ErrorText(names.error());
  std::set<std::string> ours;
  for (const auto& name : *names) {
    EXPECT_FALSE(name.starts_with("store")) << name;
    // Other binaries may have tasks on this server, so only names of this test are compared.
    if (name.starts_with(unique_)) ours.insert(name);
  }
  EXPECT_EQ(ours, (std::set<std::string>{unique_ + "C1", unique_ + "C2"}));
  raw_->Do({"DEL", "store:tasks:" + unique_ + "C1", "store:tasks:" + unique_ + "C2", "store:tasksX" + unique_});
}

// Takes and releases each kind of lock and looks at its key in between. LockPrefix puts its
// argument behind "lock:" unchanged, slashes included, unlike data keys, whose slashes become
// colons.
TEST_F(RedisStoreTest, EveryLockHasItsKey) {
  auto config = Config();
  config.LockTimeout = 20s;
  auto backend = Open(config);
  ASSERT_NE(backend, nullptr);
  const auto ctx = base::Background();
  const std::string u = unique_;
  struct Case {
    std::string key;
    std::function<base::Error()> lock;
    std::function<base::Error()> unlock;
  };
  const Case cases[] = {
      {"lock:sessions/" + u, [&] { return backend->LockSession(ctx, u); },
       [&] { return backend->UnlockSession(ctx, u); }},
      {"lock:cards/" + u, [&] { return backend->LockCard(ctx, u); }, [&] { return backend->UnlockCard(ctx, u); }},
      {"lock:cars/" + u, [&] { return backend->LockCar(ctx, u); }, [&] { return backend->UnlockCar(ctx, u); }},
      {"lock:clients/" + std::to_string(getpid()), [&] { return backend->LockClient(ctx, getpid()); },
       [&] { return backend->UnlockClient(ctx, getpid()); }},
      {"lock:externals/" + u + "/7", [&] { return backend->LockExternalSession(ctx, u, "7"); },
       [&] { return backend->UnlockExternalSession(ctx, u, "7"); }},
      {"lock:/store/x/" + u, [&] { return backend->LockPrefix(ctx, "/store/x/" + u); },
       [&] { return backend->UnLockPrefix(ctx, "/store/x/" + u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(c.lock(), nullptr);
    auto value = raw_->Value(c.key);
    ASSERT_TRUE(value);
    // 16 random bytes in standard Base64.
    EXPECT_EQ(value->size(), 24u);
    // Sixteen bytes are five groups of three with one byte left over. Base64 turns that into six
    // groups of four characters, 24 in all, and pads the last with two equals signs.
    EXPECT_TRUE(value->ends_with("==")) << *value;
    const int64_t pttl = raw_->Do({"PTTL", c.key}).integer;
    EXPECT_GT(pttl, 0);
    // The 20 second LockTimeout in milliseconds; a little of it may already have passed.
    EXPECT_LE(pttl, 20000);
    EXPECT_EQ(c.unlock(), nullptr);
    EXPECT_FALSE(raw_->Value(c.key));
  }
}

// Two backends act as two rival holders, each with its own record of the locks it took.
TEST_F(RedisStoreTest, HeldLockKeepsOthersOutUntilReleased) {
  auto first = Open(Config());
  auto second = Open(Config());
  ASSERT_TRUE(first && second);
  const std::string name = unique_;
  ASSERT_EQ(first->LockPrefix(base::Background(), name), nullptr);
  const std::string held = raw_->Value("lock:" + name).value_or("");

  // Every attempt fails while the first holds it (about five seconds).
  base::Error refused = second->LockPrefix(base::Background(), name);
  EXPECT_TRUE(base::Is(refused, redisstore::ErrLockNotAcquired)) << base::ErrorText(refused);
  EXPECT_EQ(raw_->Value("lock:" + name), held) << "a failed attempt must leave the holder's key alone";
  // Nothing was recorded for the failed attempt.
  EXPECT_TRUE(base::ErrorText(second->UnLockPrefix(base::Background(), name)).starts_with("unlocked prefix"));

  ASSERT_EQ(first->UnLockPrefix(base::Background(), name), nullptr);
  EXPECT_EQ(second->LockPrefix(base::Background(), name), nullptr);
  // The value belongs to one acquisition, not to the lock's name, so the new holder's differs from
  // the earlier one.
  EXPECT_NE(raw_->Value("lock:" + name), held);
  EXPECT_EQ(second->UnLockPrefix(base::Background(), name), nullptr);
}

// Overwriting the key by hand imitates a lock that lapsed and was taken by another holder. The
// release has to compare the stored value with its own, report the lock as expired and leave the
// other's key in place.
TEST_F(RedisStoreTest, ReleaseDeletesOnlyItsOwnValue) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  const std::string name = unique_;
  ASSERT_EQ(backend->LockPrefix(base::Background(), name), nullptr);
  raw_->Do({"SET", "lock:" + name, "someone else"});
  base::Error err = backend->UnLockPrefix(base::Background(), name);
  EXPECT_TRUE(base::Is(err, redisstore::ErrLockExpired)) << base::ErrorText(err);
  EXPECT_EQ(raw_->Value("lock:" + name), "someone else");
  // The plain SET above dropped the lock's expiry and the refused release left the key, so it
  // would otherwise stay on the shared server.
  raw_->Do({"DEL", "lock:" + name});
}

// A name that was never locked and one already released get the same error: a successful release
// also removes the backend's own record of the lock.
TEST_F(RedisStoreTest, UnlockOfANameNotHeldIsRefused) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  const std::string name = unique_ + "/never";
  EXPECT_EQ(base::ErrorText(backend->UnLockPrefix(base::Background(), name)),
            "unlocked prefix [" + name + "] not found");
  ASSERT_EQ(backend->LockPrefix(base::Background(), name), nullptr);
  ASSERT_EQ(backend->UnLockPrefix(base::Background(), name), nullptr);
  EXPECT_EQ(base::ErrorText(backend->UnLockPrefix(base::Background(), name)),
            "unlocked prefix [" + name + "] not found");
}

TEST_F(RedisStoreTest, LockLapsesAfterLockTimeout) {
  auto config = Config();
  config.LockTimeout = 1s;
  auto first = Open(config);
  auto second = Open(config);
  ASSERT_TRUE(first && second);
  const std::string name = unique_;
  ASSERT_EQ(first->LockPrefix(base::Background(), name), nullptr);
  // Never released: the second gets it once the key lapsed, within its attempts.
  EXPECT_EQ(second->LockPrefix(base::Background(), name), nullptr);
  EXPECT_EQ(second->UnLockPrefix(base::Background(), name), nullptr);
  // By now the key is gone altogether, since the second backend released it. The first still has
  // its record of the lock, so it gets the expired error and not "not found".
  EXPECT_TRUE(base::Is(first->UnLockPrefix(base::Background(), name), redisstore::ErrLockExpired));
}

TEST_F(RedisStoreTest, PrefixWatcherReportsWritesAndExpiry) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  storage::WatcherQueue queue(16);
  backend->RegisterWatcher(ctx, "/store/sessions/", queue);
  auto [started_ctx, stop_waiting] = base::WithTimeout(base::Background(), kDeadline);
  // Redis does not keep notifications for later subscribers. A write made before the subscription
  // stands would be lost and the wait for its event would time out.
  ASSERT_EQ(backend->WatchersStarted(started_ctx), nullptr);
  stop_waiting();

  const std::string id = unique_;
  const std::string key = "store:sessions:" + id;
  raw_->Do({"SET", key, R"({"id":"first"})"});
  auto written = NextFor(queue, id);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Prefix, "/store/sessions/" + id);
  EXPECT_EQ(written->Data, R"({"id":"first"})");
  EXPECT_FALSE(written->Deleted);

  // The "expire" that goes with a write with an expiry is no event of its own.
  raw_->Do({"SET", key, R"({"id":"second"})", "PX", "1000"});
  auto rewritten = NextFor(queue, id);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->Data, R"({"id":"second"})");
  EXPECT_FALSE(rewritten->Deleted);
  // NextFor skips other keys' events only. If the expiry set by the write were reported
  // separately, that event would turn up here, not marked as deleted, and fail the checks below.
  auto expired = NextFor(queue, id);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->Deleted);
  EXPECT_EQ(expired->Data, "");
  EXPECT_EQ(expired->Prefix, "/store/sessions/" + id);

  cancel();
  // The prefix watcher closes its queue when its context ends.
  EXPECT_TRUE(Eventually([&] {
    // Sessions written by other binaries may have left events in the queue, so it is emptied
    // before asking whether it is closed.
    while (queue.TryRecv()) {
    }
    return queue.IsClosed();
  }));
}

TEST_F(RedisStoreTest, KeyWatcherReportsThatKeyAlone) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  storage::WatcherQueue queue(16);
  // Without a slash at the end, the path names a single key, here the Redis key made of the unique
  // name and ":zones". Events carry its last part as Key and the whole logical path as Prefix.
  backend->RegisterWatcher(ctx, "/" + unique_ + "/zones", queue);
  auto [started_ctx, stop_waiting] = base::WithTimeout(base::Background(), kDeadline);
  ASSERT_EQ(backend->WatchersStarted(started_ctx), nullptr);
  stop_waiting();

  // Notifications arrive in order: were the longer key reported, it would come first.
  raw_->Do({"SET", unique_ + ":zonesX", "[1]"});
  raw_->Do({"SET", unique_ + ":zones", "[2]"});
  auto [recv_ctx, stop_recv] = base::WithTimeout(base::Background(), kDeadline);
  // Reads the queue directly and not through NextFor, which would silently pass over an event for
  // the longer key.
  auto written = queue.Recv(recv_ctx);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Key, "zones");
  EXPECT_EQ(written->Prefix, "/" + unique_ + "/zones");
  EXPECT_EQ(written->Data, "[2]");
  EXPECT_FALSE(written->Deleted);
  // Deleted only once the write was reported: the watcher reads the value
  // when the notification comes, and a key gone by then is not reported.
  raw_->Do({"DEL", unique_ + ":zones"});
  auto deleted = queue.Recv(recv_ctx);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Key, "zones");
  EXPECT_TRUE(deleted->Deleted);

  cancel();
  raw_->Do({"DEL", unique_ + ":zonesX"});
}

// Needs the private server because the cut below hits every subscriber on it, which would disturb
// other binaries on a shared one.
TEST_F(PrivateRedisTest, WatcherSubscribesAgainAfterALostConnection) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  storage::WatcherQueue queue(16);
  base::Chan<bool> changed(1);
  backend->RegisterStoreChangeWatcher(ctx, changed);
  backend->RegisterWatcher(ctx, "/store/cards/", queue);
  // This one deadline covers both the start of the watchers and the later wait for the change
  // signal, so it is not cancelled in between.
  auto [wait_ctx, stop_waiting] = base::WithTimeout(base::Background(), kDeadline);
  ASSERT_EQ(backend->WatchersStarted(wait_ctx), nullptr);
  EXPECT_FALSE(changed.TryRecv()) << "a first subscription is no store change";

  raw_->Do({"SET", "store:cards:before", "{}"});
  ASSERT_TRUE(NextFor(queue, "before"));

  // Returns the number of connections killed. At least one proves that there was a subscription to
  // cut.
  EXPECT_GE(raw_->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).integer, 1);
  // The signal has to come before the next write: anything written while the subscription is down
  // produces no event.
  ASSERT_TRUE(changed.Recv(wait_ctx)) << "no store change signal after the subscription was cut";
  raw_->Do({"SET", "store:cards:after", "{}"});
  auto after = NextFor(queue, "after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Data, "{}");
  cancel();
}

// With 101 records and pages of 50 the sizes are 50, 50 and 1. A value that does not decode is
// left out of its page, and the page is not filled up from the next: position 60, counted from
// zero, lies in the second page and gives 50, 49, 1, while position 10 gives 49, 50, 1.
TEST_F(PrivateRedisTest, BatchesArePagesOfTheSizeAsked) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  const auto ctx = base::Background();
  using Sizes = std::vector<size_t>;
  struct Case {
    const char* label;
    std::string prefix;
    // A function and not a ready result, because the batch may be read only after the loop has
    // filled the server for its case.
    std::function<Sizes()> read;
    std::optional<size_t> undecodable;  // the listed position of a value that is no JSON
    Sizes want;
  };
  const Case cases[] = {
      {"sessions",
       "store:sessions:",
       [&] { return PageSizes(backend->GetSessionsBatch(ctx, 50)); },
       std::nullopt,
       {50, 50, 1}},
      {"sessions skip what does not decode",
       "store:sessions:",
       [&] { return PageSizes(backend->GetSessionsBatch(ctx, 50)); },
       60,
       {50, 49, 1}},
      {"cards", "store:cards:", [&] { return PageSizes(backend->GetCardsBatch(ctx, 50)); }, std::nullopt, {50, 50, 1}},
      {"cards skip what does not decode",
       "store:cards:",
       [&] { return PageSizes(backend->GetCardsBatch(ctx, 50)); },
       60,
       {50, 49, 1}},
      {"cars skip what does not decode",
       "store:cars:",
       [&] { return PageSizes(backend->GetCarsBatch(ctx, 50)); },
       10,
       {49, 50, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the records of the previous case, and with them the version, which has to be back
    // before the backend is used.
    raw_->Do({"FLUSHALL"});
    raw_->Do({"SET", "store:version", "4"});
    for (int i = 0; i < 101; ++i) raw_->Do({"SET", c.prefix + "r" + std::to_string(i), "{}"});
    if (c.undecodable) {
      // KEYS lists in the same order while the key space stays as it is.
      Reply listed = raw_->Do({"KEYS", c.prefix + "*"});
      ASSERT_EQ(listed.elements.size(), 101u);
      raw_->Do({"SET", listed.elements[*c.undecodable].text, "not json"});
    }
    EXPECT_EQ(c.read(), c.want);
  }
}

// A caller has to test Stream before receiving from it: an empty result is a success with a count
// of zero and no stream, not a stream that closes at once.
TEST_F(PrivateRedisTest, BatchOfNothingHasNoStream) {
  auto backend = Open(Config());
  ASSERT_NE(backend, nullptr);
  auto batch = backend->GetSessionsBatch(base::Background(), 50);
  ASSERT_TRUE(batch) << base::ErrorText(batch.error());
  EXPECT_EQ(batch->Count, 0);
  EXPECT_FALSE(batch->Stream);
}

// Follows a registry record through its life: written after registration, renewed before its two
// seconds run out, then deleted from outside. The renewal may only extend an existing record, so
// after the deletion it has to fail and be counted.
TEST_F(RedisStoreTest, RegistryRecordIsRenewedAndNotRestored) {
  auto config = Config();
  config.ServiceTTL = 2s;
  auto backend = Open(config);
  ASSERT_NE(backend, nullptr);
  auto records = std::make_shared<testsupport::LogRecords>();
  // The context carries a logger that keeps its records, which lets the test wait for renewals by
  // their log text. Cancelling the same context ends the renewals.
  auto [ctx, cancel] = base::WithCancel(testsupport::RecordingContext(records));
  auto service = std::make_shared<model::Service>();
  service->ID = unique_;
  service->Type = model::ServiceType::Gateway;
  const std::string key = "services:runtime:" + unique_;
  EXPECT_FALSE(backend->ServiceRecordWritten());
  ASSERT_EQ(backend->RegisterService(ctx, service), nullptr);

  // The record may appear only after RegisterService has returned, hence the polling.
  ASSERT_TRUE(Eventually([&] { return raw_->Value(key).has_value(); }));
  EXPECT_TRUE(Eventually([&] { return backend->ServiceRecordWritten(); }));
  auto stored = backend->GetService(base::Background(), unique_);
  ASSERT_TRUE(stored) << base::ErrorText(stored.error());
  // The test filled in just the ID and the type, yet the stored record has to read as active.
  EXPECT_EQ((*stored)->State, model::ServiceState::Active);

  // The expiry only ever falls unless it is renewed.
  const int64_t first_pttl = raw_->Do({"PTTL", key}).integer;
  EXPECT_GT(first_pttl, 0);
  EXPECT_TRUE(Eventually([&] { return raw_->Do({"PTTL", key}).integer > first_pttl; }));
  ASSERT_TRUE(records->WaitFor("prolong service expiration", kDeadline));
  EXPECT_TRUE(backend->ServiceRecordWritten());
  EXPECT_EQ(backend->ServiceKeepAliveFailures(), 0);

  raw_->Do({"DEL", key});
  const size_t renewals = records->Count("prolong service expiration");
  // Waits for two more renewals, not one: a renewal already under way when the key was deleted may
  // log after the count was taken. The second one must have begun after the deletion.
  ASSERT_TRUE(records->WaitFor("prolong service expiration", kDeadline, renewals + 2));
  EXPECT_FALSE(raw_->Value(key)) << "a renewal must not bring the record back";
  EXPECT_FALSE(backend->ServiceRecordWritten());
  EXPECT_GE(backend->ServiceKeepAliveFailures(), 1);
  cancel();
  // Waits until the end of the renewals is logged, so that they do not run on past the test.
  ASSERT_TRUE(records->WaitFor("exit due context cancel", kDeadline));
}

}  // namespace
