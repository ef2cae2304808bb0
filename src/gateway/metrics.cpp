/*
 * Answers each scrape by joining three groups of families: those in the process-wide registry,
 * those of the process collector, and those built on the spot from the sources, the log hooks and
 * the instruments. A Metrics object is the route's handler; it passes its own Collect to one
 * shared Exposition, which gathers, sorts and serializes the families and counts the scrape. The
 * registry and the Exposition are built on first use and shared by every Metrics object, while the
 * event family leaves the registry when its Metrics object is destroyed.
 */
#include "gateway/metrics.h"

#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "gateway/instruments.h"
#include "gateway/payment_worker.h"
#include "gateway/process_collector.h"

namespace gateway {
namespace {

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<prometheus::ClientMetric::Label>;
using prometheus::MetricType;

// One sample of a family built on a scrape.
prometheus::ClientMetric sample(MetricType type, double value, Labels labels = {}) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  // Only Counter and Gauge belong here, because any other type would fall into the gauge branch.
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

// Wraps a single unlabelled sample in a family of its own, for values that exist once per service;
// flags are passed as 1 or 0.
prometheus::MetricFamily gauge(std::string name, std::string help, double value) {
  return {std::move(name), std::move(help), MetricType::Gauge, {sample(MetricType::Gauge, value)}};
}

// The log lines each hook dropped rather than hold up the thread that logged
// them; clog counts them, read here on every scrape.
prometheus::MetricFamily DroppedLogLines() {
  prometheus::MetricFamily family{"tellora_log_lines_dropped_total",
                                  "Log lines a hook dropped, the oldest first, because its server did not keep up.",
                                  MetricType::Counter,
                                  {}};
  for (const auto& [hook, lines] : clog::DroppedLines()) {
    family.metric.push_back(sample(MetricType::Counter, static_cast<double>(lines), {{"hook", hook}}));
  }
  return family;
}

// Turns one snapshot of the cache's statistics into six families: four with a series per table and
// two flags without labels.
std::vector<prometheus::MetricFamily> CacheFamilies(const cache::Stats& stats) {
  prometheus::MetricFamily entries{
      "tellora_cache_entries", "Records the cache holds, by table.", MetricType::Gauge, {}};
  prometheus::MetricFamily lookups{
      "tellora_cache_lookups_total", "Lookups by key in the cache, by table.", MetricType::Counter, {}};
  prometheus::MetricFamily hits{
      "tellora_cache_hits_total", "Lookups by key the cache answered from memory, by table.", MetricType::Counter, {}};
  prometheus::MetricFamily skipped{"tellora_cache_records_skipped_total",
                                   "Stored records a cache warm-up left out because they did not decode, by table.",
                                   MetricType::Counter,
                                   {}};
  for (const cache::TableStats& table : stats.Tables) {
    const Labels labels = {{"table", table.Table}};
    entries.metric.push_back(sample(MetricType::Gauge, static_cast<double>(table.Entries), labels));
    // The test asks whether the counts are present, not whether they are nonzero, so a table with
    // 0 lookups still shows. Both must be present, which keeps the same tables in both families
    // and lets a hit ratio find its two sides.
    if (table.Lookups && table.Hits) {
      lookups.metric.push_back(sample(MetricType::Counter, static_cast<double>(*table.Lookups), labels));
      hits.metric.push_back(sample(MetricType::Counter, static_cast<double>(*table.Hits), labels));
    }
    if (table.Skipped)
      skipped.metric.push_back(sample(MetricType::Counter, static_cast<double>(*table.Skipped), labels));
  }
  return {std::move(entries),
          std::move(lookups),
          std::move(hits),
          std::move(skipped),
          gauge("tellora_cache_online", "1 while the cache reaches the storage, 0 while it is offline.",
                stats.Online ? 1 : 0),
          gauge("tellora_cache_warm", "1 once the cache holds what the storage held at its last warm-up, else 0.",
                stats.Warm ? 1 : 0)};
}

// Nothing when the journal cannot be read: a scrape shows no guess.
std::vector<prometheus::MetricFamily> JournalFamilies(const base::Result<database::Depth>& depth) {
  if (!depth) return {};
  std::vector<prometheus::MetricFamily> families = {
      gauge("tellora_journal_records", "Payment requests in the journal waiting to be applied to their sessions.",
            static_cast<double>(depth->Records))};
  // The age of records saved by an older build is unknown.
  const std::optional<base::Duration> age = depth->Records == 0 ? base::Duration::zero() : oldestRecordAge(*depth);
  // An empty journal gives an age of 0 seconds; records of unknown age give no family at all, so
  // that 0 keeps its one meaning. The conversion to double keeps fractions: 1500 ms shows as 1.5.
  if (age) {
    families.push_back(gauge("tellora_journal_oldest_record_age_seconds",
                             "How long ago the oldest record in the journal was saved; 0 when it is empty.",
                             std::chrono::duration<double>(*age).count()));
  }
  return families;
}

// The storage's count of failures to keep the registry record alive.
prometheus::MetricFamily RegistryKeepAliveFailures(int64_t failures) {
  prometheus::MetricFamily family{"tellora_registry_keepalive_failures_total",
                                  "Times keeping the service's registry record alive failed.",
                                  prometheus::MetricType::Counter,
                                  {}};
  family.metric.push_back(sample(MetricType::Counter, static_cast<double>(failures), {}));
  return family;
}

// The exposition's own instruments, registered once with the registry.
struct Exposition {
  Exposition()
      : requests(prometheus::BuildCounter()
                     .Name("promhttp_metric_handler_requests_total")
                     .Help("Total number of scrapes by HTTP status code.")
                     .Register(defaultRegistry())),
        in_flight(prometheus::BuildGauge()
                      .Name("promhttp_metric_handler_requests_in_flight")
                      .Help("Current number of scrapes being served.")
                      .Register(defaultRegistry())
                      .Add({})) {
    // The usual outcomes show from the first scrape on, at zero.
    for (const char* code : {"200", "500", "503"}) requests.Add({{"code", code}});
  }

  // Every family: the registry's, the process's and those read now.
  std::vector<prometheus::MetricFamily> gather(std::vector<prometheus::MetricFamily> read) const {
    // The registry and the process collector are asked separately and joined here. The order of
    // these appends does not matter, since the sort below decides the final one.
    std::vector<prometheus::MetricFamily> families = defaultRegistry().Collect();
    std::vector<prometheus::MetricFamily> process_families = process.Collect();
    families.insert(families.end(), process_families.begin(), process_families.end());
    families.insert(families.end(), read.begin(), read.end());
    families.push_back(DroppedLogLines());
    families.push_back(gauge("tellora_journal_drain_rate",
                             "Journal records the payment worker applied per second over the last minute.",
                             instruments().JournalDrainRate()));
    // Gives the text the same family order on each scrape, whichever source a family came from.
    // Names should differ between sources: equal ones are not merged, and this sort does not
    // promise to keep their relative order.
    std::ranges::sort(families, {}, &prometheus::MetricFamily::name);
    return families;
  }

  void serve(http::Response& res, const std::function<std::vector<prometheus::MetricFamily>()>& read) {
    // Raised before gathering, so a scrape sees itself in the gauge: a lone one reports 1 in
    // flight. The request counter moves only after serializing, so with no other scrapes the first
    // shows code 200 at 0 and the second shows it at 1.
    in_flight.Increment();
    try {
      res.body() = prometheus::TextSerializer().Serialize(gather(read()));
      res.set(boost::beast::http::field::content_type, kExpositionType);
    } catch (const std::exception& e) {
      // Starts again from an empty response, so no body or header set before the exception goes
      // out with the error.
      res = http::Response{};
      http::ReplyError(res, http::Status::internal_server_error, e.what());
    }
    in_flight.Decrement();
    // The code is read last, so a failed scrape is counted under the error's status. Add returns
    // the counter that already exists for these labels, so the series created in the constructor
    // are reused and another code gets its series on first use.
    requests.Add({{"code", std::to_string(res.result_int())}}).Increment();
  }

  // Both references point at objects the registry owns; they are valid only while their families
  // stay registered.
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Gauge& in_flight;
  ProcessCollector process;
};

Exposition& exposition() {
  // The constructor calls defaultRegistry(), so the registry is complete before this object is and
  // is destroyed after it, which keeps the references above valid for its whole life.
  static Exposition instance;
  return instance;
}

}  // namespace

// Being a local static, the registry can be used from other files' static initializers without
// depending on their order.
prometheus::Registry& defaultRegistry() {
  static prometheus::Registry registry;
  return registry;
}

Metrics::Metrics(const std::string& parking, const std::string& service_id, Sources sources)
    : events_(prometheus::BuildCounter()
                  .Name("events_counter")
                  .Help("Number of stand events")
                  .Labels({{"service_name", "tellora"}, {"parking", parking}, {"service_id", service_id}})
                  .Register(defaultRegistry())),
      sources_(std::move(sources)) {
  // The exposition's own counters and the service's instruments show from the start.
  exposition();
  instruments();
}

// Removing the family destroys it, so a reference taken from Events() must not be used after this.
Metrics::~Metrics() { defaultRegistry().Remove(events_); }

void Metrics::operator()(const base::Context&, const http::Request&, http::Response& res) const {
  // The lambda delays Collect until serve is inside its try block, so a std::exception from a
  // source becomes a counted 500 answer.
  exposition().serve(res, [this] { return Collect(); });
}

std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  std::vector<prometheus::MetricFamily> families;
  // This assignment replaces the vector, so it has to stay first; the later sources append. Each
  // source is tested before the call because calling an empty std::function throws.
  if (sources_.cache) families = CacheFamilies(sources_.cache());
  if (sources_.journal) {
    std::vector<prometheus::MetricFamily> journal = JournalFamilies(sources_.journal());
    families.insert(families.end(), journal.begin(), journal.end());
  }
  if (sources_.keepalive_failures) families.push_back(RegistryKeepAliveFailures(sources_.keepalive_failures()));
  return families;
}

}  // namespace gateway
