// The Redis client against real servers: the one of TELLORA_REDIS_ADDR, the
// Sentinel group of TELLORA_REDIS_SENTINELS (scripts/servers starts both),
// and a Sentinel group of the test's own whose master it freezes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "redisstore/client.h"
#include "redisstore/subscriber.h"
#include "support/error_values.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/redis_sentinel.h"
#include "support/sentinel_cluster.h"
#include "support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using redisstore::Client;
using redisstore::ClientOptions;
using redisstore::Command;
using redisstore::Connection;
using redisstore::Reply;
using ::testing::HasSubstr;

// How long a test waits for something a server does on its own; reaching it
// means the awaited event never came.
constexpr auto kPatience = 30s;
// A failover takes a few Sentinel rounds; a loaded machine stretches them.
constexpr auto kFailoverPatience = 120s;

// A key prefix no other test, run or binary shares.
std::string UniquePrefix() {
  // The test name tells keys apart within a run, the random number separates runs and processes,
  // and the serial separates calls in one process, giving for example
  // "redis_client_test:AnAbsentKeyIsNil:123456:0:".
  static std::atomic<int> serial{0};
  // Null outside a running test, so this function may be called from SetUp or a test body but not
  // while parameters or globals are being built.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("redis_client_test:") + info->name() + ":" + std::to_string(std::random_device{}()) + ":" +
         std::to_string(serial++) + ":";
}

// The environment variable's value, or a skip (or a failure when skipping is
// not allowed) when it is unset.
#define REQUIRE_ENV(var, name)                                     \
  const char* var = std::getenv(name);                             \
  if (var == nullptr || *var == '\0') {                            \
    if (testsupport::AllowSkip()) GTEST_SKIP() << name " not set"; \
    FAIL() << name " must name the test server";                   \
  }

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declares addr, or returns from SetUp when the variable is unset or empty. It must therefore
    // stand directly in SetUp, where returning keeps the test body from running.
    REQUIRE_ENV(addr, "TELLORA_REDIS_ADDR");
    address_ = addr;
    prefix_ = UniquePrefix();
    client_.emplace(ClientOptions{.endpoints = address_});
  }

  // Checks that a reply came, not that it was a good one: an error reply passes through for the
  // test to judge. A failed call is recorded and gives an empty Reply, because GoogleTest's fatal
  // assertions cannot be used in a function that returns a value.
  Reply Do(const Command& command) {
    auto reply = client_->Do(ctx_, command);
    EXPECT_TRUE(reply.has_value()) << base::ErrorText(reply.error());
    return reply.value_or(Reply{});
  }

  base::Context ctx_ = base::Background();
  std::string address_;
  std::string prefix_;
  // Optional because the address is known only in SetUp, after the fixture has been constructed.
  std::optional<Client> client_;
};

// The call's error; nullptr when it succeeded.
template <class T>
base::Error ErrorOf(const base::Result<T>& result) {
  return result ? nullptr : result.error();
}

// ---- values and replies ----

struct StoredValue {
  std::string name;
  std::string bytes;
  friend void PrintTo(const StoredValue& c, std::ostream* os) { *os << c.name; }
};

// Adds the parameter through WithParamInterface, since TestWithParam would bring in a second
// ::testing::Test base beside the one from RedisClientTest.
class RedisValueTest : public RedisClientTest, public ::testing::WithParamInterface<StoredValue> {};

TEST_P(RedisValueTest, ComesBackByteForByte) {
  const auto key = prefix_ + "value";
  const auto& value = GetParam().bytes;
  EXPECT_EQ(Do({"SET", key, value}).text, "OK");
  const auto got = Do({"GET", key});
  // GET must give a String even when the value is empty, which keeps a stored "" apart from the
  // Nil of an absent key.
  EXPECT_EQ(got.type, Reply::Type::String);
  EXPECT_EQ(got.text, value);
}

// The values are ones that a client would spoil if it looked for the end of the data instead of
// counting bytes: NULs, line ends, a whole Redis request as text. "NulInside" passes its length of
// 4, since the string would otherwise stop after "a". "Large" is 1 << 20 = 1048576 bytes, far more
// than one network packet holds.
INSTANTIATE_TEST_SUITE_P(Values, RedisValueTest,
                         ::testing::Values(StoredValue{"Text", "hello"}, StoredValue{"Empty", ""},
                                           StoredValue{"NulInside", std::string("a\0b\0", 4)},
                                           StoredValue{"ProtocolLookalike", "*1\r\n$4\r\nPING\r\n"},
                                           StoredValue{"AllBytes",
                                                       [] {
                                                         std::string s;
                                                         // The counter is an int because an eight-bit one
                                                         // could never reach 256 and the loop would not end.
                                                         for (int i = 0; i < 256; ++i)
                                                           s.push_back(static_cast<char>(i));
                                                         return s;
                                                       }()},
                                           StoredValue{"Large", std::string(1 << 20, 'x')}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RedisClientTest, AnAbsentKeyIsNil) {
  const auto got = Do({"GET", prefix_ + "absent"});
  EXPECT_TRUE(got.IsNil());
  // Nil is an answer, not an error: ReplyError must have nothing to report for it.
  EXPECT_EQ(redisstore::ReplyError(got), nullptr);
}

TEST_F(RedisClientTest, AnErrorReplyIsAReplyAndTheConnectionStaysUsable) {
  // Holding one lease keeps all the calls below on the same connection. Through the client, the
  // PING could be served by another one and would prove nothing.
  auto lease = client_->Acquire(ctx_);
  ASSERT_TRUE(lease.has_value()) << base::ErrorText(lease.error());
  auto& connection = **lease;
  const auto key = prefix_ + "text";
  ASSERT_TRUE(connection.Do(ctx_, {"SET", key, "not a number"}).has_value());

  // The stored text is no integer, so the server refuses the INCR. The call itself still succeeds,
  // because a complete reply was read.
  auto incr = connection.Do(ctx_, {"INCR", key});
  ASSERT_TRUE(incr.has_value()) << base::ErrorText(incr.error());
  EXPECT_TRUE(incr->IsError());
  EXPECT_THAT(incr->text, HasSubstr("ERR"));
  const auto err = redisstore::ReplyError(*incr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), incr->text);
  // Broken is about the stream, not about the command: the error reply was read to its end, so the
  // next reply starts where it should.
  EXPECT_FALSE(connection.Broken());

  auto ping = connection.Do(ctx_, {"PING"});
  ASSERT_TRUE(ping.has_value()) << base::ErrorText(ping.error());
  // PONG comes as a Status, the type of "OK" as well, whereas stored values come as String.
  EXPECT_EQ(ping->type, Reply::Type::Status);
  EXPECT_EQ(ping->text, "PONG");
}

TEST_F(RedisClientTest, APipelineAnswersEveryCommandInOrder) {
  const auto counter = prefix_ + "counter";
  const auto list = prefix_ + "list";
  // The commands build on one another, so a reply in the wrong place shows: 41 becomes 42 as an
  // Integer, GET reads "42" back as a String, RPUSH reports the new length 2, and LRANGE from 0 to
  // -1 returns the whole list as an Array.
  auto replies = client_->Pipeline(ctx_, {{"SET", counter, "41"},
                                          {"INCR", counter},
                                          {"GET", counter},
                                          {"RPUSH", list, "a", std::string("b\0c", 3)},
                                          {"LRANGE", list, "0", "-1"}});
  ASSERT_TRUE(replies.has_value()) << base::ErrorText(replies.error());
  // Fatal, because the replies are indexed from here on.
  ASSERT_EQ(replies->size(), 5u);
  const auto& r = *replies;
  EXPECT_EQ(r[0].type, Reply::Type::Status);
  EXPECT_EQ(r[0].text, "OK");
  EXPECT_EQ(r[1].type, Reply::Type::Integer);
  EXPECT_EQ(r[1].integer, 42);
  EXPECT_EQ(r[2].type, Reply::Type::String);
  EXPECT_EQ(r[2].text, "42");
  EXPECT_EQ(r[3].integer, 2);
  ASSERT_EQ(r[4].type, Reply::Type::Array);
  ASSERT_EQ(r[4].elements.size(), 2u);
  EXPECT_EQ(r[4].elements[0].text, "a");
  EXPECT_EQ(r[4].elements[1].text, std::string("b\0c", 3));
}

TEST_F(RedisClientTest, ConcurrentCallersEachGetTheirOwnReplies) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  const auto counter = prefix_ + "counter";
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value: it changes while the threads run, and each thread
    // needs the number it was started with. The rest is captured by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      const auto own = prefix_ + "own:" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const auto value = std::to_string(t) + ":" + std::to_string(i);
        // No other thread writes this key, and each round writes a new value such as "3:17".
        // Reading back anything else means that a reply went to the wrong caller or was left over
        // from an earlier round.
        auto replies = client_->Pipeline(ctx_, {{"SET", own, value}, {"GET", own}});
        auto incr = client_->Do(ctx_, {"INCR", counter});
        // Tested before the replies are indexed, so a failed pipeline is counted as a failure and
        // not dereferenced.
        if (!replies || !incr || incr->type != Reply::Type::Integer) {
          ++failures;
        } else if ((*replies)[1].text != value) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Eight threads of 50 rounds make 400. An INCR that was lost or sent twice changes the sum even
  // if each reply looked right.
  EXPECT_EQ(Do({"GET", counter}).text, std::to_string(kThreads * kRounds));
}

TEST_F(RedisClientTest, AServerClosedConnectionIsReplacedAfterItFails) {
  // Kept outside the block below, whose end gives the lease back: the connection has to be idle in
  // the pool when it is killed.
  int64_t killed = 0;
  {
    auto lease = client_->Acquire(ctx_);
    ASSERT_TRUE(lease.has_value()) << base::ErrorText(lease.error());
    auto id = (*lease)->Do(ctx_, {"CLIENT", "ID"});
    ASSERT_TRUE(id.has_value()) << base::ErrorText(id.error());
    killed = id->integer;
  }  // back in the pool
  // A separate connection does the killing, so the client's pool is not used in between and cannot
  // notice anything early.
  auto other = Connection::Open(address_, 5s);
  ASSERT_TRUE(other.has_value()) << base::ErrorText(other.error());
  auto kill = (*other)->Do(ctx_, {"CLIENT", "KILL", "ID", std::to_string(killed)});
  ASSERT_TRUE(kill.has_value()) << base::ErrorText(kill.error());
  ASSERT_EQ(kill->integer, 1);

  // The dead pooled connection may fail the first call; it must not stay.
  (void)client_->Do(ctx_, {"CLIENT", "ID"});
  // Redis does not hand out a connection ID twice while it runs, so a different ID proves that a
  // new connection was opened.
  auto id = client_->Do(ctx_, {"CLIENT", "ID"});
  ASSERT_TRUE(id.has_value()) << base::ErrorText(id.error());
  EXPECT_NE(id->integer, killed);
}

TEST_F(RedisClientTest, AWriteToAConnectionTheServerClosedFailsTheCall) {
  // Opened directly and not through a Client, so no pool can replace the connection and hide the
  // failure.
  auto connection = Connection::Open(address_, 5s);
  ASSERT_TRUE(connection.has_value()) << base::ErrorText(connection.error());
  auto id = (*connection)->Do(ctx_, {"CLIENT", "ID"});
  ASSERT_TRUE(id.has_value()) << base::ErrorText(id.error());
  auto killer = Connection::Open(address_, 5s);
  ASSERT_TRUE(killer.has_value()) << base::ErrorText(killer.error());
  auto kill = (*killer)->Do(ctx_, {"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(kill.has_value()) << base::ErrorText(kill.error());
  // Exactly one connection was closed, so the write below certainly goes to a dead peer.
  ASSERT_EQ(kill->integer, 1);

  // Large enough to take many writes: the later ones meet the peer's reset,
  // which must be an error of this call, not a signal that ends the process.
  const std::string big(8 << 20, 'x');
  // Two values of 8 << 20 bytes, 16 MiB together. The whole pipeline must fail, with no partial
  // list of replies.
  auto set = (*connection)->Pipeline(ctx_, {{"SET", prefix_ + "a", big}, {"SET", prefix_ + "b", big}});
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE((*connection)->Broken());
}

// ---- subscriptions ----

TEST_F(RedisClientTest, ASubscriptionReceivesPublishedMessagesAndOutlivesQuietSpells) {
  // A subscription needs a connection to itself, since pushed messages would mix with the replies
  // to other callers. The publishing below goes through client_ and so uses a different one.
  auto sub = client_->Dedicated(ctx_);
  ASSERT_TRUE(sub.has_value()) << base::ErrorText(sub.error());
  auto& connection = **sub;
  const auto channel = prefix_ + "channel";
  // Send does not read an answer. The acknowledgement comes through Receive, and it must be taken
  // first: it shows that the server knows the subscription, and it would otherwise be mistaken for
  // the first message.
  ASSERT_EQ(connection.Send({"SUBSCRIBE", channel}), nullptr);
  auto ack = connection.Receive(kPatience);
  ASSERT_TRUE(ack.has_value()) << base::ErrorText(ack.error());
  // The result has two layers: the outer one is empty when the connection failed, the inner one
  // when the time ran out with nothing received.
  ASSERT_TRUE(ack->has_value());
  // An acknowledgement holds the kind, the channel and the number of channels subscribed to; a
  // message below holds the kind, the channel and the payload.
  ASSERT_EQ((*ack)->elements.size(), 3u);
  EXPECT_EQ((*ack)->elements[0].text, "subscribe");
  EXPECT_EQ((*ack)->elements[1].text, channel);

  // Nothing published: the wait ends empty and the connection stays good.
  auto quiet = connection.Receive(100ms);
  ASSERT_TRUE(quiet.has_value()) << base::ErrorText(quiet.error());
  EXPECT_FALSE(quiet->has_value());
  EXPECT_FALSE(connection.Broken());

  // The second payload gives its length, 4 + 1 + 3 = 8, to carry the NUL. The empty one must
  // arrive as a message and not look like a wait that ended with nothing.
  const std::vector<std::string> payloads = {"first", std::string("with\0nul", 8), ""};
  for (const auto& payload : payloads) {
    // PUBLISH replies with the number of receivers, so 1 shows that the quiet spell did not cost
    // the subscription.
    EXPECT_EQ(Do({"PUBLISH", channel, payload}).integer, 1);
  }
  // All the messages were published before the first is read, so several may be waiting at once.
  // Each Receive must return one of them, in order.
  for (const auto& payload : payloads) {
    auto message = connection.Receive(kPatience);
    ASSERT_TRUE(message.has_value()) << base::ErrorText(message.error());
    ASSERT_TRUE(message->has_value());
    const auto& e = (*message)->elements;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].text, "message");
    EXPECT_EQ(e[1].text, channel);
    EXPECT_EQ(e[2].text, payload);
  }
}

// ---- a server that stops answering ----

struct SilentServerCase {
  std::string name;
  // The limit of the client's own options, which applies even when the caller sets no deadline.
  base::Duration client_timeout;
  std::optional<base::Duration> call_timeout;  // the caller's deadline, if any
  bool deadline_exceeded;                      // the error is the caller's deadline
  friend void PrintTo(const SilentServerCase& c, std::ostream* os) { *os << c.name; }
};

class RedisSilentServerTest : public RedisClientTest, public ::testing::WithParamInterface<SilentServerCase> {};

TEST_P(RedisSilentServerTest, FailsTheCallAndRecoversAfterwards) {
  const auto& c = GetParam();
  // The relay stands between the client and the real server, so the test can stop the traffic
  // without stopping a server that other tests use.
  testsupport::TcpRelay relay(address_);
  ASSERT_EQ(relay.Start(), nullptr);
  Client client(ClientOptions{.endpoints = relay.Address(), .timeout = c.client_timeout});
  const auto key = prefix_ + "key";
  // Leaves a working connection in the pool, so that the silence meets an established connection
  // and not a new one.
  auto set = client.Do(ctx_, {"SET", key, "v"});
  ASSERT_TRUE(set.has_value()) << base::ErrorText(set.error());

  relay.Silence();
  // Both branches give the same kind of pair. Without a caller's deadline the context can be
  // cancelled but sets no time limit, which leaves the client's own timeout to end the call.
  auto [ctx, cancel] = c.call_timeout ? base::WithTimeout(ctx_, *c.call_timeout) : base::WithCancel(ctx_);
  auto get = client.Do(ctx, {"GET", key});
  cancel();
  ASSERT_FALSE(get.has_value());
  EXPECT_THAT(base::ErrorText(get.error()), HasSubstr(relay.Address()));
  // The two limits must stay distinguishable: a caller sees ErrDeadlineExceeded for its own
  // deadline, and not when the client's timeout struck.
  EXPECT_EQ(base::Is(get.error(), base::ErrDeadlineExceeded), c.deadline_exceeded) << base::ErrorText(get.error());

  // The connection that timed out holds a reply it never read: it must be
  // dropped, not handed to the next caller.
  relay.Resume();
  // Writes "w" where "v" was stored before, to expose a reused connection: the unread "v" would be
  // taken as the reply to SET, and the second reply would then be "OK" instead of "w".
  auto again = client.Pipeline(ctx_, {{"SET", key, "w"}, {"GET", key}});
  ASSERT_TRUE(again.has_value()) << base::ErrorText(again.error());
  EXPECT_EQ((*again)[1].text, "w");
}

// In each case one limit is 500ms and the other is far away or absent, so it is clear which of the
// two ended the call.
INSTANTIATE_TEST_SUITE_P(Limits, RedisSilentServerTest,
                         ::testing::Values(SilentServerCase{"ClientTimeout", 500ms, std::nullopt, false},
                                           SilentServerCase{"CallerDeadline", 60s, 500ms, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RedisClientTest, AConnectionToAServerThatNeverAnswersTimesOut) {
  // Listening, so the connect succeeds; nothing reads or writes.
  testsupport::TcpRelay relay(address_);
  ASSERT_EQ(relay.Start(), nullptr);
  relay.Silence();
  auto connection = Connection::Open(relay.Address(), 500ms);
  // Open must not wait for a word from the server, so it succeeds even now. The silence first
  // shows at the PING, which the 500ms given to Open has to end.
  ASSERT_TRUE(connection.has_value()) << base::ErrorText(connection.error());
  auto ping = (*connection)->Do(ctx_, {"PING"});
  ASSERT_FALSE(ping.has_value());
  EXPECT_TRUE((*connection)->Broken());
  // A broken connection refuses further work instead of reading a stale reply.
  EXPECT_FALSE((*connection)->Do(ctx_, {"PING"}).has_value());
}

// A subscription pings a quiet server and takes its answers in silence; a
// server that stops answering altogether (a lost host: no reset, no close)
// ends the subscription instead of leaving it waiting for good.
TEST_F(RedisClientTest, ASubscriptionOutlivesQuietSpellsButNotASilentServer) {
  testsupport::TcpRelay relay(address_);
  ASSERT_EQ(relay.Start(), nullptr);
  Client client(ClientOptions{.endpoints = relay.Address()});
  auto connection = client.Dedicated(ctx_);
  ASSERT_TRUE(connection.has_value()) << base::ErrorText(connection.error());
  // The subscriber takes over the connection and keeps a pointer to the client, which is declared
  // earlier and so outlives it.
  redisstore::Subscriber subscriber(std::move(*connection), &client);
  const auto channel = prefix_ + "channel";
  ASSERT_EQ(subscriber.Send({"SUBSCRIBE", channel}), nullptr);
  auto ack = subscriber.Receive(kPatience);
  // Covers both layers at once: no connection error, and an answer within the time.
  ASSERT_TRUE(ack.has_value() && *ack) << "no answer to SUBSCRIBE";

  // Long enough for several pings: none of their answers is a message.
  auto quiet = subscriber.Receive(10s);
  // An empty result without an error is wanted. An error would mean that the quiet was taken for a
  // lost server, a value that a ping's answer was passed on as a message.
  ASSERT_TRUE(quiet.has_value()) << base::ErrorText(quiet.error());
  EXPECT_FALSE(quiet->has_value());
  // Sent by the fixture's client straight to the server, not through the relay. The reply of 1
  // shows that the server still counts the subscription.
  EXPECT_EQ(Do({"PUBLISH", channel, "still here"}).integer, 1);
  auto message = subscriber.Receive(kPatience);
  ASSERT_TRUE(message.has_value() && *message) << "the subscription lost its message";
  EXPECT_EQ((*message)->elements.back().text, "still here");

  relay.Silence();
  // The patience has to exceed the time the subscriber needs to notice a missing ping answer. Had
  // the wait merely run out, the result would be an empty value without an error, and the next
  // check would fail.
  auto silent = subscriber.Receive(kPatience);
  ASSERT_FALSE(silent.has_value()) << "a silent server went unnoticed";
  // The text must show that the unanswered ping ended the subscription and not some other failure
  // of the connection.
  EXPECT_THAT(base::ErrorText(silent.error()), HasSubstr("ping"));
}

// ---- opening and closing ----

struct BadAddress {
  std::string name;
  std::string address;
  friend void PrintTo(const BadAddress& c, std::ostream* os) { *os << c.name; }
};

// Built on the plain GoogleTest base, so these cases run even where no Redis server is configured.
class RedisOpenTest : public ::testing::TestWithParam<BadAddress> {};

TEST_P(RedisOpenTest, FailsNamingTheAddress) {
  const auto& address = GetParam().address;
  auto connection = Connection::Open(address, 5s);
  ASSERT_FALSE(connection.has_value());
  // The address is looked for as it was written, so that a mistyped setting can be recognised in
  // the error.
  EXPECT_THAT(base::ErrorText(connection.error()), HasSubstr(address));
}

// The first address is well formed but has no listener. The others are malformed: no port, an
// empty port, a port that is not a number, and no host.
INSTANTIATE_TEST_SUITE_P(Addresses, RedisOpenTest,
                         ::testing::Values(BadAddress{"NothingListening",
                                                      "127.0.0.1:" + std::to_string(testsupport::FreePort())},
                                           BadAddress{"NoPort", "127.0.0.1"}, BadAddress{"EmptyPort", "127.0.0.1:"},
                                           BadAddress{"TextPort", "127.0.0.1:http"}, BadAddress{"NoHost", ":6379"}),
                         [](const auto& info) { return info.param.name; });

TEST(RedisClientErrors, KeepTheirTexts) {
  const testsupport::ErrorValue values[] = {{Client::ErrClosed, "redis: client is closed"}};
  testsupport::ExpectErrorValues(values);
}

TEST_F(RedisClientTest, EveryCallAfterCloseFailsWithErrClosed) {
  // Opens a connection and returns it to the pool, so that Close has something to drop.
  ASSERT_FALSE(Do({"PING"}).IsError());  // a pooled connection to drop
  client_->Close();
  // Each call is reduced to its error, because the results have different types and could not
  // share a list otherwise.
  const std::vector<std::pair<std::string, std::function<base::Error()>>> calls = {
      {"Do", [&] { return ErrorOf(client_->Do(ctx_, {"PING"})); }},
      {"Pipeline", [&] { return ErrorOf(client_->Pipeline(ctx_, {{"PING"}})); }},
      {"Acquire", [&] { return ErrorOf(client_->Acquire(ctx_)); }},
      {"Dedicated", [&] { return ErrorOf(client_->Dedicated(ctx_)); }},
      {"MasterAddress", [&] { return ErrorOf(client_->MasterAddress(ctx_)); }},
  };
  for (const auto& [name, call] : calls) {
    // Compared with ErrClosed directly, not through base::Is, so the calls must return that very
    // error without adding text.
    EXPECT_EQ(call(), Client::ErrClosed) << name;
  }
}

// ---- Sentinels ----

class RedisSentinelTest : public ::testing::Test {
 protected:
  // Independent of RedisClientTest, so these tests need the Sentinel variables but not the address
  // of the single server.
  void SetUp() override {
    auto group = testsupport::SentinelGroup::FromEnv();
    if (!group) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_REDIS_SENTINELS not set";
      FAIL() << "TELLORA_REDIS_SENTINELS, _MASTER and _REPLICA must name the Sentinel group";
    }
    group_ = *group;
    sentinels_ = group_.sentinels;
    prefix_ = UniquePrefix();
  }

  // Gives an empty string when the group has not settled within the patience, which callers must
  // check before using the address.
  std::string SettledMaster() { return group_.SettledMaster(kFailoverPatience); }
  std::string OtherThan(const std::string& server) const { return group_.OtherThan(server); }

  base::Context ctx_ = base::Background();
  testsupport::SentinelGroup group_;
  std::string sentinels_;
  std::string prefix_;
};

struct SentinelList {
  std::string name;
  // A function and not a string: parameters are built before SetUp has read the Sentinels'
  // addresses, so each case describes how to alter the list.
  std::function<std::string(const std::string& sentinels)> endpoints;
  friend void PrintTo(const SentinelList& c, std::ostream* os) { *os << c.name; }
};

class RedisSentinelListTest : public RedisSentinelTest, public ::testing::WithParamInterface<SentinelList> {};

TEST_P(RedisSentinelListTest, FindsTheMasterAndWritesToIt) {
  // Wait until the group agrees on a master, since an earlier test may have caused a failover that
  // is still going on.
  const auto master = SettledMaster();
  ASSERT_FALSE(master.empty()) << "the Sentinel group never settled";
  Client client(ClientOptions{.endpoints = GetParam().endpoints(sentinels_)});
  auto found = client.MasterAddress(ctx_);
  ASSERT_TRUE(found.has_value()) << base::ErrorText(found.error());
  EXPECT_EQ(*found, master);

  const auto key = prefix_ + "key";
  // Asking for the address is not enough: the write shows that the client also connects to the
  // server it found.
  auto replies = client.Pipeline(ctx_, {{"SET", key, "v"}, {"GET", key}});
  ASSERT_TRUE(replies.has_value()) << base::ErrorText(replies.error());
  EXPECT_EQ((*replies)[0].text, "OK");  // a replica would answer READONLY
  EXPECT_EQ((*replies)[1].text, "v");
}

// The cases differ in the list alone: unchanged, headed by an address where nothing listens, and
// with blanks around the commas. In each of them the client must reach the same master.
INSTANTIATE_TEST_SUITE_P(Endpoints, RedisSentinelListTest,
                         ::testing::Values(SentinelList{"AllAnswer", [](const std::string& s) { return s; }},
                                           SentinelList{"FirstIsDown",
                                                        [](const std::string& s) {
                                                          return "127.0.0.1:" +
                                                                 std::to_string(testsupport::FreePort()) + "," + s;
                                                        }},
                                           SentinelList{"SpacesAroundCommas",
                                                        [](const std::string& s) {
                                                          // Turns "a:1,b:2" into "a:1 , b:2". The client has
                                                          // to trim the blanks, or they would become part of a
                                                          // host or port.
                                                          std::string out;
                                                          for (char ch : s)
                                                            out += ch == ',' ? std::string(" , ") : std::string(1, ch);
                                                          return out;
                                                        }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RedisSentinelTest, AnUnknownMasterNameIsAnError) {
  // The Sentinels themselves answer here, but they know no such name. The error must repeat it,
  // and a command must fail too instead of going to some other server.
  Client client(ClientOptions{.endpoints = sentinels_, .master_name = "no-such-master"});
  auto found = client.MasterAddress(ctx_);
  ASSERT_FALSE(found.has_value());
  EXPECT_THAT(base::ErrorText(found.error()), HasSubstr("no-such-master"));
  EXPECT_FALSE(client.Do(ctx_, {"PING"}).has_value());
}

struct ReplicaErrorCase {
  std::string name;
  Command command;
  bool kept;  // the pooled connection serves the next call
  friend void PrintTo(const ReplicaErrorCase& c, std::ostream* os) { *os << c.name; }
};

class RedisReplicaErrorTest : public RedisSentinelTest, public ::testing::WithParamInterface<ReplicaErrorCase> {};

// A write refused by a replica means the master moved: the pooled connection
// to it is dropped. Any other error reply leaves the connection in the pool.
TEST_P(RedisReplicaErrorTest, DropsTheConnectionOnlyWhenTheServerIsReadOnly) {
  const auto& c = GetParam();
  const auto master = SettledMaster();
  ASSERT_FALSE(master.empty()) << "the Sentinel group never settled";
  // Names the replica itself as the endpoint, so the client talks to a server that refuses writes
  // without any failover being needed.
  Client client(ClientOptions{.endpoints = OtherThan(master)});
  // The ID identifies the pooled connection. Seeing it again after the refused command means that
  // the connection was kept.
  auto before = client.Do(ctx_, {"CLIENT", "ID"});
  ASSERT_TRUE(before.has_value()) << base::ErrorText(before.error());
  auto refused = client.Do(ctx_, c.command);
  ASSERT_TRUE(refused.has_value()) << base::ErrorText(refused.error());
  // Guards the comparison below: if the command had succeeded, the test would say nothing about
  // errors.
  ASSERT_TRUE(refused->IsError()) << refused->text;
  auto after = client.Do(ctx_, {"CLIENT", "ID"});
  ASSERT_TRUE(after.has_value()) << base::ErrorText(after.error());
  EXPECT_EQ(after->integer == before->integer, c.kept) << refused->text;
}

// GET without a key is a mistake in the command and says nothing about the server, so both IDs
// must be equal. The SET is refused because of the server's role, so the IDs must differ. Its key
// can be fixed, as the write does not take place.
INSTANTIATE_TEST_SUITE_P(Replies, RedisReplicaErrorTest,
                         ::testing::Values(ReplicaErrorCase{"WrongArity", {"GET"}, true},
                                           ReplicaErrorCase{
                                               "WriteOnReplica", {"SET", "redis_client_test:refused", "v"}, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RedisSentinelTest, FollowsTheMasterThroughAFailover) {
  const auto before = SettledMaster();
  ASSERT_FALSE(before.empty()) << "the Sentinel group never settled";
  Client client(ClientOptions{.endpoints = sentinels_});
  auto found = client.MasterAddress(ctx_);
  ASSERT_TRUE(found.has_value()) << base::ErrorText(found.error());
  // Makes sure that the client starts out on the old master, so that it really has to move.
  ASSERT_EQ(*found, before);
  const auto key = prefix_ + "key";
  auto set = client.Do(ctx_, {"SET", key, "before"});
  ASSERT_TRUE(set.has_value()) << base::ErrorText(set.error());
  ASSERT_EQ(set->text, "OK");

  // Returns the reason for a refusal, or an empty string when the failover was accepted.
  const std::string refused = group_.RequestFailover(kFailoverPatience);
  ASSERT_TRUE(refused.empty()) << "the failover was refused: " << refused;

  // The client keeps writing; once the old master steps down it must find
  // the new one on its own.
  const auto after = OtherThan(before);
  std::string last;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        // Both conditions are needed: the old master may still answer "OK" before it steps down,
        // so a successful write alone does not show that the client has moved. Errors in between
        // are expected and lead to another try.
        auto written = client.Do(ctx_, {"SET", key, "after"});
        auto master = client.MasterAddress(ctx_);
        // Kept outside the lambda so that a timeout can report what the last write got.
        last = written ? written->text : base::ErrorText(written.error());
        return written && written->text == "OK" && master && *master == after;
      },
      kFailoverPatience, 200ms))
      << "last answer: " << last;

  // Read without the client under test, so that its own idea of the master cannot influence the
  // check.
  auto direct = Connection::Open(after, 5s);
  ASSERT_TRUE(direct.has_value()) << base::ErrorText(direct.error());
  auto got = (*direct)->Do(ctx_, {"GET", key});
  ASSERT_TRUE(got.has_value()) << base::ErrorText(got.error());
  EXPECT_EQ(got->text, "after");

  // Leave the group settled for whatever runs next.
  EXPECT_EQ(SettledMaster(), after);
}

// A client left idle while its master froze past the Sentinels' patience
// still holds connections to that server, which, once thawed, answers as a
// master until the Sentinels demote it: not one write may go there, and a
// subscription made on it ends.
TEST(RedisFollowTest, AClientWritesOnlyWhereTheSentinelsNameTheMaster) {
  // A cluster of its own, because freezing a server of the shared group would disturb the other
  // tests.
  testsupport::SentinelCluster cluster;
  ASSERT_FALSE(cluster.Start()) << cluster.LogTail();
  const base::Context ctx = base::Background();
  const std::string old_master = cluster.Servers().front();
  const std::string key = UniquePrefix() + "key";
  Client client(ClientOptions{.endpoints = cluster.Endpoints()});
  auto before = client.Pipeline(ctx, {{"SET", key, "before"}, {"PING"}, {"PING"}});
  ASSERT_TRUE(before.has_value()) << base::ErrorText(before.error());
  auto connection = client.Dedicated(ctx);
  ASSERT_TRUE(connection.has_value()) << base::ErrorText(connection.error());
  // Confirms that the client began on the server that is about to be replaced. Otherwise the
  // checks below would pass without testing anything.
  ASSERT_EQ((*connection)->Address(), old_master);
  redisstore::Subscriber subscriber(std::move(*connection), &client);
  ASSERT_FALSE(subscriber.Send({"SUBSCRIBE", key}));
  auto subscribed = subscriber.Receive(kPatience);
  ASSERT_TRUE(subscribed.has_value() && *subscribed) << "no answer to SUBSCRIBE";

  cluster.Freeze(old_master);
  const std::string new_master = cluster.AwaitFailover(old_master, kFailoverPatience);
  // Thawed before the result is checked, so that a failed assertion does not leave the test with a
  // stopped server. From here on the old master answers again.
  cluster.Thaw(old_master);
  ASSERT_FALSE(new_master.empty()) << cluster.LogTail();
  // The watch must run before the first write, or a misdirected one could slip by unseen. It also
  // starts after the SUBSCRIBE, which used the same key as its channel name.
  auto writes = cluster.WatchClientWrites(old_master);
  ASSERT_TRUE(writes.has_value()) << base::ErrorText(writes.error());

  // The first write matters most, since the pool may still hold a connection to the old master.
  // All twenty must succeed: the client has to switch without passing an error on to its caller.
  for (int i = 0; i < 20; ++i) {
    auto written = client.Do(ctx, {"SET", key, "after-" + std::to_string(i)});
    ASSERT_TRUE(written.has_value()) << base::ErrorText(written.error());
    EXPECT_EQ(written->text, "OK");
  }
  auto direct = Connection::Open(new_master, 5s);
  ASSERT_TRUE(direct.has_value()) << base::ErrorText(direct.error());
  auto got = (*direct)->Do(ctx, {"GET", key});
  ASSERT_TRUE(got.has_value()) << base::ErrorText(got.error());
  // The loop ends at i = 19, so this value on the new master shows that the last write arrived
  // there.
  EXPECT_EQ(got->text, "after-19");
  // The key is unique to this test, so a line containing it can only come from one of the writes
  // above. Other lines are ignored.
  for (const auto& line : (*writes)->Lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr(key))) << "written to the replaced master";

  base::Error ended;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto message = subscriber.Receive(100ms);
        // An empty result means a quiet 100ms and leads to another round; an error means that the
        // subscription has ended. The pause between rounds can be short because Receive itself
        // waits.
        if (!message) ended = message.error();
        return ended != nullptr;
      },
      kPatience, 1ms))
      << "the subscription on the replaced master goes on";
}

}  // namespace
