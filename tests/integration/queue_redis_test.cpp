// The queue on Redis against a redis-server started here on a free loopback
// port, so that a test can remove the layout key and cut subscriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "clog/clog.h"
#include "connector/queue.h"
#include "model/session.h"
#include "queue/queue.h"
#include "redisstore/client.h"
#include "redisstore/queue.h"
#include "support/eventually.h"
#include "support/inbox.h"
#include "support/log_records.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Inbox;
using testsupport::LogRecords;

// How long a test waits for something the server or client does on its own.
constexpr auto kPatience = 30s;

// Casting to a reference makes a wrong type throw std::bad_cast, so a URL that built some other
// kind of queue fails its test at this point instead of yielding a null pointer.
redisstore::Queue& asRedis(queue::Queuer& q) { return dynamic_cast<redisstore::Queue&>(q); }

// ---- URL handling that needs no server ----

struct RejectedURL {
  std::string name;
  std::string url;
  std::string text;  // a part of the error's text
  // GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
  // otherwise dump the struct's bytes.
  friend void PrintTo(const RejectedURL& c, std::ostream* os) { *os << c.name; }
};

class NewRedisQueueRejects : public ::testing::TestWithParam<RejectedURL> {};

TEST_P(NewRedisQueueRejects, WithTheParsersError) {
  const auto& c = GetParam();
  // The URL is refused while the queue is being built. No case gets as far as dialling, so the
  // port in the URLs needs nobody behind it.
  auto q = connector::NewQueue(base::Background(), c.url);
  ASSERT_FALSE(q.has_value());
  // Only a part of the text is compared, so that wrapping added around the parser's message does
  // not matter.
  EXPECT_THAT(base::ErrorText(q.error()), HasSubstr(c.text));
}

// Each URL breaks at a different place: "5" is a number without a unit, "soon" is no duration at
// all, and "%zz" is no valid escape because z is not a hexadecimal digit. The second also spells
// the scheme in capitals, which must still lead to the Redis parser.
INSTANTIATE_TEST_SUITE_P(
    URLs, NewRedisQueueRejects,
    ::testing::Values(RejectedURL{"RequestTimeoutNotDuration", "redis://127.0.0.1:1?request_timeout=5",
                                  "time: missing unit in duration \"5\""},
                      RejectedURL{"DialTimeoutNotDuration", "REDIS://127.0.0.1:1?dial_timeout=soon",
                                  "time: invalid duration \"soon\""},
                      RejectedURL{"MalformedQuery", "redis://127.0.0.1:1?dial_timeout=%zz",
                                  "invalid URL escape \"%zz\""}),
    [](const auto& info) { return info.param.name; });

struct SetUpCase {
  std::string name;
  std::string url;
  std::string endpoints;
  base::Duration dial;
  base::Duration request;
  std::vector<std::string> lines;  // trace lines of the set-up
};

class NewRedisQueueBuilds : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(NewRedisQueueBuilds, ItsConfiguration) {
  const auto& c = GetParam();
  auto records = std::make_shared<LogRecords>();
  // The queue logs through the context it is given, so a recording context is enough to collect
  // the set-up's trace lines without touching a global logger.
  auto q = connector::NewQueue(testsupport::RecordingContext(records), c.url);
  ASSERT_TRUE(q.has_value()) << base::ErrorText(q.error());
  const auto& config = asRedis(**q).GetConfig();
  EXPECT_EQ(config.Endpoints, c.endpoints);
  EXPECT_EQ(config.DialTimeout, c.dial);
  EXPECT_EQ(config.RequestTimeout, c.request);
  // Each listed line must be present, but further records are allowed: a case names just the lines
  // that matter to it.
  for (const auto& line : c.lines) {
    auto record = records->Find(line);
    // Fatal, because the record is dereferenced right below.
    ASSERT_TRUE(record.has_value()) << line;
    EXPECT_EQ(testsupport::Field(*record, "func"), "queuehelper.redis");
    EXPECT_EQ(record->level, clog::Level::Trace);
  }
}

INSTANTIATE_TEST_SUITE_P(
    URLs, NewRedisQueueBuilds,
    ::testing::Values(SetUpCase{"NoHost", "redis://", "127.0.0.1:6379", 5s, 5s, {"set host to []"}},
                      SetUpCase{
                          "ZeroTimeouts",
                          "redis://10.0.0.1:7000?request_timeout=0s&dial_timeout=0",
                          "10.0.0.1:7000",
                          5s,
                          5s,
                          {"set host to [10.0.0.1:7000]", "set RequestTimeout to [0s]", "set DialTimeout to [0]"}},
                      SetUpCase{"Given",
                                "Redis://user:pw@h1:1,h2:2/path?dial_timeout=3s&request_timeout=2s&request_timeout=9s",
                                "h1:1,h2:2",
                                3s,
                                2s,
                                {"set DialTimeout to [3s]", "set RequestTimeout to [2s 9s]"}}),
    [](const auto& info) { return info.param.name; });

// ---- Against a running server ----

class RedisQueue : public ::testing::Test {
 protected:
  // Skipping and failing both return from SetUp, and GoogleTest then leaves out the test body, so
  // no test runs without its server. Each test gets a server of its own and may change its keys
  // freely.
  void SetUp() override {
    if (base::Error err = server_.Start()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << base::ErrorText(err);
      FAIL() << base::ErrorText(err) << " (TELLORA_ALLOW_SKIP=1 skips)\n" << server_.LogTail();
    }
    // The queue accepts just this layout value. Without the key, Publish and Subscribe would fail
    // in every test that expects them to work.
    SetVersion("4");
  }

  // One command on a connection of its own.
  base::Result<redisstore::Reply> Do(const redisstore::Command& command) {
    // Going around the queue under test lets a test change or inspect the server whatever state
    // the queue is in.
    auto conn = redisstore::Connection::Open(server_.Address(), 5s);
    if (!conn) return base::Fail(conn.error());
    return (*conn)->Do(base::Background(), command);
  }

  void SetVersion(const std::string& value) {
    auto reply = Do({"SET", "store:version", value});
    ASSERT_TRUE(reply.has_value()) << base::ErrorText(reply.error());
  }

  // Opens the queue on the test's server into queue_.
  void Open() {
    // Succeeds even when the layout key is missing or different: the key is looked at by Publish
    // and Subscribe, which is where the tests below expect the error.
    auto q = connector::NewQueue(base::Background(), "redis://" + server_.Address());
    ASSERT_TRUE(q.has_value()) << base::ErrorText(q.error());
    queue_ = *q;
  }

  // How many subscribers the server counts on channel.
  int64_t Subscribers(const std::string& channel) {
    auto reply = Do({"PUBSUB", "NUMSUB", channel});
    // NUMSUB answers with name and count in turn, so one channel gives two elements. A failed
    // query becomes -1, which equals neither 0 nor 1 and so cannot pass for an answer a test waits
    // for.
    if (!reply || reply->elements.size() != 2) return -1;
    return reply->elements[1].integer;
  }

  // Declared before queue_ and therefore destroyed after it: the queue shuts down while its server
  // still exists.
  testsupport::RedisServer server_;
  std::shared_ptr<queue::Queuer> queue_;
};

TEST_F(RedisQueue, PublishedRecordArrivesAsItsJSON) {
  Open();
  // The address serves as the context key, not the value 0, so the same variable must be used for
  // storing and looking up.
  static const int key = 0;
  base::Context ctx = base::WithValue(base::Background(), &key, std::string("subscriber"));
  Inbox inbox;
  ASSERT_EQ(queue_->Subscribe(ctx, "payments", inbox.Callback()), nullptr);
  // Subscribe does not wait for the server's confirmation.
  ASSERT_TRUE(testsupport::Eventually([&] { return Subscribers("payments") == 1; }, kPatience));

  model::Photo photo;
  // The last argument is the zone's offset in seconds: 3 * 3600 = 10800 appears as "+03:00" in the
  // JSON below.
  photo.Date = base::Time::FromCivil(2024, 3, 5, 10, 20, 30, 0, 3 * 3600);
  photo.Number = "A<123>BC";
  photo.Device = 7;
  ASSERT_EQ(queue::Publish(*queue_, base::Background(), "payments", photo), nullptr);

  auto got = inbox.Next(kPatience);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second.Topic, "payments");
  EXPECT_EQ(got->second.Reply, "");
  EXPECT_EQ(got->second.Data, R"({"date":"2024-03-05T10:20:30+03:00","number":"A\u003c123\u003eBC","device":7})");
  const std::string* value = got->first.ValueAs<std::string>(&key);
  ASSERT_NE(value, nullptr) << "the callback did not get the subscriber's context";
  EXPECT_EQ(*value, "subscriber");
}

TEST_F(RedisQueue, ServerOfAnotherLayoutIsRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> version;  // none: the key is absent
    std::string error;
  };
  // SetUp has already stored "4", so the first case must delete the key and the second overwrite
  // it.
  for (const auto& c : {Case{"Absent", std::nullopt, "can't get storage version: redis: nil"},
                        Case{"Other", "3", "invalid redis storage version \"3\" expect \"4\""}}) {
    SCOPED_TRACE(c.name);
    if (c.version) {
      SetVersion(*c.version);
    } else {
      ASSERT_TRUE(Do({"DEL", "store:version"}).has_value());
    }
    // A fresh queue for each case keeps the outcome of the previous one from carrying over.
    Open();
    EXPECT_EQ(base::ErrorText(queue_->Publish(base::Background(), "payments", "{}")), c.error);
    Inbox inbox;
    EXPECT_EQ(base::ErrorText(queue_->Subscribe(base::Background(), "payments", inbox.Callback())), c.error);
    // A refused Subscribe must leave nothing behind on the server.
    EXPECT_EQ(Subscribers("payments"), 0);
  }
}

TEST_F(RedisQueue, VersionIsReadAgainUntilItFits) {
  ASSERT_TRUE(Do({"DEL", "store:version"}).has_value());
  Open();
  // The same queue object is used before and after the key is set, so this fails if a refusal is
  // remembered instead of the key being read again.
  ASSERT_NE(queue_->Publish(base::Background(), "states", "{}"), nullptr);
  SetVersion("4");
  EXPECT_EQ(queue_->Publish(base::Background(), "states", "{}"), nullptr);
}

TEST_F(RedisQueue, SubscriptionSurvivesALostConnection) {
  Open();
  Inbox inbox;
  ASSERT_EQ(queue_->Subscribe(base::Background(), "sessions", inbox.Callback()), nullptr);
  ASSERT_TRUE(testsupport::Eventually([&] { return Subscribers("sessions") == 1; }, kPatience));

  // Kills subscriber connections alone, so the one that sends this command survives to read the
  // count. The count of 1 shows that the queue's subscription was really hit.
  auto killed = Do({"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(killed.has_value()) << base::ErrorText(killed.error());
  ASSERT_EQ(killed->integer, 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return Subscribers("sessions") == 1; }, kPatience))
      << "the subscription was not made again";

  // Published only after the server counts the subscriber again, since Redis does not store
  // messages: one sent into the gap would be lost.
  ASSERT_EQ(queue_->Publish(base::Background(), "sessions", R"({"id":"after"})"), nullptr);
  auto got = inbox.Next(kPatience);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second.Data, R"({"id":"after"})");
}

TEST_F(RedisQueue, SubscriptionEndsWithItsContext) {
  Open();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Inbox inbox;
  ASSERT_EQ(queue_->Subscribe(ctx, "states", inbox.Callback()), nullptr);
  // Without waiting for the 1 first, the wait for 0 below could succeed before the subscription
  // had even reached the server.
  ASSERT_TRUE(testsupport::Eventually([&] { return Subscribers("states") == 1; }, kPatience));
  cancel();
  EXPECT_TRUE(testsupport::Eventually([&] { return Subscribers("states") == 0; }, kPatience));
}

TEST_F(RedisQueue, CloseEndsPublishing) {
  Open();
  // A successful publish first, so that the later refusal can only come from Close and not from
  // the layout check.
  ASSERT_EQ(queue_->Publish(base::Background(), "payments", "{}"), nullptr);
  EXPECT_EQ(queue_->Close(), nullptr);
  EXPECT_TRUE(base::Is(queue_->Publish(base::Background(), "payments", "{}"), redisstore::Client::ErrClosed));
}

}  // namespace
