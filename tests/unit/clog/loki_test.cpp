#include "clog/loki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "clog/internal.h"
#include "helpers.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using clog::Level;
using clogtest::HttpListener;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kPath = "/api/prom/push";

clog::Record MakeRecord(Level level, std::string message, clog::Fields fields = {}) {
  clog::Record r;
  r.level = level;
  r.time = base::Time::Now();
  r.message = std::move(message);
  r.fields = std::move(fields);
  return r;
}

// Reads one push the way Loki's push endpoint (/api/prom/push, JSON) reads it
// and appends its lines; any deviation fails the test.
void ReadPush(const HttpListener::Request& req, const std::string& labels, std::vector<std::string>& lines) {
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(req.content_type, "application/json");
  simdjson::dom::parser parser;
  simdjson::padded_string json(req.body);
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << req.body;
  simdjson::dom::array streams;
  ASSERT_EQ(doc["streams"].get_array().get(streams), simdjson::SUCCESS) << req.body;
  ASSERT_EQ(streams.size(), 1u);
  simdjson::dom::element stream = streams.at(0);
  std::string_view got_labels;
  ASSERT_EQ(stream["labels"].get_string().get(got_labels), simdjson::SUCCESS);
  EXPECT_EQ(got_labels, labels);
  simdjson::dom::array entries;
  ASSERT_EQ(stream["entries"].get_array().get(entries), simdjson::SUCCESS);
  EXPECT_GT(entries.size(), 0u);
  const std::regex rfc3339nano(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$)");
  for (simdjson::dom::element entry : entries) {
    std::string_view ts, line;
    ASSERT_EQ(entry["ts"].get_string().get(ts), simdjson::SUCCESS);
    ASSERT_EQ(entry["line"].get_string().get(line), simdjson::SUCCESS);
    EXPECT_TRUE(std::regex_match(std::string(ts), rfc3339nano)) << ts;
    auto parsed = base::Time::ParseRFC3339(ts);
    ASSERT_TRUE(parsed.has_value()) << ts;
    EXPECT_LE(std::abs(parsed->Unix() - base::Time::Now().Unix()), 60);
    lines.emplace_back(line);
  }
}

std::vector<std::string> AllLines(const HttpListener& listener, const std::string& labels) {
  std::vector<std::string> lines;
  for (const auto& req : listener.Requests()) ReadPush(req, labels, lines);
  return lines;
}

// Polls until the listener has received n lines in all.
bool WaitForLines(const HttpListener& listener, size_t n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    size_t total = 0;
    for (const auto& req : listener.Requests()) {
      size_t pos = 0;
      while ((pos = req.body.find("\"line\":", pos)) != std::string::npos) {
        ++total;
        pos += 7;
      }
    }
    if (total >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::shared_ptr<clog::loki::Hook> MustHook(const std::string& url, const std::string& labels, base::Duration wait,
                                           int64_t size) {
  auto hook = clog::loki::NewHook(url, labels, wait, size);
  EXPECT_TRUE(hook.has_value()) << (hook ? "" : hook.error()->Message());
  return hook ? *hook : nullptr;
}

// A logger that writes nowhere and ships through hook.
clog::LogEntry EntryWith(const std::shared_ptr<clog::Hook>& hook) {
  auto logger = std::make_shared<clog::Logger>();
  logger->SetWriter([](std::string_view) {});
  logger->AddHook(hook);
  return clog::LogEntry(logger);
}

TEST(LokiLabels, LabelText) {
  EXPECT_EQ(clog::loki::LabelText({{"app", "gateway"}}, "host1"), R"({hostname="host1",app="gateway"})");
  EXPECT_EQ(clog::loki::LabelText({}, "host1"), R"({hostname="host1"})");
  EXPECT_EQ(clog::loki::LabelText({}, std::nullopt), "{}");
  EXPECT_EQ(clog::loki::LabelText({{"a", "1"}, {"b", "2"}}, std::nullopt), R"({a="1",b="2"})");
  // Written unescaped, as configured.
  EXPECT_EQ(clog::loki::LabelText({{"k", "v\"x"}}, std::nullopt), R"({k="v"x"})");
}

TEST(LokiFire, LineFormat) {
  EXPECT_EQ(clog::loki::FireLine(MakeRecord(Level::Info, "started", {{"func", "config.Load"}})),
            R"(Info: started |  func="config.Load")");
  EXPECT_EQ(clog::loki::FireLine(MakeRecord(Level::Error, "e", {{"a", "1"}, {"b", "x y"}})),
            R"(Error: e |  a="1" b="x y")");
  EXPECT_EQ(clog::loki::FireLine(MakeRecord(Level::Warning, "w")), "Warn: w | ");
  EXPECT_EQ(clog::loki::FireLine(MakeRecord(Level::Debug, "d")), "Debug: d | ");
  EXPECT_EQ(clog::loki::FireLine(MakeRecord(Level::Trace, "t")), "Debug: t | ");
}

TEST(LokiHook, DefaultsAndLevels) {
  auto hook = MustHook("", "{}", 1s, 0);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->PushURL(), "http://localhost:3100/api/prom/push");
  EXPECT_EQ(hook->BatchWait(), 5s);
  EXPECT_EQ(hook->BatchSize(), 10000);
  EXPECT_THAT(hook->Levels(), ElementsAre(Level::Trace, Level::Debug, Level::Info, Level::Warning, Level::Error));

  auto other = MustHook("http://127.0.0.1:9/x", "{}", 2s, 7);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->BatchWait(), 2s);
  EXPECT_EQ(other->BatchSize(), 7);
  auto zero = MustHook("http://127.0.0.1:9/x", "{}", 0s, 3);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->BatchWait(), 0s);
}

TEST(LokiHook, BadURLFails) {
  for (const char* url : {"https://loki:3100/api/prom/push", "localhost:3100", "http://", "http://host:port/x",
                          "http://user:secret@host:port/x"}) {
    auto hook = clog::loki::NewHook(url, "{}", 0s, 0);
    ASSERT_FALSE(hook.has_value()) << url;
    EXPECT_THAT(hook.error()->Message(), HasSubstr("failed to init push client: ")) << url;
    EXPECT_THAT(hook.error()->Message(), Not(HasSubstr("secret"))) << url;
  }
}

TEST(LokiHook, ShipsEveryEntryToLoki) {
  HttpListener listener([](size_t) { return 204; });
  const std::string labels = R"({hostname="h",app="gw"})";
  auto hook = MustHook(listener.URL(kPath), labels, 100ms, 0);
  ASSERT_TRUE(hook);
  const clog::LogEntry entry = EntryWith(hook).WithField("func", "config.Load");
  for (int i = 0; i < 25; ++i) entry.WithField("i", i).Info("started");
  entry.Error("broken \"quote\" <b>\nnext");
  entry.Log(Level::Panic, "never shipped");

  ASSERT_TRUE(WaitForLines(listener, 26, 10s));
  const auto lines = AllLines(listener, labels);
  ASSERT_EQ(lines.size(), 26u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(lines[i], "Info: started |  func=\"config.Load\" i=\"" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(lines[25], "Error: broken \"quote\" <b>\nnext |  func=\"config.Load\"");
}

TEST(LokiHook, BatchSizeSplitsBatchesAndStopShipsTheRest) {
  HttpListener listener([](size_t) { return 204; });
  {
    auto hook = MustHook(listener.URL(kPath), "{}", 1h, 5);
    ASSERT_TRUE(hook);
    const clog::LogEntry entry = EntryWith(hook);
    for (int i = 0; i < 12; ++i) entry.Info("m" + std::to_string(i));
    // Two full batches go at once; the rest waits for the hour or the end.
    ASSERT_TRUE(listener.WaitForAnswered(2, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(listener.Requests().size(), 2u);
  }
  const auto requests = listener.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& req : requests) {
    std::vector<std::string> lines;
    ReadPush(req, "{}", lines);
    sizes.push_back(lines.size());
  }
  EXPECT_THAT(sizes, ElementsAre(5u, 5u, 2u));
}

TEST(LokiHook, BatchWaitIsMeasuredFromTheLastSend) {
  HttpListener listener([](size_t) { return 204; });
  auto hook = MustHook(listener.URL(kPath), "{}", 2s, 0);
  ASSERT_TRUE(hook);
  EntryWith(hook).Info("one");
  // Not before the batch wait is over, then soon after.
  EXPECT_FALSE(listener.WaitForAnswered(1, 1s));
  EXPECT_TRUE(listener.WaitForAnswered(1, 10s));
  // Idle, it wakes once per batch wait at most.
  const uint64_t wakeups = hook->SenderWakeups();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(hook->SenderWakeups() - wakeups, 1u);
}

TEST(LokiHook, Status500IsReportedAndTheBatchDropped) {
  HttpListener listener([](size_t index) { return index == 0 ? 500 : 204; });
  testing::internal::CaptureStderr();
  {
    auto hook = MustHook(listener.URL(kPath), "{}", 0s, 0);
    ASSERT_TRUE(hook);
    const clog::LogEntry entry = EntryWith(hook);
    entry.Info("first");
    ASSERT_TRUE(listener.WaitForAnswered(1, 10s));
    entry.Info("second");
    ASSERT_TRUE(listener.WaitForAnswered(2, 10s));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("promtail.ClientJson: Unexpected HTTP status code: 500, message: boom\n"));
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d promtail)")));
  const auto requests = listener.Requests();
  ASSERT_EQ(requests.size(), 2u);  // the failed batch is not sent again
  std::vector<std::string> lines;
  ReadPush(requests[1], "{}", lines);
  EXPECT_THAT(lines, ElementsAre("Info: second | "));
}

TEST(LokiHook, FailedRequestIsReported) {
  uint16_t port;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  testing::internal::CaptureStderr();
  {
    auto hook = MustHook("http://user:secret@127.0.0.1:" + std::to_string(port) + kPath, "{}", 0s, 0);
    ASSERT_TRUE(hook);
    EntryWith(hook).Info("lost");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              HasSubstr("promtail.ClientJson: unable to send an HTTP request: Post \"http://user:xxxxx@127.0.0.1:" +
                        std::to_string(port) + kPath + "\": "));
}

TEST(LokiHook, BatchWaitZeroShipsEverythingWithoutSpinning) {
  HttpListener listener([](size_t) { return 204; });
  auto hook = MustHook(listener.URL(kPath), "{}", 0s, 0);
  ASSERT_TRUE(hook);
  const clog::LogEntry entry = EntryWith(hook);
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) entry.Info("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitForLines(listener, kThreads * kEach, 20s));
  auto lines = AllLines(listener, "{}");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(lines.size(), size_t{kThreads * kEach});

  // Idle with nothing to send: the sender sleeps instead of spinning. The
  // wake count holds on a loaded machine too, where a spinning thread gets
  // little CPU time.
  const uint64_t wakeups = hook->SenderWakeups();
  const auto before = clogtest::ProcessCPUTime();
  std::this_thread::sleep_for(1s);
  const auto used = clogtest::ProcessCPUTime() - before;
  EXPECT_LT(used, 50ms) << used.count() << "us of CPU while idle";
  EXPECT_LE(hook->SenderWakeups() - wakeups, 1u);

  // And it still ships a line that comes later.
  entry.Info("late");
  ASSERT_TRUE(WaitForLines(listener, kThreads * kEach + 1, 10s));
}

TEST(LokiHook, FullQueueDropsTheOldestLinesAndWarnsOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpListener listener([released](size_t index) {
    if (index == 0) released.wait();  // Loki answers nothing until released
    return 204;
  });
  testsupport::LogCapture output;  // the default logger's output, where the warning goes
  const uint64_t dropped_before = clogtest::Dropped("loki");
  auto hook = MustHook(listener.URL(kPath), "{}", 0s, 0);
  ASSERT_TRUE(hook);
  hook->Fire(MakeRecord(Level::Info, "first"));
  ASSERT_TRUE(WaitForLines(listener, 1, 10s));  // the sender is now inside its POST

  // Every call returns while nothing is sent (it used to wait for room).
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) hook->Fire(MakeRecord(Level::Info, std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  hook->Fire(MakeRecord(Level::Info, "newest"));
  EXPECT_EQ(clogtest::Dropped("loki") - dropped_before, kThreads * kEach + 1 - clog::loki::kQueueCapacity);

  release.set_value();
  ASSERT_TRUE(WaitForLines(listener, clog::loki::kQueueCapacity + 1, 20s));
  const auto lines = AllLines(listener, "{}");
  ASSERT_EQ(lines.size(), clog::loki::kQueueCapacity + 1);
  EXPECT_EQ(lines.front(), "Info: first | ");
  EXPECT_EQ(lines.back(), "Info: newest | ");
  // What is kept of each thread's lines is the end of them: the oldest went.
  std::vector<std::vector<int>> kept(kThreads);
  for (size_t n = 1; n + 1 < lines.size(); ++n) {
    int t, i;
    ASSERT_EQ(std::sscanf(lines[n].c_str(), "Info: %d-%d | ", &t, &i), 2) << lines[n];
    kept.at(t).push_back(i);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < kept[t].size(); ++k) {
      EXPECT_EQ(kept[t][k], kEach - static_cast<int>(kept[t].size() - k)) << "thread " << t;
    }
  }

  const std::string warning = "log hook loki dropped " +
                              std::to_string(kThreads * kEach + 1 - clog::loki::kQueueCapacity) +
                              " lines in the last minute";
  ASSERT_TRUE(testsupport::Eventually([&] { return output.Has(warning); })) << output.All();
  hook.reset();  // nothing dropped since: no second warning on the way out either
  EXPECT_EQ(output.Count("log hook loki dropped"), 1u) << output.All();
  EXPECT_THAT(output.Lines().at(output.Index(warning)), testing::StartsWith("\x1b[33mWARN"));
}

// A Loki that takes connections and never answers, or one that is not there.
struct DeadLoki {
  const char* name;
  bool listening;
};

class LokiDeadServer : public testing::TestWithParam<DeadLoki> {};

TEST_P(LokiDeadServer, NeverHoldsUpTheLoggingThreadsNorTheShutdown) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  if (!GetParam().listening) acceptor.close();  // nothing listens on the port now
  testsupport::LogCapture output;
  testing::internal::CaptureStderr();  // the hook's reports of failed pushes
  const uint64_t dropped_before = clogtest::Dropped("loki");
  {
    auto hook = MustHook("http://127.0.0.1:" + std::to_string(port) + kPath, "{}", 0s, 0);
    ASSERT_TRUE(hook);
    const clog::LogEntry entry = EntryWith(hook).WithField("func", "dead");
    // These calls would hang, once the queue is full, if logging waited for Loki.
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) entry.WithField("i", i).Info("lost");
      });
    }
    for (auto& t : threads) t.join();
    // A server that takes the connection holds the sender inside its first
    // push, so most lines cannot even be queued.
    if (GetParam().listening) {
      EXPECT_GT(clogtest::Dropped("loki") - dropped_before, 0u);
    }
    // At most one warning a minute while the hook runs: one when the sender
    // found the queue full before its first push held it, none otherwise.
    EXPECT_LE(output.Count("log hook loki dropped"), 1u) << output.All();
  }  // the shutdown ends too: a push that gets no answer ends the shipping
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("promtail.ClientJson: unable to send an HTTP request: "));
  if (GetParam().listening) {
    // What waits is reported as the hook goes away, and the warnings count
    // every line dropped.
    EXPECT_GE(output.Count("log hook loki dropped"), 1u) << output.All();
    EXPECT_LE(output.Count("log hook loki dropped"), 2u) << output.All();
    EXPECT_EQ(clogtest::ReportedDrops(output.All(), "loki"), clogtest::Dropped("loki") - dropped_before)
        << output.All();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LokiDeadServer,
                         testing::Values(DeadLoki{"AcceptsAndNeverAnswers", true}, DeadLoki{"ClosedPort", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LokiHook, NewAttachesTheHookToTheConfiguredLogger) {
  HttpListener listener([](size_t) { return 204; });
  clogtest::Capture capture;
  clog::Config config;
  config.Level = Level::Debug;
  config.Loki = clog::Loki{listener.URL(kPath), 0s, 0, {{"app", "gw"}}};
  const auto [ctx, entry] = clog::New(base::Background(), &config);
  clog::Entry(clog::WithField(ctx, "func", "config.New")).Info("logger init");
  clog::Entry(ctx).Trace("filtered by the logger's level");
  ASSERT_TRUE(WaitForLines(listener, 1, 10s));
  const std::string labels = clog::loki::LabelText({{"app", "gw"}}, clog::internal::Hostname());
  EXPECT_THAT(AllLines(listener, labels), ElementsAre("Info: logger init |  func=\"config.New\""));
  // Back to a plain default logger; the configured one keeps its hook alive
  // only through contexts that still hold it.
  clog::SetDefaultLevel(Level::Trace);
  clog::defaultLogger();
}

}  // namespace
