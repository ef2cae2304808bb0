/*
 * Checks the text that gateway::Metrics serves at /metrics, and the process figures that
 * gateway::ProcessCollector gathers. The tests register the metrics object on a router, call the
 * route's handler directly through scrape, and pick single values out of the answer with sample.
 * The sources are callbacks, so a test changes what they return and scrapes again to see that
 * nothing is remembered from the scrape before. Families live in the process-wide default
 * registry, which the tests share, so a Metrics object has to go before another one is built in
 * its place.
 */
#include "gateway/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "gateway/process_collector.h"
#include "http/router.h"
#include "support/promtool.h"

namespace {

using namespace std::chrono_literals;

// The handler is found through the router and called in place, without a server or a socket. The
// status is set to ok before the call, so the check after it shows that the handler did not turn
// the answer into an error.
std::string scrape(const http::Router& router) {
  const http::Route* route = router.Find("/metrics");
  EXPECT_NE(route, nullptr);
  // EXPECT_NE records the failure but does not leave the function, so the null route must be
  // stopped here before it is dereferenced.
  if (route == nullptr) return "";
  http::Request req;
  http::Response res;
  res.result(http::Status::ok);
  route->handler(base::Background(), req, res);
  EXPECT_EQ(res.result(), http::Status::ok);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  return res.body();
}

// The value of the first sample line matching pattern (a regex of the part before the value).
double sample(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // The line break in front and the space behind tie the pattern to a whole name at the start of a
  // line, so HELP and TYPE lines and longer names do not match. The pattern is a regular
  // expression, so callers escape the braces around labels.
  if (!std::regex_search(text, m, std::regex("\n" + pattern + " ([^\n]+)\n"))) {
    ADD_FAILURE() << "no sample " << pattern << " in\n" << text;
    // The failure is already recorded; -1 lets the caller run on, and it also fails the checks for
    // values of zero or more.
    return -1;
  }
  return std::stod(m[1].str());
}

// The route's handler looks metrics_ up through this on each call, so a test may replace the
// object without registering the route again. Between reset and replacement there must be no
// scrape, as the pointer is null then.
class Metrics : public testing::Test {
 protected:
  void SetUp() override {
    // Sources as the service has them, so that every family shows.
    const gateway::Sources sources{
        .cache =
            [] {
              return cache::Stats{
                  .Online = true,
                  .Warm = true,
                  .Tables = {{.Table = "cards", .Entries = 1, .Lookups = 2, .Hits = 1, .Skipped = 0},
                             {.Table = "groups", .Entries = 0, .Lookups = {}, .Hits = {}, .Skipped = {}}}};
            },
        .journal = [] { return database::Depth{.Records = 1, .OldestSaved = base::Time::Now()}; },
        .keepalive_failures = {}};
    metrics_ = std::make_unique<gateway::Metrics>("P1", "gw-1", sources);
    router_.Handle(
        "/metrics",
        [this](const base::Context& ctx, const http::Request& req, http::Response& res) { (*metrics_)(ctx, req, res); },
        http::Dispatch::Inline);
  }

  http::Router router_;
  std::unique_ptr<gateway::Metrics> metrics_;
};

// The names are patterns for sample, hence the escaped braces. The dropped-lines series must be
// there for both hooks even when nothing was dropped.
TEST_F(Metrics, ExposesProcessAndHandlerMetricsButNoEventSeries) {
  const std::string text = scrape(router_);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_open_fds", "process_max_fds", "process_start_time_seconds",
        "promhttp_metric_handler_requests_in_flight", R"(tellora_log_lines_dropped_total\{hook="loki"\})",
        R"(tellora_log_lines_dropped_total\{hook="graylog"\})"}) {
    EXPECT_GE(sample(text, name), 0) << name;
  }
  // No event was counted in this test, so not even the family's HELP line may appear.
  EXPECT_EQ(text.find("events_counter"), std::string::npos) << text;
}

TEST_F(Metrics, CountsItsOwnRequests) {
  const std::string counter = R"(promhttp_metric_handler_requests_total\{code="200"\})";
  // Only the difference between two scrapes is compared, because the counter may already hold
  // requests of other tests. With 4 in the first text, the second must show 5.
  const double before = sample(scrape(router_), counter);
  const std::string text = scrape(router_);
  EXPECT_EQ(sample(text, counter), before + 1);
  EXPECT_EQ(sample(text, R"(promhttp_metric_handler_requests_total\{code="500"\})"), 0);
}

TEST_F(Metrics, EventSeriesCarryTheInstanceLabels) {
  // The test gives only the type label; the other three in the expected series are added by the
  // metrics object, two of them from its constructor arguments.
  metrics_->Events().Add({{"type", "entry"}}).Increment();
  const std::string text = scrape(router_);
  EXPECT_EQ(sample(text, R"(events_counter\{parking="P1",service_id="gw-1",service_name="tellora",type="entry"\})"), 1);
  EXPECT_NE(text.find("# HELP events_counter Number of stand events\n"), std::string::npos);

  metrics_.reset();  // its families leave the registry with it
  for (const prometheus::MetricFamily& family : gateway::defaultRegistry().Collect()) {
    EXPECT_NE(family.name, "events_counter");
  }
}

// The storage's count is read on every scrape, as one series without labels;
// without a storage to ask there is no such series.
TEST_F(Metrics, ExposesTheRegistryKeepAliveFailures) {
  const std::string series = "tellora_registry_keepalive_failures_total";
  EXPECT_EQ(scrape(router_).find(series), std::string::npos);

  int64_t failures = 0;
  // The old object must go first: by assignment alone the new one would be built while the
  // families of the old one were still registered.
  metrics_.reset();
  metrics_ = std::make_unique<gateway::Metrics>(
      "P1", "gw-1",
      gateway::Sources{.cache = {}, .journal = {}, .keepalive_failures = [&failures] { return failures; }});
  // The source gives a running total, which is shown as it is and not added up: after 3 and then 7
  // the series reads 7, not 10. A total of 0 is still a sample.
  for (int64_t count : {0, 3, 7}) {
    failures = count;
    const std::string text = scrape(router_);
    EXPECT_EQ(sample(text, series), static_cast<double>(count));
    EXPECT_NE(text.find("# TYPE " + series + " counter\n"), std::string::npos) << text;
  }
}

TEST_F(Metrics, ExpositionPassesPromtool) { testsupport::ExpectPromtoolAccepts(scrape(router_)); }

// What the cache and the journal hold is read on each scrape.
TEST(MetricsSources, ShowTheCacheAndTheJournalAsTheyAreNow) {
  cache::Stats stats{.Online = true,
                     .Warm = false,
                     .Tables = {{.Table = "sessions", .Entries = 3, .Lookups = 10, .Hits = 7, .Skipped = 2},
                                {.Table = "zones", .Entries = 2, .Lookups = {}, .Hits = {}, .Skipped = {}}}};
  // Held as a Result so that the same callback can later return an error instead of a depth.
  base::Result<database::Depth> depth = database::Depth{.Records = 4, .OldestSaved = base::Time::Now().Add(-90s)};
  // The callbacks capture stats and depth by reference, so both are declared before metrics and
  // outlive it.
  gateway::Metrics metrics(
      "P1", "gw-1", {.cache = [&] { return stats; }, .journal = [&] { return depth; }, .keepalive_failures = {}});
  http::Router router;
  router.Handle(
      "/metrics",
      [&](const base::Context& ctx, const http::Request& req, http::Response& res) { metrics(ctx, req, res); },
      http::Dispatch::Inline);

  std::string text = scrape(router);
  struct Expected {
    std::string series;
    double value;
  };
  for (const auto& [series, value] : std::vector<Expected>{
           {R"(tellora_cache_entries\{table="sessions"\})", 3},
           {R"(tellora_cache_entries\{table="zones"\})", 2},
           {R"(tellora_cache_lookups_total\{table="sessions"\})", 10},
           {R"(tellora_cache_hits_total\{table="sessions"\})", 7},
           {R"(tellora_cache_records_skipped_total\{table="sessions"\})", 2},
           {"tellora_cache_online", 1},
           {"tellora_cache_warm", 0},
           {"tellora_journal_records", 4},
       }) {
    EXPECT_EQ(sample(text, series), value) << series;
  }
  // The age grows from the 90 s it had when the record was made.
  EXPECT_GE(sample(text, "tellora_journal_oldest_record_age_seconds"), 90);
  // find takes plain text, so the braces are not escaped here; with backslashes the text could
  // never be found and the check would prove nothing.
  EXPECT_EQ(text.find(R"(tellora_cache_lookups_total{table="zones"})"), std::string::npos) << "zones are not looked up";
  EXPECT_EQ(text.find(R"(tellora_cache_records_skipped_total{table="zones"})"), std::string::npos)
      << "zones are not read in batches";
  EXPECT_NE(text.find("# TYPE tellora_cache_records_skipped_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE tellora_cache_hits_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE tellora_journal_records gauge\n"), std::string::npos) << text;

  // Read afresh: the next scrape shows what changed since.
  stats.Online = false;
  stats.Warm = true;
  stats.Tables[0].Entries = 5;
  depth = database::Depth{};
  text = scrape(router);
  EXPECT_EQ(sample(text, R"(tellora_cache_entries\{table="sessions"\})"), 5);
  EXPECT_EQ(sample(text, "tellora_cache_online"), 0);
  EXPECT_EQ(sample(text, "tellora_cache_warm"), 1);
  EXPECT_EQ(sample(text, "tellora_journal_records"), 0);
  EXPECT_EQ(sample(text, "tellora_journal_oldest_record_age_seconds"), 0) << "an empty journal has no age";

  // A record saved by an older build has no known age; a journal that cannot
  // be read shows nothing rather than a guess.
  depth = database::Depth{.Records = 1, .OldestSaved = {}};
  text = scrape(router);
  EXPECT_EQ(sample(text, "tellora_journal_records"), 1);
  EXPECT_EQ(text.find("tellora_journal_oldest_record_age_seconds"), std::string::npos) << text;
  depth = base::Fail(base::NewError("journal unreadable"));
  text = scrape(router);
  // The line break and the space limit this search to a sample line, while the search for the age
  // below wants its name gone altogether.
  EXPECT_EQ(text.find("\ntellora_journal_records "), std::string::npos) << text;
  EXPECT_EQ(text.find("tellora_journal_oldest_record_age_seconds"), std::string::npos) << text;
}

// Builds a new collector for each call, so two calls are two separate readings. The value sits in
// a different member for counters and gauges, so the family's type decides which one is read.
double collected(const std::string& name) {
  for (const prometheus::MetricFamily& family : gateway::ProcessCollector().Collect()) {
    if (family.name == name) {
      return family.type == prometheus::MetricType::Counter ? family.metric.at(0).counter.value
                                                            : family.metric.at(0).gauge.value;
    }
  }
  ADD_FAILURE() << "no " << name;
  return -1;
}

TEST(ProcessCollector, ReadsThisProcess) {
  const double open = collected("process_open_fds");
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
  // Whatever the collector itself opens while counting is in both readings and cancels out: 6
  // before means 9 now.
  EXPECT_EQ(collected("process_open_fds"), open + 3);
  for (int fd : fds) ::close(fd);

  EXPECT_GT(collected("process_resident_memory_bytes"), 0);
  EXPECT_GE(collected("process_virtual_memory_bytes"), collected("process_resident_memory_bytes"));
  const double start = collected("process_start_time_seconds");
  EXPECT_GT(start, 0);
  // The kernel gives the boot time in whole seconds, so the start time may lie up to one second ahead.
  EXPECT_LE(start, static_cast<double>(std::time(nullptr)) + 1);
}

}  // namespace
