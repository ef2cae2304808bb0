// The queue against a real nats-server, started here on a free loopback port so
// that a test can stop it and bring it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "clog/clog.h"
#include "connector/queue.h"
#include "json/encode.h"
#include "model/session.h"
#include "natsqueue/natsqueue.h"
#include "queue/queue.h"
#include "support/inbox.h"
#include "support/log_records.h"
#include "support/nats_server.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::LogRecords;

// How long a test waits for something the server or client does on its own;
// reaching it means the awaited event never came.
constexpr auto kPatience = 30s;

using testsupport::Inbox;
using testsupport::NatsServer;

natsqueue::Client& asNats(queue::Queuer& q) { return dynamic_cast<natsqueue::Client&>(q); }

// ---- URL handling that fails before any server is needed ----

struct RejectedURL {
  std::string name;
  std::string url;
  base::Error identity;  // the fixed error expected, when there is one
  std::string text;      // otherwise a part of the error's text
  friend void PrintTo(const RejectedURL& c, std::ostream* os) { *os << c.name; }
};

class NewQueueRejects : public ::testing::TestWithParam<RejectedURL> {};

TEST_P(NewQueueRejects, WithTheExpectedError) {
  const auto& c = GetParam();
  auto q = connector::NewQueue(base::Background(), c.url);
  ASSERT_FALSE(q.has_value());
  if (c.identity) {
    EXPECT_EQ(q.error(), c.identity) << base::ErrorText(q.error());
  } else {
    EXPECT_THAT(base::ErrorText(q.error()), HasSubstr(c.text));
  }
}

// Port 1 has no server: a case that reached the connection would fail with a
// connection error instead of the one expected.
INSTANTIATE_TEST_SUITE_P(
    URLs, NewQueueRejects,
    ::testing::Values(RejectedURL{"Empty", "", queue::ErrInvalidQueueScheme, ""},
                      RejectedURL{"UnknownScheme", "amqp://127.0.0.1:5672", queue::ErrInvalidQueueScheme, ""},
                      RejectedURL{"RequestTimeoutNotDuration", "nats://127.0.0.1:1?request_timeout=5", nullptr,
                                  "time: missing unit in duration \"5\""},
                      RejectedURL{"ReconnectBufferNotInteger", "nats://127.0.0.1:1?reconect_buffer_size=1MiB", nullptr,
                                  "strconv.Atoi: parsing \"1MiB\": invalid syntax"},
                      RejectedURL{"MalformedQuery", "nats://127.0.0.1:1?request_timeout=%zz", nullptr,
                                  "invalid URL escape \"%zz\""},
                      RejectedURL{"NoServerListening", "nats://127.0.0.1:" + std::to_string(testsupport::FreePort()),
                                  nullptr, "No server available for connection"}),
    [](const auto& info) { return info.param.name; });

TEST(NatsQueueNew, RefusesAMissingConfiguration) {
  auto client = natsqueue::New(nullptr);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), natsqueue::ErrInvalidNatsConfiguration);
  EXPECT_EQ(base::ErrorText(client.error()), "natshelper: invalid configuration");
}

// ---- Against a running server ----

class NatsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace();
    if (base::Error err = server_->Start()) {
      if (testsupport::AllowSkip()) GTEST_SKIP() << base::ErrorText(err);
      FAIL() << base::ErrorText(err) << " (TELLORA_ALLOW_SKIP=1 skips)";
    }
  }

  // Drops the client and waits for its last handler call, so that no line of
  // it lands among the next test's lines.
  void TearDown() override {
    if (!queue_) return;
    logs_.Mark();
    queue_.reset();
    logs_.WaitFor("connection closed", "natshelper.ClosedHandler", kPatience);
  }

  // Opens the queue into queue_; on failure queue_ stays empty.
  void Open(const std::string& url) {
    auto q = connector::NewQueue(base::Background(), url);
    if (q) {
      queue_ = *q;
    } else {
      ADD_FAILURE() << url << ": " << base::ErrorText(q.error());
    }
  }

  // Stops the server and waits until the client has noticed.
  void StopServer() {
    logs_.Mark();
    server_->Stop();
    auto line = logs_.WaitFor("nats disconnected", "natshelper.DisconnectHandler", kPatience);
    ASSERT_TRUE(line.has_value()) << "the client did not report the disconnection";
    EXPECT_EQ(line->level, clog::Level::Error);
  }

  std::optional<NatsServer> server_;
  std::shared_ptr<queue::Queuer> queue_;
  LogRecords& logs_ = LogRecords::Default();
};

TEST_F(NatsQueue, PublishedRecordArrivesAsItsJSON) {
  // Capitals in the scheme, credentials and a path: only host and query count.
  Open("NATS://someone:secret@" + server_->Address() + "/ignored/path");
  ASSERT_NE(queue_, nullptr);
  auto& q = *queue_;
  static const int key = 0;
  base::Context ctx = base::WithValue(base::Background(), &key, std::string("subscriber"));
  Inbox inbox;
  ASSERT_EQ(q.Subscribe(ctx, "payments", inbox.Callback()), nullptr);

  model::Photo photo;
  photo.Date = base::Time::FromCivil(2024, 3, 5, 10, 20, 30, 0, 3 * 3600);
  photo.Number = "A<123>BC";
  photo.Device = 7;
  ASSERT_EQ(queue::Publish(q, base::Background(), "payments", photo), nullptr);
  EXPECT_EQ(asNats(q).Flush(), nullptr);

  auto got = inbox.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second.Topic, "payments");
  EXPECT_EQ(got->second.Reply, "");
  EXPECT_EQ(got->second.Data, R"({"date":"2024-03-05T10:20:30+03:00","number":"A\u003c123\u003eBC","device":7})");
  const std::string* value = got->first.ValueAs<std::string>(&key);
  ASSERT_NE(value, nullptr) << "the callback did not get the subscriber's context";
  EXPECT_EQ(*value, "subscriber");
}

TEST_F(NatsQueue, UnencodableRecordFailsBeforeSending) {
  Open("nats://" + server_->Address());
  ASSERT_NE(queue_, nullptr);
  auto& q = *queue_;
  Inbox inbox;
  ASSERT_EQ(q.Subscribe(base::Background(), "sessions", inbox.Callback()), nullptr);

  model::Photo far;
  far.Date = base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0);
  far.Number = "far";
  EXPECT_NE(queue::Publish(q, base::Background(), "sessions", far), nullptr);

  model::Photo near;
  near.Number = "near";
  ASSERT_EQ(queue::Publish(q, base::Background(), "sessions", near), nullptr);
  auto got = inbox.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->second.Data, HasSubstr(R"("number":"near")")) << "the unencodable record went out first";
}

TEST_F(NatsQueue, MessageCarriesTheSubscribedTopic) {
  Open("nats://" + server_->Address());
  ASSERT_NE(queue_, nullptr);
  auto& q = *queue_;
  Inbox inbox;
  ASSERT_EQ(q.Subscribe(base::Background(), "states.*", inbox.Callback()), nullptr);
  ASSERT_EQ(q.Publish(base::Background(), "states.17", R"({"id":17})"), nullptr);

  auto got = inbox.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second.Topic, "states.*");
  EXPECT_EQ(got->second.Data, R"({"id":17})");
}

TEST_F(NatsQueue, RequestTimeoutIsKeptWithItsDefault) {
  struct Case {
    std::string query;
    base::Duration want;
  };
  for (const auto& c : {Case{"", 500ms}, Case{"?request_timeout=2s", 2s}}) {
    Open("nats://" + server_->Address() + c.query);
    ASSERT_NE(queue_, nullptr);
    EXPECT_EQ(asNats(*queue_).GetConfig().TimeoutRequest, c.want) << c.query;
    TearDown();
  }
}

TEST_F(NatsQueue, URLWithoutHostUsesTheDefaultAddress) {
  NatsServer standard(4222);
  ASSERT_EQ(standard.Start(), nullptr) << "nothing listens on 4222";
  Open("nats://");
  ASSERT_NE(queue_, nullptr);
  auto& q = *queue_;
  Inbox inbox;
  ASSERT_EQ(q.Subscribe(base::Background(), "states", inbox.Callback()), nullptr);
  ASSERT_EQ(q.Publish(base::Background(), "states", "{}"), nullptr);
  EXPECT_TRUE(inbox.Next().has_value());
  EXPECT_EQ(asNats(q).GetConfig().URL, "127.0.0.1:4222");
}

TEST_F(NatsQueue, CloseEndsTheConnection) {
  Open("nats://" + server_->Address());
  ASSERT_NE(queue_, nullptr);
  auto& q = *queue_;
  logs_.Mark();
  EXPECT_EQ(q.Close(), nullptr);
  auto line = logs_.WaitFor("connection closed", "natshelper.ClosedHandler", kPatience);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, clog::Level::Error);
  EXPECT_EQ(base::ErrorText(q.Publish(base::Background(), "payments", "{}")), "nats: Connection Closed");
  queue_.reset();  // closed already: nothing more comes from it
}

TEST_F(NatsQueue, BufferedMessageIsDeliveredAfterReconnect) {
  Open("nats://" + server_->Address());
  ASSERT_NE(queue_, nullptr);
  auto& q = *queue_;
  Inbox inbox;
  ASSERT_EQ(q.Subscribe(base::Background(), "sessions", inbox.Callback()), nullptr);
  StopServer();

  // While the server is away the client keeps the message for later.
  ASSERT_EQ(base::ErrorText(q.Publish(base::Background(), "sessions", R"({"id":"while-away"})")), "<nil>");

  logs_.Mark();
  ASSERT_EQ(server_->Start(), nullptr);
  auto line =
      logs_.WaitFor("nats reconnected to nats://" + server_->Address(), "natshelper.ReconnectHandler", kPatience);
  ASSERT_TRUE(line.has_value()) << "no reconnect line";
  EXPECT_EQ(line->level, clog::Level::Warning);

  auto got = inbox.Next();
  ASSERT_TRUE(got.has_value()) << "the buffered message never arrived";
  EXPECT_EQ(got->second.Data, R"({"id":"while-away"})");
}

// "reconect_buffer_size" sizes the room for messages held while reconnecting;
// the parameter spelled "reconnect" is not ours and leaves the client's 8 MB.
// The client refuses a message once what it holds has reached the limit.
TEST_F(NatsQueue, ReconnectBufferSizeBoundsWhatIsHeld) {
  struct Case {
    std::string query;
    bool third_fits;
    std::string log;  // the trace line the parameter leaves, "" for none
  };
  const std::string chunk(600 * 1024, 'x');  // two of them reach 1 MiB
  for (const auto& c : {Case{"reconect_buffer_size=1048576", false, "set ReconnectBufSize to [1048576]"},
                        Case{"reconnect_buffer_size=1048576", true, ""}}) {
    SCOPED_TRACE(c.query);
    logs_.Mark();
    Open("nats://" + server_->Address() + "?" + c.query);
    ASSERT_NE(queue_, nullptr);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_.WaitFor(c.log, "queuehelper.nats", kPatience).has_value());
    }
    StopServer();

    EXPECT_EQ(base::ErrorText(queue_->Publish(base::Background(), "payments", chunk)), "<nil>");
    EXPECT_EQ(base::ErrorText(queue_->Publish(base::Background(), "payments", chunk)), "<nil>");
    std::string third = base::ErrorText(queue_->Publish(base::Background(), "payments", chunk));
    EXPECT_EQ(third, c.third_fits ? "<nil>" : "nats: Insufficient Buffer");
    TearDown();
    ASSERT_EQ(server_->Start(), nullptr);
  }
}

}  // namespace
