#include "clog/gelf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>

#include "clog/internal.h"
#include "helpers.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using clog::Level;
using namespace std::chrono_literals;

// A GELF UDP input on 127.0.0.1.
class UdpListener {
 public:
  UdpListener() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpListener() { close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // One whole message: a plain datagram, or chunks put back together.
  struct Message {
    std::string json;
    size_t datagrams = 0;
  };
  std::optional<Message> ReceiveMessage(std::chrono::milliseconds timeout) {
    auto first = Receive(timeout);
    if (!first) return std::nullopt;
    if (first->size() < 2 || (*first)[0] != '\x1e' || (*first)[1] != '\x0f')
      return Message{clogtest::Inflate(*first), 1};
    std::map<int, std::string> chunks;
    const std::string id = first->substr(2, 8);
    size_t count = static_cast<unsigned char>((*first)[11]);
    std::optional<std::string> next = std::move(first);
    size_t datagrams = 0;
    while (next) {
      EXPECT_LE(next->size(), clog::gelf::kChunkSize);
      EXPECT_EQ(next->substr(0, 2), "\x1e\x0f");
      EXPECT_EQ(next->substr(2, 8), id);
      EXPECT_EQ(static_cast<unsigned char>((*next)[11]), count);
      chunks[static_cast<unsigned char>((*next)[10])] = next->substr(12);
      ++datagrams;
      if (chunks.size() == count) break;
      next = Receive(timeout);
    }
    if (chunks.size() != count) return std::nullopt;
    std::string whole;
    for (size_t i = 0; i < count; ++i) {
      if (!chunks.contains(static_cast<int>(i))) return std::nullopt;
      whole += chunks[static_cast<int>(i)];
    }
    return Message{clogtest::Inflate(whole), datagrams};
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

clog::LogEntry EntryWith(const std::shared_ptr<clog::Hook>& hook) {
  auto logger = std::make_shared<clog::Logger>();
  logger->SetWriter([](std::string_view) {});
  logger->AddHook(hook);
  return clog::LogEntry(logger);
}

std::string Str(simdjson::dom::element doc, const char* key) {
  std::string_view v;
  if (doc[key].get_string().get(v) != simdjson::SUCCESS) return "<missing>";
  return std::string(v);
}

TEST(Gelf, SyslogLevels) {
  EXPECT_EQ(clog::gelf::SyslogLevel(Level::Panic), 0);
  EXPECT_EQ(clog::gelf::SyslogLevel(Level::Fatal), 2);
  EXPECT_EQ(clog::gelf::SyslogLevel(Level::Error), 3);
  EXPECT_EQ(clog::gelf::SyslogLevel(Level::Warning), 4);
  EXPECT_EQ(clog::gelf::SyslogLevel(Level::Info), 6);
  EXPECT_EQ(clog::gelf::SyslogLevel(Level::Debug), 7);
  EXPECT_EQ(clog::gelf::SyslogLevel(Level::Trace), 7);
}

TEST(Gelf, MessageJSON) {
  clog::Record r;
  r.level = Level::Error;
  r.time = base::Time::FromCivil(2026, 12, 15, 12, 0, 0, 500'000'000, 3 * 3600);
  r.message = " first\nsecond \n";
  r.fields = {{"func", "f"}, {"app", "mine"}};
  const std::string json = clog::gelf::MessageJSON(r, "host1", {{"app", "gw"}, {"dc", "msk"}});
  EXPECT_EQ(json,
            "{\"version\":\"1.1\",\"host\":\"host1\",\"short_message\":\"first\","
            "\"full_message\":\"first\\nsecond\",\"timestamp\":" +
                std::to_string(r.time.Unix()) + ".5,\"level\":3,\"_app\":\"mine\",\"_dc\":\"msk\",\"_func\":\"f\"}");

  r.message = "one line";
  r.caller = "x.cpp:7 ns::f";
  r.file = "x.cpp";
  r.line = 7;
  r.function = "ns::f";
  const std::string with_caller = clog::gelf::MessageJSON(r, "h", {});
  EXPECT_THAT(with_caller, testing::Not(testing::HasSubstr("full_message")));
  EXPECT_THAT(with_caller, testing::HasSubstr("\"_file\":\"x.cpp\""));
  EXPECT_THAT(with_caller, testing::HasSubstr("\"_function\":\"ns::f\""));
  EXPECT_THAT(with_caller, testing::HasSubstr("\"_line\":7"));
}

TEST(Gelf, DatagramsChunkOnlyWhatDoesNotFit) {
  EXPECT_EQ(clog::gelf::Datagrams(std::string(1420, 'x'), 1).size(), 1u);
  const auto two = clog::gelf::Datagrams(std::string(1421, 'x'), 0x0102030405060708);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 1420u);
  EXPECT_EQ(two[0].substr(0, 12), std::string("\x1e\x0f\x01\x02\x03\x04\x05\x06\x07\x08\x00\x02", 12));
  EXPECT_EQ(two[1].substr(0, 12), std::string("\x1e\x0f\x01\x02\x03\x04\x05\x06\x07\x08\x01\x02", 12));
  EXPECT_EQ(two[1].size(), 12u + 1421u - 1408u);
  EXPECT_EQ(clog::gelf::Datagrams(std::string(128 * 1408, 'x'), 1).size(), 128u);
  EXPECT_TRUE(clog::gelf::Datagrams(std::string(128 * 1408 + 1, 'x'), 1).empty());
}

TEST(Gelf, HookShipsDecodableMessages) {
  UdpListener listener;
  auto hook = clog::gelf::NewAsyncHook(listener.Addr(), {{"app", "gw"}, {"func", "overridden"}});
  const clog::LogEntry entry = EntryWith(hook).WithField("func", "f").WithField("card", "7");
  entry.Info("  hello\nworld  ");

  auto msg = listener.ReceiveMessage(5s);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->datagrams, 1u);
  simdjson::dom::parser parser;
  simdjson::padded_string json(msg->json);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << msg->json;
  EXPECT_EQ(Str(doc, "version"), "1.1");
  EXPECT_EQ(Str(doc, "host"), clog::internal::Hostname().value_or(""));
  EXPECT_EQ(Str(doc, "short_message"), "hello");
  EXPECT_EQ(Str(doc, "full_message"), "hello\nworld");
  EXPECT_EQ(int64_t(doc["level"]), 6);
  EXPECT_NEAR(double(doc["timestamp"]), static_cast<double>(base::Time::Now().UnixNano()) / 1e9, 5.0);
  EXPECT_EQ(Str(doc, "_app"), "gw");
  EXPECT_EQ(Str(doc, "_func"), "f");
  EXPECT_EQ(Str(doc, "_card"), "7");
}

TEST(Gelf, HookHonoursItsThreshold) {
  UdpListener listener;
  auto hook = clog::gelf::NewAsyncHook(listener.Addr(), {});
  hook->SetLevel(Level::Warning);
  EXPECT_EQ(hook->Levels().size(), 4u);
  const clog::LogEntry entry = EntryWith(hook);
  entry.Info("not shipped");
  entry.Error("shipped");
  hook->Flush();
  auto msg = listener.ReceiveMessage(5s);
  ASSERT_TRUE(msg.has_value());
  simdjson::dom::parser parser;
  simdjson::padded_string json(msg->json);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(Str(doc, "short_message"), "shipped");
  EXPECT_EQ(int64_t(doc["level"]), 3);
  EXPECT_FALSE(listener.Receive(100ms).has_value());
}

TEST(Gelf, LargeMessageGoesInChunks) {
  UdpListener listener;
  auto hook = clog::gelf::NewAsyncHook(listener.Addr(), {});
  // Random text hardly compresses, so it needs many chunks.
  std::mt19937 rng(42);
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string big(40000, ' ');
  for (char& c : big) c = alphabet[rng() % 64];
  EntryWith(hook).WithField("func", "big").Warning(big);

  auto msg = listener.ReceiveMessage(5s);
  ASSERT_TRUE(msg.has_value());
  EXPECT_GT(msg->datagrams, 10u);
  simdjson::dom::parser parser;
  simdjson::padded_string json(msg->json);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(Str(doc, "short_message"), big);
  EXPECT_EQ(Str(doc, "_func"), "big");
  EXPECT_EQ(int64_t(doc["level"]), 4);
}

TEST(Gelf, UnusableAddressIsReportedOnceAndMessagesDropped) {
  testing::internal::CaptureStderr();
  {
    auto hook = clog::gelf::NewAsyncHook("no-port-here", {});
    const clog::LogEntry entry = EntryWith(hook);
    for (int i = 0; i < 3; ++i) entry.Error("dropped");
    hook->Flush();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("graylog: address no-port-here: missing port in address\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Standard error pointed at a full pipe that nobody reads until Release:
// whatever waits for a line on it to be written hangs meanwhile.
class StuckStderr {
 public:
  StuckStderr() {
    clog::internal::FlushStream(stderr);
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // Filled while it does not block, then made to block again.
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(fds_[1], F_SETFL, flags);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~StuckStderr() {
    Release();
    clog::internal::FlushStream(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);  // the reader sees the end
    reader_.join();
    close(fds_[0]);
  }
  void Release() {
    if (reader_.joinable()) return;
    reader_ = std::thread([fd = fds_[0]] {
      char buf[16384];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
};

clog::Record MakeRecord(Level level, std::string message) {
  clog::Record r;
  r.level = level;
  r.time = base::Time::Now();
  r.message = std::move(message);
  return r;
}

// The sender is held inside its report of the first message's bad address (a
// standard error that does not take it); meanwhile every logging call returns,
// the oldest records making room for the new ones. The drops are reported
// once while the hook runs and whatever is left when it goes away: one
// warning, or two when the sender found the queue already full before it was
// held.
TEST(Gelf, FullQueueDropsRecordsInsteadOfWaiting) {
  constexpr int kThreads = 4, kEach = 5000;
  constexpr size_t kQueueCapacity = 8192;
  testsupport::LogCapture output;  // the default logger's output, where the warning goes
  const uint64_t dropped_before = clogtest::Dropped("graylog");
  std::optional<StuckStderr> stuck(std::in_place);
  uint64_t dropped = 0;
  {
    auto hook = clog::gelf::NewAsyncHook("no-port-here", {});
    hook->Fire(MakeRecord(Level::Error, "first"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) hook->Fire(MakeRecord(Level::Error, "lost"));
      });
    }
    for (auto& t : threads) t.join();
    // The sender took one record before it was held, whenever that was.
    dropped = clogtest::Dropped("graylog") - dropped_before;
    EXPECT_GE(dropped, kThreads * kEach - kQueueCapacity);
    EXPECT_LE(dropped, kThreads * kEach + 1 - kQueueCapacity);

    stuck->Release();
    hook->Flush();
    ASSERT_TRUE(testsupport::Eventually([&] { return output.Has("log hook graylog dropped"); })) << output.All();
    EXPECT_EQ(output.Count("log hook graylog dropped"), 1u) << output.All();
  }
  stuck.reset();
  EXPECT_LE(output.Count("log hook graylog dropped"), 2u) << output.All();
  EXPECT_EQ(clogtest::ReportedDrops(output.All(), "graylog"), dropped) << output.All();
}

TEST(Gelf, NewAttachesTheHookAtTheLoggersLevel) {
  UdpListener listener;
  clogtest::Capture capture;
  clog::Config config;
  config.Level = Level::Info;
  config.Graylog = clog::Graylog{listener.Addr(), {{"service", "tellora"}}};
  const auto [ctx, entry] = clog::New(base::Background(), &config);
  clog::Entry(ctx).Debug("filtered");
  clog::Entry(clog::WithField(ctx, "func", "config.New")).Info("logger init");
  auto msg = listener.ReceiveMessage(5s);
  ASSERT_TRUE(msg.has_value());
  simdjson::dom::parser parser;
  simdjson::padded_string json(msg->json);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS);
  EXPECT_EQ(Str(doc, "short_message"), "logger init");
  EXPECT_EQ(Str(doc, "_service"), "tellora");
  EXPECT_EQ(Str(doc, "_func"), "config.New");
  clog::SetDefaultLevel(Level::Trace);
  clog::defaultLogger();
}

}  // namespace
