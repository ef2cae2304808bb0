// The etcd client against real etcd servers: one member started here (or the
// one named by TELLORA_ETCD_ENDPOINTS) and a three-member cluster that loses
// the member in use, stopped or fallen silent.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "etcd/client.h"
#include "support/etcd_server.h"
#include "support/tcp_relay.h"

namespace etcd {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

// A file that can't be opened yields an empty string and no error, so callers can poll a log that
// its process has not created yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A log file for a background etcdctl, removed with its directory.
struct TempLog {
  std::string dir = testsupport::MakeTempDir("tellora-etcdctl");
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string path = dir + "/etcdctl.log";
  ~TempLog() { testsupport::RemoveAll(dir); }
};

// A context that ends after d.
struct Deadline {
  // Both members are default-constructed first and then assigned together from the returned pair.
  explicit Deadline(base::Duration d) { std::tie(ctx, cancel) = base::WithTimeout(base::Background(), d); }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, and so ends
  // watches or calls still tied to ctx. A test may also call cancel itself earlier, so a second
  // call has to be harmless.
  ~Deadline() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

// Shares one server among the tests of a suite and gives each test its own client and key prefix.
// A derived fixture inherits the static set-up and tear-down, so its suite starts a server again
// through the same static members.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A server of our own, so progress notifications come at a short interval.
    EtcdServer::Options options;
    // At 300 ms a quiet watch hears from the server well within the 10 s that
    // WatchSendsProgressNotifications allows.
    options.extra_args = {"--experimental-watch-progress-notify-interval=300ms"};
    server_ = new EtcdServer(options);
    if (auto err = server_->Start()) {
      // The failure is only recorded here. endpoints_ stays empty, and SetUp turns that into a
      // skip or a failure of each test.
      start_error_ = base::ErrorText(err);
      return;
    }
    endpoints_ = {server_->Endpoint()};
  }
  static void TearDownTestSuite() {
    delete server_;
    // Cleared because the next suite built on this fixture assigns the same static pointer.
    server_ = nullptr;
  }

  void SetUp() override {
    // Both macros return from SetUp, and gtest then leaves out the test body, so no test runs
    // without a server.
    if (endpoints_.empty()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "no etcd: " << start_error_;
      FAIL() << "no etcd server: " << start_error_;
    }
    ClientConfig cfg;
    cfg.endpoints = endpoints_;
    cfg.request_timeout = 5s;
    auto c = Client::Connect(base::Background(), cfg);
    // A fatal failure here also keeps the test body from running, which is why tests use client_
    // without checking it for null.
    ASSERT_TRUE(c) << base::ErrorText(c.error());
    client_ = *c;
    // Every test works below its own prefix.
    prefix_ = std::string("/tellora-test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    // Starts the test from an empty prefix. The tests rely on this when they expect exact key
    // counts, version 1 on a first put, or no previous value.
    ASSERT_TRUE(client_->DeletePrefix(ctx_, prefix_));
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp failed or skipped, and client_ is still null then.
    if (client_) client_->DeletePrefix(ctx_, prefix_);
  }

  // Returns the keys in the order the server sent them, which callers compare with sorted lists. A
  // failed call is recorded as a test failure and gives an empty list, so a caller expecting no
  // keys still fails.
  std::vector<std::string> Keys(const std::string& prefix) {
    auto r = client_->GetPrefix(ctx_, prefix);
    EXPECT_TRUE(r) << base::ErrorText(r.error());
    std::vector<std::string> out;
    if (r) {
      for (const auto& kv : r->kvs) out.push_back(kv.key);
    }
    return out;
  }

  static inline EtcdServer* server_ = nullptr;
  static inline std::vector<std::string> endpoints_;
  static inline std::string start_error_ = "TELLORA_ETCD_ENDPOINTS unset and etcd did not start";

  base::Context ctx_ = base::Background();
  std::shared_ptr<Client> client_;
  std::string prefix_;
};

TEST_F(EtcdClientTest, PutGetAndRanges) {
  for (auto name : {"a", "b", "c", "d"}) ASSERT_TRUE(client_->Put(ctx_, prefix_ + name, std::string("v-") + name));
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "empty", ""));
  // Replaces the final "/" of the prefix with "x". The prefix range runs from ".../" up to but
  // excluding "...0", and "x" sorts after "0", so this key lies outside it.
  ASSERT_TRUE(client_->Put(ctx_, prefix_.substr(0, prefix_.size() - 1) + "x", "outside"));

  auto one = client_->Get(ctx_, prefix_ + "b");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "v-b");
  // A key's version counts its puts since creation, so a single put gives version 1 and equal
  // create and mod revisions.
  EXPECT_EQ(one->kvs[0].version, 1);
  EXPECT_EQ(one->kvs[0].create_revision, one->kvs[0].mod_revision);

  // A key with an empty value is still one result, unlike the absent key below, which is a
  // successful call with no results.
  auto empty = client_->Get(ctx_, prefix_ + "empty");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->kvs.size(), 1u);
  EXPECT_EQ(empty->kvs[0].value, "");

  auto absent = client_->Get(ctx_, prefix_ + "zz");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->kvs.empty());

  EXPECT_EQ(Keys(prefix_),
            (std::vector<std::string>{prefix_ + "a", prefix_ + "b", prefix_ + "c", prefix_ + "d", prefix_ + "empty"}));

  auto limited = client_->GetPrefix(ctx_, prefix_, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->kvs.size(), 2u);
  EXPECT_TRUE(limited->more);
  // count covers the whole range regardless of the limit: a, b, c, d and empty make 5, though only
  // 2 are returned.
  EXPECT_EQ(limited->count, 5);

  RangeOptions keys_only;
  keys_only.keys_only = true;
  // The end key is exclusive, so b to d returns b and c.
  auto range = client_->GetRange(ctx_, prefix_ + "b", prefix_ + "d", keys_only);
  ASSERT_TRUE(range);
  ASSERT_EQ(range->kvs.size(), 2u);
  EXPECT_EQ(range->kvs[0].key, prefix_ + "b");
  EXPECT_EQ(range->kvs[1].key, prefix_ + "c");
  EXPECT_EQ(range->kvs[0].value, "");  // values were not transferred

  // Sorting by creation, newest first, with a limit of 1 picks the key created last in the range.
  // That is "empty": the "x" key was created later but falls outside the prefix.
  RangeOptions newest_first;
  newest_first.range_end = PrefixEnd(prefix_);
  newest_first.sort_target = SortTarget::Create;
  newest_first.sort_order = SortOrder::Descend;
  newest_first.limit = 1;
  auto newest = client_->Get(ctx_, prefix_, newest_first);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->kvs.size(), 1u);
  EXPECT_EQ(newest->kvs[0].key, prefix_ + "empty");

  // The last argument asks for the deleted pairs, which come back in prev_kvs.
  auto del = client_->Delete(ctx_, prefix_ + "a", true);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->deleted, 1);
  ASSERT_EQ(del->prev_kvs.size(), 1u);
  EXPECT_EQ(del->prev_kvs[0].value, "v-a");
  // Deleting an absent key succeeds and reports 0 deleted.
  auto again = client_->Delete(ctx_, prefix_ + "a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deleted, 0);

  auto all = client_->DeletePrefix(ctx_, prefix_);
  ASSERT_TRUE(all);
  // Five keys were put under the prefix and "a" is already gone, which leaves 4.
  EXPECT_EQ(all->deleted, 4);
  EXPECT_TRUE(Keys(prefix_).empty());
  // The key that only shares the prefix's text without its "/" stays.
  std::string outside = prefix_.substr(0, prefix_.size() - 1) + "x";
  auto kept = client_->Get(ctx_, outside);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kvs.size(), 1u);
  // Deleted by hand because TearDown's prefix delete doesn't reach it.
  client_->Delete(ctx_, outside);
}

TEST(PrefixEndTest, NextKeyAfterThePrefix) {
  // The end is the prefix with its last byte raised by one: "/" (0x2f) becomes "0" (0x30). A
  // trailing 0xff can't be raised, so it is dropped and the byte before it is raised, turning
  // "a\xff" into "b". When no byte can be raised, the end is a single zero byte, which etcd reads
  // as "to the end of the key space". It is built with a length because a plain "\0" literal would
  // convert to an empty string.
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"/a/", "/a0"},
      {"abc", "abd"},
      {std::string("a\xff"), "b"},
      {std::string("\xff\xff"), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixEnd(c.prefix), c.end) << c.prefix;
}

TEST_F(EtcdClientTest, TxnTakesTheBranchOfItsCompares) {
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "k", "old"));
  // etcd compares an absent key as having create revision 0, so "create revision equals 0" asks
  // whether the key does not exist: true for "none", false for "k". A lease ID of 0 likewise means
  // that no lease is attached.
  struct Case {
    Compare cmp;
    bool succeeded;
  } cases[] = {
      {Compare::Value(prefix_ + "k", Compare::Result::Equal, "old"), true},
      {Compare::Value(prefix_ + "k", Compare::Result::NotEqual, "old"), false},
      {Compare::Version(prefix_ + "k", Compare::Result::Greater, 0), true},
      {Compare::CreateRevision(prefix_ + "none", Compare::Result::Equal, 0), true},
      {Compare::CreateRevision(prefix_ + "k", Compare::Result::Equal, 0), false},
      {Compare::LeaseID(prefix_ + "k", Compare::Result::Equal, 0), true},
  };
  for (const auto& c : cases) {
    // Each round leaves "k" rewritten or deleted, so it is put back before the next compare.
    ASSERT_TRUE(client_->Put(ctx_, prefix_ + "k", "old"));
    Txn txn;
    txn.If({c.cmp})
        .Then({Op::Put(prefix_ + "k", "then"), Op::Get(prefix_ + "k")})
        .Else({Op::Delete(prefix_ + "k"), Op::Get(prefix_ + "k")});
    auto r = client_->Commit(ctx_, txn);
    ASSERT_TRUE(r) << base::ErrorText(r.error());
    EXPECT_EQ(r->succeeded, c.succeeded) << c.cmp.key;
    ASSERT_EQ(r->responses.size(), 2u);
    // Responses stand in the order of the operations, and a later operation sees the effect of an
    // earlier one in the same transaction. The Get at index 1 therefore returns "then" after the
    // Put and nothing after the Delete.
    const auto& get = std::get<GetResponse>(r->responses[1]);
    if (c.succeeded) {
      // The variant's type shows which branch ran, independently of the succeeded flag.
      EXPECT_TRUE(std::holds_alternative<PutResponse>(r->responses[0]));
      ASSERT_EQ(get.kvs.size(), 1u);
      EXPECT_EQ(get.kvs[0].value, "then");
    } else {
      ASSERT_TRUE(std::holds_alternative<DeleteResponse>(r->responses[0]));
      EXPECT_EQ(std::get<DeleteResponse>(r->responses[0]).deleted, 1);
      EXPECT_TRUE(get.kvs.empty());
    }
  }
}

TEST_F(EtcdClientTest, LeasedKeyExpiresWithoutKeepAliveAndSurvivesWithIt) {
  constexpr int64_t kTTL = 2;
  auto kept = client_->LeaseGrant(ctx_, kTTL);
  auto dropped = client_->LeaseGrant(ctx_, kTTL);
  ASSERT_TRUE(kept && dropped);
  EXPECT_EQ(kept->ttl, kTTL);
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "kept", "1", kept->id));
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "dropped", "1", dropped->id));
  auto got = client_->Get(ctx_, prefix_ + "kept");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].lease, kept->id);

  // The keep-alive has its own cancellable context so that stop() can end it while the client
  // stays in use.
  auto [alive_ctx, stop] = base::WithCancel(base::Background());
  auto renewals = client_->KeepAlive(alive_ctx, kept->id);
  ASSERT_TRUE(renewals) << base::ErrorText(renewals.error());

  // Waits 6 s, three times the TTL of 2 s: "dropped" has expired by then, and "kept" can only be
  // there if it was renewed.
  std::this_thread::sleep_for(std::chrono::seconds(3 * kTTL));
  EXPECT_EQ(Keys(prefix_), std::vector<std::string>{prefix_ + "kept"});
  // The last argument asks for the keys attached to the lease as well.
  auto ttl = client_->LeaseTimeToLive(ctx_, kept->id, true);
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->granted_ttl, kTTL);
  EXPECT_GT(ttl->ttl, 0);
  EXPECT_EQ(ttl->keys, std::vector<std::string>{prefix_ + "kept"});
  // Renewals were reported (the first one at once, then every TTL/3).
  int reported = 0;
  while (renewals->TryRecv()) ++reported;
  // One renewal every 2/3 s over 6 s makes about nine, so a minimum of three leaves room for
  // delays.
  EXPECT_GE(reported, 3);

  auto gone = client_->LeaseTimeToLive(ctx_, dropped->id);
  ASSERT_TRUE(gone);
  // Asking for the time left on a missing lease succeeds with a ttl of -1, whereas renewing it
  // fails with ErrLeaseNotFound.
  EXPECT_EQ(gone->ttl, -1);
  EXPECT_EQ(client_->KeepAliveOnce(ctx_, dropped->id).error(), ErrLeaseNotFound);
  stop();
}

TEST_F(EtcdClientTest, KeepAliveReportsLossOfItsLease) {
  auto lease = client_->LeaseGrant(ctx_, 3);
  ASSERT_TRUE(lease);
  auto renewals = client_->KeepAlive(ctx_, lease->id);
  ASSERT_TRUE(renewals);
  // LeaseRevoke returns an error value that is null on success, hence ASSERT_FALSE. Close, Sync,
  // Lock and Unlock are checked the same way below.
  ASSERT_FALSE(client_->LeaseRevoke(ctx_, lease->id));
  // The channel closes once the task finds the lease gone (within a TTL).
  Deadline d(10s);
  // Drains renewals sent before the loss. The loop ends when the channel closes or the deadline
  // passes, and the two checks after it tell these apart.
  while (renewals->Recv(d.ctx)) {
  }
  EXPECT_TRUE(renewals->IsClosed());
  EXPECT_FALSE(d.ctx.IsDone());
  EXPECT_EQ(client_->LeaseRevoke(ctx_, lease->id), ErrLeaseNotFound);
  EXPECT_EQ(client_->KeepAlive(ctx_, lease->id).error(), ErrLeaseNotFound);
}

// A watch of every key under prefix, once the server has confirmed it.
base::Chan<WatchResponse> ConfirmedPrefixWatch(Client& client, const base::Context& ctx, const std::string& prefix) {
  WatchOptions options;
  options.prefix = true;
  options.created_notify = true;
  auto events = client.Watch(ctx, prefix, options);
  // Blocks until the server has set the watch up. Writes the caller makes afterwards come later
  // than the watch's start and are delivered by it.
  auto created = events.Recv(ctx);
  // A non-fatal check, since ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(created && created->created);
  return events;
}

// Waits for the next response that is not a progress notification.
std::optional<WatchResponse> NextEvents(const base::Chan<WatchResponse>& ch, const base::Context& ctx) {
  // Ends with nullopt when the channel closes or ctx is done. Cancellations are passed on like
  // events, so callers have to check canceled themselves.
  while (auto r = ch.Recv(ctx)) {
    if (!r->IsProgressNotify()) return r;
  }
  return std::nullopt;
}

// Pings watch over a connection while it carries a call or stream, never
// while it is idle: etcd closes a connection pinged without any
// ("too_many_pings", from the third such ping on) and gRPC then pings ever
// more seldom. Either way the connection is kept.
TEST_F(EtcdClientTest, IdleConnectionsAreKept) {
  struct Case {
    std::string name;
    bool watching;
  };
  const std::vector<Case> cases = {{"nothing open", false}, {"a watch open", true}};
  // Members are destroyed in reverse order, so the client goes before the relay it is connected
  // through. The default events channel is a placeholder for the case that opens no watch.
  struct Idle {
    std::unique_ptr<testsupport::TcpRelay> relay;
    std::shared_ptr<Client> client;
    base::Chan<WatchResponse> events{1};
  };
  // Has to outlast the 45 s sleep as well as the set-up, because the open watch is tied to it.
  Deadline d(120s);
  std::vector<Idle> idle;
  for (const auto& c : cases) {
    Idle i;
    // One relay for each client, so that Accepted() counts the connections of that client alone.
    i.relay = std::make_unique<testsupport::TcpRelay>(endpoints_[0]);
    ASSERT_FALSE(i.relay->Start());
    ClientConfig cfg;
    cfg.endpoints = {i.relay->Address()};
    auto client = Client::Connect(ctx_, cfg);
    ASSERT_TRUE(client) << base::ErrorText(client.error());
    i.client = *client;
    ASSERT_TRUE(i.client->Put(ctx_, prefix_ + c.name, "1"));
    if (c.watching) i.events = ConfirmedPrefixWatch(*i.client, d.ctx, prefix_);
    idle.push_back(std::move(i));
  }
  // Long enough for four pings 10 s apart, whether they are sent or not.
  std::this_thread::sleep_for(45s);
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    auto got = idle[n].client->Get(ctx_, prefix_ + cases[n].name);
    ASSERT_TRUE(got) << base::ErrorText(got.error());
    EXPECT_EQ(got->kvs.size(), 1u);
    EXPECT_EQ(idle[n].relay->Accepted(), 1u);  // no connection was closed and made again
  }
}

TEST_F(EtcdClientTest, WatchDeliversPutsAndDeletesUnderItsPrefix) {
  Deadline d(20s);
  WatchOptions options;
  options.prefix = true;
  options.prev_kv = true;
  options.created_notify = true;
  // Watches "w/" rather than the whole prefix, so the put to "other" must not show up among the
  // events.
  auto ch = client_->Watch(d.ctx, prefix_ + "w/", options);
  auto created = ch.Recv(d.ctx);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);

  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "other", "not watched"));
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "w/a", "1"));
  ASSERT_TRUE(client_->Put(ctx_, prefix_ + "w/a", "2"));
  ASSERT_TRUE(client_->Delete(ctx_, prefix_ + "w/a"));

  std::vector<Event> events;
  // The server may send several events in one response or spread them over several, so they are
  // collected until all three are there.
  while (events.size() < 3) {
    auto r = NextEvents(ch, d.ctx);
    ASSERT_TRUE(r) << "watch ended early";
    ASSERT_FALSE(r->canceled);
    events.insert(events.end(), r->events.begin(), r->events.end());
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, Event::Type::Put);
  EXPECT_EQ(events[0].kv.key, prefix_ + "w/a");
  EXPECT_EQ(events[0].kv.value, "1");
  // SetUp emptied the prefix, so the first put replaced nothing. The second carries "1" as its
  // previous value.
  EXPECT_FALSE(events[0].prev_kv);
  EXPECT_EQ(events[1].kv.value, "2");
  ASSERT_TRUE(events[1].prev_kv);
  EXPECT_EQ(events[1].prev_kv->value, "1");
  EXPECT_EQ(events[2].type, Event::Type::Delete);
  EXPECT_EQ(EventTypeName(events[2].type), "DELETE");
  EXPECT_EQ(events[2].kv.key, prefix_ + "w/a");
  // A delete event names the key but carries no value.
  EXPECT_EQ(events[2].kv.value, "");

  // Replaying from a past revision delivers the same history.
  WatchOptions replay;
  // start_revision is inclusive: starting at the revision of the first put delivers that put
  // again.
  replay.start_revision = events[0].kv.mod_revision;
  auto past = client_->Watch(d.ctx, prefix_ + "w/a", replay);
  auto r = NextEvents(past, d.ctx);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->events.empty());
  EXPECT_EQ(r->events[0].kv.value, "1");
  EXPECT_EQ(r->events[0].kv.mod_revision, events[0].kv.mod_revision);

  // Ending the context ends the watch.
  d.cancel();
  // This Recv takes no context and blocks until the channel closes, so the loop ends only because
  // cancelling ended the watch.
  while (ch.Recv()) {
  }
  EXPECT_TRUE(ch.IsClosed());
}

TEST_F(EtcdClientTest, WatchSendsProgressNotifications) {
  Deadline d(10s);
  WatchOptions options;
  options.progress_notify = true;
  // Nothing writes this key and created_notify is off, so the first response to arrive should be
  // the progress notification.
  auto ch = client_->Watch(d.ctx, prefix_ + "quiet", options);
  auto r = ch.Recv(d.ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsProgressNotify());
  EXPECT_GT(r->header.revision, 0);
}

TEST_F(EtcdClientTest, WatchFromACompactedRevisionIsCanceled) {
  auto first = client_->Put(ctx_, prefix_ + "c", "1");
  auto second = client_->Put(ctx_, prefix_ + "c", "2");
  ASSERT_TRUE(first && second);
  // Compacting at the second put's revision discards the history before it. If the puts were at 20
  // and 21, a watch from 20 is refused and reports 21 as compact_revision. The compaction covers
  // the whole server, so other tests on it can replay only revisions newer than this.
  auto compact = testsupport::Etcdctl(endpoints_, {"compaction", std::to_string(second->header.revision)});
  ASSERT_EQ(compact.exit_code, 0) << compact.output;

  Deadline d(10s);
  WatchOptions options;
  options.start_revision = first->header.revision;
  auto ch = client_->Watch(d.ctx, prefix_ + "c", options);
  auto r = ch.Recv(d.ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->canceled);
  EXPECT_EQ(r->compact_revision, second->header.revision);
  EXPECT_EQ(base::ErrorText(r->Err()), "mvcc: required revision has been compacted");
  EXPECT_FALSE(ch.Recv(d.ctx));  // closed after the cancellation
  // With the deadline still running, the empty Recv above can only mean a closed channel.
  EXPECT_FALSE(d.ctx.IsDone());
}

TEST_F(EtcdClientTest, CallsEndWithTheirContext) {
  auto [canceled, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(client_->Get(canceled, prefix_ + "x").error(), base::ErrCanceled);
  // A zero timeout has expired before the call starts. It gives a different error from the
  // cancelled context above.
  auto [expired, stop] = base::WithTimeout(base::Background(), 0s);
  EXPECT_EQ(client_->Put(expired, prefix_ + "x", "1").error(), base::ErrDeadlineExceeded);
  stop();
}

TEST_F(EtcdClientTest, CloseEndsCallsWatchesAndKeepAlives) {
  // Uses a client of its own, because client_ must stay open for the last check and for TearDown.
  ClientConfig cfg;
  cfg.endpoints = endpoints_;
  auto c = Client::Connect(ctx_, cfg);
  ASSERT_TRUE(c);
  auto other = *c;
  auto lease = other->LeaseGrant(ctx_, 5);
  ASSERT_TRUE(lease);
  auto renewals = other->KeepAlive(ctx_, lease->id);
  ASSERT_TRUE(renewals);
  auto watch = other->Watch(ctx_, prefix_ + "w");

  ASSERT_FALSE(other->Close());
  Deadline d(5s);
  while (renewals->Recv(d.ctx)) {
  }
  while (watch.Recv(d.ctx)) {
  }
  EXPECT_TRUE(renewals->IsClosed());
  EXPECT_TRUE(watch.IsClosed());
  EXPECT_EQ(other->Get(ctx_, prefix_ + "x").error(), ErrClientClosed);
  // A watch on a closed client returns a channel that is closed already, so a receiver ends at
  // once instead of waiting.
  EXPECT_TRUE(other->Watch(ctx_, prefix_ + "w").IsClosed());
  // The revocation succeeds through the fixture's client, which shows that Close left the lease on
  // the server.
  EXPECT_FALSE(client_->LeaseRevoke(ctx_, lease->id));
}

TEST_F(EtcdClientTest, ConnectFailsWithoutAReachableEndpoint) {
  ClientConfig cfg;
  cfg.endpoints = {"127.0.0.1:" + std::to_string(testsupport::FreePort())};
  cfg.dial_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto c = Client::Connect(base::Background(), cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrNoAvailableEndpoints);
  // A single dead endpoint with a dial timeout of 1 s has to be reported well before 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A dead endpoint before a live one is passed over.
  cfg.endpoints.push_back(endpoints_[0]);
  auto ok = Client::Connect(base::Background(), cfg);
  ASSERT_TRUE(ok) << base::ErrorText(ok.error());
  EXPECT_TRUE((*ok)->Get(ctx_, prefix_ + "x"));
}

TEST_F(EtcdClientTest, MemberListNamesTheClientURLs) {
  auto members = client_->MemberList(ctx_);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "etcd0");
  // The member list gives URLs with their scheme, while Endpoints() holds plain host and port
  // after Sync has taken them over.
  EXPECT_EQ((*members)[0].client_urls, std::vector<std::string>{"http://" + server_->Endpoint()});
  ASSERT_FALSE(client_->Sync(ctx_));
  EXPECT_EQ(client_->Endpoints(), std::vector<std::string>{server_->Endpoint()});
}

// ---- locks ----

class EtcdLockTest : public EtcdClientTest {
 protected:
  // Returns null after recording a failure, so callers assert on the result before using it.
  std::shared_ptr<Session> NewSession(int64_t ttl = 10) {
    SessionOptions options;
    options.ttl_seconds = ttl;
    auto s = Session::New(ctx_, client_, options);
    EXPECT_TRUE(s) << base::ErrorText(s.error());
    return s ? *s : nullptr;
  }
  // Lies below the test's prefix, so SetUp and TearDown also clear lock keys left behind.
  std::string LockName() { return prefix_ + "lock"; }
};

TEST_F(EtcdLockTest, SessionKeepsItsLeaseUntilClosed) {
  auto s = NewSession(2);
  ASSERT_TRUE(s);
  // Waits longer than two TTLs of 2 s, so the lease can only be alive if the session renewed it.
  std::this_thread::sleep_for(5s);
  auto ttl = client_->LeaseTimeToLive(ctx_, s->Lease());
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->ttl, 0);
  EXPECT_FALSE(s->Done().IsDone());
  ASSERT_FALSE(s->Close(ctx_));
  EXPECT_TRUE(s->Done().IsDone());
  auto gone = client_->LeaseTimeToLive(ctx_, s->Lease());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->ttl, -1);
}

TEST_F(EtcdLockTest, TwoContendersExcludeEachOther) {
  auto s1 = NewSession();
  auto s2 = NewSession();
  ASSERT_TRUE(s1 && s2);
  // Both sessions share one client. What sets the contenders apart is the lease, whose ID in hex
  // ends the lock key.
  Mutex m1(s1, LockName());
  Mutex m2(s2, LockName());

  ASSERT_FALSE(m1.Lock(ctx_));
  // A 64-bit ID takes at most 16 hex digits plus the terminator.
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(s1->Lease()));
  EXPECT_EQ(m1.Key(), LockName() + "/" + hex);
  EXPECT_EQ(Keys(LockName() + "/"), std::vector<std::string>{m1.Key()});

  EXPECT_EQ(m2.TryLock(ctx_), ErrLocked);
  {
    Deadline d(1s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m2.Lock(d.ctx), base::ErrDeadlineExceeded);
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that Lock really waited for its 1 s deadline, and the upper one that
    // it gave up soon after.
    EXPECT_GT(waited, 800ms);
    EXPECT_LT(waited, 3s);
  }
  // The contender that gave up left no key behind.
  EXPECT_EQ(Keys(LockName() + "/"), std::vector<std::string>{m1.Key()});

  // A waiting contender gets the lock once the holder lets go.
  std::atomic<bool> acquired = false;
  // A jthread joins when destroyed, so a failed ASSERT below can't leave the thread using locals
  // that are gone. Its own 20 s deadline bounds that join.
  std::jthread waiter([&] {
    Deadline d(20s);
    acquired = m2.Lock(d.ctx) == nullptr;
  });
  // Gives the waiter time to queue, so the check that follows means it is being held back.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(acquired);
  ASSERT_FALSE(m1.Unlock(ctx_));
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(Keys(LockName() + "/"), std::vector<std::string>{m2.Key()});
  ASSERT_FALSE(m2.Unlock(ctx_));
  EXPECT_TRUE(Keys(LockName() + "/").empty());
}

TEST_F(EtcdLockTest, LockOfAnExpiredHolderPassesOn) {
  auto s1 = NewSession(2);
  auto s2 = NewSession();
  ASSERT_TRUE(s1 && s2);
  Mutex m1(s1, LockName());
  Mutex m2(s2, LockName());
  ASSERT_FALSE(m1.Lock(ctx_));
  s1->Orphan();  // the holder stops renewing: its key goes with its lease
  // Leaves ample time for the 2 s lease to run out on the server before the lock passes on.
  Deadline d(15s);
  ASSERT_FALSE(m2.Lock(d.ctx));
  EXPECT_EQ(Keys(LockName() + "/"), std::vector<std::string>{m2.Key()});
}

TEST_F(EtcdLockTest, EtcdctlLockExcludesUs) {
  // Declared before the process handle, so the directory is removed after that handle has been
  // destroyed.
  TempLog temp;
  const std::string& log = temp.path;
  // Without a command, etcdctl holds the lock until it is signalled.
  auto holder = testsupport::StartEtcdctl(endpoints_, {"lock", LockName()}, log);
  ASSERT_TRUE(holder);
  Deadline wait_held(10s);
  // Polls every 50 ms. WaitFor returns true once the deadline has passed, which ends the loop, and
  // the size check below then reports the failure.
  while (Keys(LockName() + "/").empty() && !wait_held.ctx.WaitFor(50ms)) {
  }
  auto held = Keys(LockName() + "/");
  ASSERT_EQ(held.size(), 1u) << ReadFile(log);
  // etcdctl prints the key it holds: the same form as ours.
  Deadline printed(5s);
  // The key can be visible in etcd before etcdctl's output has reached the log, so the log is
  // polled separately.
  while (ReadFile(log).find(held[0]) == std::string::npos && !printed.ctx.WaitFor(50ms)) {
  }
  EXPECT_NE(ReadFile(log).find(held[0]), std::string::npos) << ReadFile(log);

  auto s = NewSession();
  ASSERT_TRUE(s);
  Mutex m(s, LockName());
  {
    Deadline d(1s);
    EXPECT_EQ(m.Lock(d.ctx), base::ErrDeadlineExceeded);
  }
  holder->Signal(SIGTERM);  // etcdctl releases the lock on SIGTERM
  // Waits for the process to end before trying the lock again.
  holder->Wait();
  Deadline d(10s);
  ASSERT_FALSE(m.Lock(d.ctx));
  ASSERT_FALSE(m.Unlock(ctx_));
}

TEST_F(EtcdLockTest, OurLockExcludesEtcdctl) {
  auto s = NewSession();
  ASSERT_TRUE(s);
  Mutex m(s, LockName());
  ASSERT_FALSE(m.Lock(ctx_));

  TempLog temp;
  const std::string& log = temp.path;
  // Given a command, etcdctl runs it once it holds the lock and then exits. The echoed text in the
  // log is thus the sign that it got the lock.
  auto contender = testsupport::StartEtcdctl(endpoints_, {"lock", LockName(), "echo", "etcdctl-got-it"}, log);
  ASSERT_TRUE(contender);
  std::this_thread::sleep_for(1500ms);
  // Still running without the echoed text means that it is waiting for the lock.
  EXPECT_TRUE(contender->Running()) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find("etcdctl-got-it"), std::string::npos);
  // etcdctl queued behind our key under the same prefix.
  EXPECT_EQ(Keys(LockName() + "/").size(), 2u);

  ASSERT_FALSE(m.Unlock(ctx_));
  EXPECT_EQ(contender->Wait(), 0);
  EXPECT_NE(ReadFile(log).find("etcdctl-got-it"), std::string::npos) << ReadFile(log);
}

// A waiter whose watch has to start again from a revision compacted in the
// meantime reads the keys again: a compaction is no error of the lock. The
// waiter talks to one member of a cluster; while that member is away the
// others release the lock, write and compact, so that the watch resumes
// from a compacted revision.
TEST(EtcdLockCompactionTest, AWaitFromACompactedRevisionGetsTheLock) {
  // With three members, the two that remain still form a majority, so writes and the compaction
  // succeed while one is down.
  testsupport::EtcdCluster cluster(3);
  if (auto err = cluster.Start()) {
    if (testsupport::AllowSkip()) GTEST_SKIP() << base::ErrorText(err);
    FAIL() << base::ErrorText(err);
  }
  base::Context ctx = base::Background();
  const auto endpoints = cluster.Endpoints();
  auto connect = [&](std::vector<std::string> eps) {
    ClientConfig cfg;
    cfg.endpoints = std::move(eps);
    cfg.request_timeout = 10s;
    auto c = Client::Connect(ctx, cfg);
    EXPECT_TRUE(c) << base::ErrorText(c.error());
    return c ? *c : nullptr;
  };
  // Knows a single endpoint and so can't move to another member: its watch has to wait until
  // member 0 returns.
  auto waiting = connect({endpoints[0]});
  auto others = connect({endpoints[1], endpoints[2]});
  ASSERT_TRUE(waiting && others);
  auto held_by = Session::New(ctx, others);
  auto waits = Session::New(ctx, waiting);
  ASSERT_TRUE(held_by && waits);
  Mutex holder(*held_by, "/compacted/lock");
  Mutex waiter(*waits, "/compacted/lock");
  ASSERT_FALSE(holder.Lock(ctx));

  // Starts as an error so that a wait that never assigned a result can't pass as success. It needs
  // no lock, since it is read after the block's end has joined the thread.
  base::Error err = base::ErrCanceled;
  {
    std::jthread wait([&] {
      Deadline d(120s);
      err = waiter.Lock(d.ctx);
    });
    Deadline queued(10s);
    // Two keys under the lock mean that the waiter has queued behind the holder. Stopping the
    // member any earlier could break its first request instead of its watch.
    while (others->GetPrefix(ctx, "/compacted/lock/")->kvs.size() < 2 && !queued.ctx.WaitFor(20ms)) {
    }
    ASSERT_EQ(others->GetPrefix(ctx, "/compacted/lock/")->kvs.size(), 2u);

    cluster.Member(0).Stop();
    ASSERT_TRUE(others->Put(ctx, "/compacted/before", "1"));
    // The order matters: the unlock has to happen while the waiter is cut off, and the compaction
    // has to lie above it. With the unlock at revision 11 and the last put at 12, compacting at 12
    // makes the deletion impossible to replay, so the waiter can learn of it only by reading the
    // keys.
    ASSERT_FALSE(holder.Unlock(ctx));
    auto last = others->Put(ctx, "/compacted/after", "1");
    ASSERT_TRUE(last) << base::ErrorText(last.error());
    // Sent to member 1 because member 0 is stopped.
    auto compact = testsupport::Etcdctl({endpoints[1]}, {"compaction", std::to_string(last->header.revision)});
    ASSERT_EQ(compact.exit_code, 0) << compact.output;
    ASSERT_FALSE(cluster.Member(0).Start()) << cluster.Member(0).LogTail();
  }
  EXPECT_FALSE(err) << base::ErrorText(err);
  // The holder's key is gone and the waiter's is the one left.
  EXPECT_EQ(others->GetPrefix(ctx, "/compacted/lock/")->kvs.size(), 1u);
  EXPECT_FALSE(waiter.Key().empty());
  ASSERT_FALSE(waiter.Unlock(ctx));
}

// ---- a watch resumed on a restarted server ----

// Restarted with its data, the server is the store the watch watched, and the
// watch goes on; restarted without it, it is another store, and the watch ends
// saying so instead of waiting for a revision the new store has not reached.
TEST(EtcdWatchResumeTest, GoesOnOnTheSameStoreAndEndsOnAnotherOne) {
  EtcdServer server;
  if (auto err = server.Start()) {
    if (testsupport::AllowSkip()) GTEST_SKIP() << base::ErrorText(err);
    FAIL() << base::ErrorText(err);
  }
  base::Context ctx = base::Background();
  ClientConfig cfg;
  cfg.endpoints = {server.Endpoint()};
  cfg.request_timeout = 5s;
  auto c = Client::Connect(ctx, cfg);
  ASSERT_TRUE(c) << base::ErrorText(c.error());
  auto client = *c;
  // Moves the store's revision well ahead. An empty etcd store starts at revision 1, so after the
  // data is removed the new store is far behind the point the watch had reached.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->Put(ctx, "/resume/old" + std::to_string(i), "1"));

  Deadline d(90s);
  auto events = ConfirmedPrefixWatch(*client, d.ctx, "/resume/");

  server.Kill();
  ASSERT_EQ(server.Start(), nullptr) << server.LogTail();
  // The event for this put has to come through the watch opened before the restart.
  ASSERT_TRUE(client->Put(d.ctx, "/resume/after-restart", "1"));
  auto r = NextEvents(events, d.ctx);
  ASSERT_TRUE(r) << "watch ended";
  ASSERT_FALSE(r->canceled) << base::ErrorText(r->Err());
  // Exactly one event: the resumed watch doesn't replay the ten earlier puts.
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].kv.key, "/resume/after-restart");

  server.Kill();
  // Done between Kill and Start, so the server comes back at the same endpoint with an empty
  // store.
  server.RemoveData();
  ASSERT_EQ(server.Start(), nullptr) << server.LogTail();
  // Nothing is written after this restart. The watch has to notice the change of store without an
  // event to prompt it.
  r = NextEvents(events, d.ctx);
  ASSERT_TRUE(r) << "watch ended without a word";
  EXPECT_TRUE(r->canceled);
  EXPECT_TRUE(r->store_changed);
  EXPECT_TRUE(r->LostHistory());
  // rfind with position 0 tests for a prefix, since the revisions that follow vary from run to
  // run.
  EXPECT_EQ(base::ErrorText(r->Err()).rfind("etcdclient: watched store changed: revision ", 0), 0u)
      << base::ErrorText(r->Err());
  EXPECT_FALSE(events.Recv(d.ctx));  // closed after it
  EXPECT_FALSE(d.ctx.IsDone());
}

// ---- failover ----

TEST(EtcdClusterTest, MemberInUseStopsAndWorkGoesOn) {
  testsupport::EtcdCluster cluster(3);
  if (auto err = cluster.Start()) {
    if (testsupport::AllowSkip()) GTEST_SKIP() << base::ErrorText(err);
    FAIL() << base::ErrorText(err);
  }
  base::Context ctx = base::Background();
  ClientConfig cfg;
  cfg.endpoints = cluster.Endpoints();
  // Bounds the time spent on a member that doesn't answer while the client looks for another.
  cfg.dial_timeout = 3s;
  auto c = Client::Connect(ctx, cfg);
  ASSERT_TRUE(c) << base::ErrorText(c.error());
  auto client = *c;

  SessionOptions short_ttl;
  // Short enough that the 6 s sleep further down exceeds it, so the lease survives only through
  // renewals after the failover.
  short_ttl.ttl_seconds = 5;
  auto s = Session::New(ctx, client, short_ttl);
  ASSERT_TRUE(s) << base::ErrorText(s.error());
  Deadline d(60s);
  auto events = ConfirmedPrefixWatch(*client, d.ctx, "/failover/");

  auto put = client->Put(ctx, "/failover/before", "1");
  ASSERT_TRUE(put);
  // The member that answered is the one in use: stop it.
  auto members = client->MemberList(ctx);
  ASSERT_TRUE(members);
  std::map<uint64_t, std::string> names;
  for (const auto& m : *members) names[m.id] = m.name;
  // An unknown ID gives an empty name here, which matches no member and is caught by the ASSERT_LT
  // below.
  std::string in_use = names[put->header.member_id];
  // The size is one past the last index and stands for "not found".
  size_t stopped = cluster.Size();
  for (size_t i = 0; i < cluster.Size(); ++i) {
    if (cluster.Member(i).Name() == in_use) stopped = i;
  }
  ASSERT_LT(stopped, cluster.Size()) << in_use;
  cluster.Member(stopped).Stop();

  // Writes and reads go on (a new leader may take a moment to be elected).
  auto after = client->Put(d.ctx, "/failover/after", "2");
  ASSERT_TRUE(after) << base::ErrorText(after.error());
  EXPECT_NE(names[after->header.member_id], in_use);
  auto got = client->GetPrefix(d.ctx, "/failover/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kvs.size(), 2u);

  // The watch moved too, losing nothing.
  std::vector<std::string> seen;
  while (seen.size() < 2) {
    auto r = NextEvents(events, d.ctx);
    ASSERT_TRUE(r) << "watch ended";
    for (const auto& e : r->events) seen.push_back(e.kv.key);
  }
  // Compares the order as well as the content, so an event lost or delivered twice during the move
  // would show.
  EXPECT_EQ(seen, (std::vector<std::string>{"/failover/before", "/failover/after"}));

  // The session's lease is still renewed (it would have lapsed by now) and
  // the lock works.
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(s.value()->Done().IsDone());
  auto ttl = client->LeaseTimeToLive(d.ctx, s.value()->Lease());
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->ttl, 0);
  Mutex m(*s, "/failover/lock");
  ASSERT_FALSE(m.Lock(d.ctx));
  ASSERT_FALSE(m.Unlock(d.ctx));

  // The member comes back with its data.
  ASSERT_FALSE(cluster.Member(stopped).Start());
  // --consistency=s asks for a serializable read, which the member answers from its own data
  // without consulting the others. It shows that this member has the write made while it was down.
  auto back = testsupport::Etcdctl({cluster.Member(stopped).Endpoint()},
                                   {"get", "--consistency=s", "/failover/after", "--print-value-only"});
  EXPECT_EQ(back.exit_code, 0) << back.output;
  EXPECT_EQ(back.output, "2\n");
}

// A member lost without a reset (its host gone, its route black-holed) leaves
// its connection looking open: reads sent there end at their deadline until
// the keep-alive pings find the connection dead, within about 15 s; then they
// are served by another member.
TEST(EtcdClusterTest, MemberInUseFallsSilentAndReadsMoveToAnotherOne) {
  testsupport::EtcdCluster cluster(3);
  if (auto err = cluster.Start()) {
    if (testsupport::AllowSkip()) GTEST_SKIP() << base::ErrorText(err);
    FAIL() << base::ErrorText(err);
  }
  // Stands between the client and member 0, so the connection can be silenced while the member
  // itself keeps running.
  testsupport::TcpRelay relay(cluster.Member(0).Endpoint());
  ASSERT_FALSE(relay.Start());
  base::Context ctx = base::Background();
  ClientConfig cfg;
  // The relay comes first in the list, and the check on the put's member ID confirms that the
  // client really went through it.
  cfg.endpoints = {relay.Address(), cluster.Member(1).Endpoint(), cluster.Member(2).Endpoint()};
  cfg.dial_timeout = 2s;
  auto c = Client::Connect(ctx, cfg);
  ASSERT_TRUE(c) << base::ErrorText(c.error());
  auto client = *c;
  auto members = client->MemberList(ctx);
  ASSERT_TRUE(members) << base::ErrorText(members.error());
  std::map<uint64_t, std::string> names;
  for (const auto& m : *members) names[m.id] = m.name;
  auto put = client->Put(ctx, "/silent/key", "1");
  ASSERT_TRUE(put) << base::ErrorText(put.error());
  ASSERT_EQ(names[put->header.member_id], cluster.Member(0).Name());  // the relayed member is in use

  relay.Silence();
  Deadline patience(20s);
  // Holds a failure until the first attempt assigns a real result.
  base::Result<GetResponse> got = base::Fail(base::ErrCanceled);
  do {
    // Each attempt gets 1 s of its own, since a read sent into the silent connection ends only at
    // its deadline. Being derived from patience, it also ends with the overall 20 s, which leaves
    // a margin over the roughly 15 s the pings need.
    auto [each, cancel] = base::WithTimeout(patience.ctx, 1s);
    got = client->Get(each, "/silent/key");
    cancel();
  } while (!got && !patience.ctx.WaitFor(100ms));
  ASSERT_TRUE(got) << "still no answer 20 s after the member fell silent: " << base::ErrorText(got.error());
  // The answer has to come from another member, as the silenced relay was the client's one way to
  // member 0.
  EXPECT_NE(names[got->header.member_id], cluster.Member(0).Name());
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "1");
}

}  // namespace
}  // namespace etcd
