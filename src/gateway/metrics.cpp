#include "gateway/metrics.h"

#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "gateway/process_collector.h"

namespace gateway {
namespace {

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// The log lines each hook dropped rather than hold up the thread that logged
// them; clog counts them, read here on every scrape.
prometheus::MetricFamily DroppedLogLines() {
  prometheus::MetricFamily family{"tellora_log_lines_dropped_total",
                                  "Log lines a hook dropped, the oldest first, because its server did not keep up.",
                                  prometheus::MetricType::Counter,
                                  {}};
  for (const auto& [hook, lines] : clog::DroppedLines()) {
    prometheus::ClientMetric metric;
    metric.label = {{"hook", hook}};
    metric.counter.value = static_cast<double>(lines);
    family.metric.push_back(std::move(metric));
  }
  return family;
}

// The storage's count of failures to keep the registry record alive, set
// while the Metrics object that was given it lives.
struct KeepAliveFailuresSource {
  std::mutex mu;
  std::function<int64_t()> read;
};

KeepAliveFailuresSource& keepAliveFailures() {
  static KeepAliveFailuresSource source;
  return source;
}

// Built on every scrape from that count; nothing while there is none.
std::optional<prometheus::MetricFamily> RegistryKeepAliveFailures() {
  KeepAliveFailuresSource& source = keepAliveFailures();
  std::lock_guard lock(source.mu);
  if (!source.read) return std::nullopt;
  prometheus::MetricFamily family{"tellora_registry_keepalive_failures_total",
                                  "Times keeping the service's registry record alive failed.",
                                  prometheus::MetricType::Counter,
                                  {}};
  prometheus::ClientMetric metric;
  metric.counter.value = static_cast<double>(source.read());
  family.metric.push_back(std::move(metric));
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

  std::vector<prometheus::MetricFamily> gather() const {
    std::vector<prometheus::MetricFamily> families = defaultRegistry().Collect();
    std::vector<prometheus::MetricFamily> process_families = process.Collect();
    families.insert(families.end(), process_families.begin(), process_families.end());
    families.push_back(DroppedLogLines());
    if (auto family = RegistryKeepAliveFailures()) families.push_back(std::move(*family));
    std::ranges::sort(families, {}, &prometheus::MetricFamily::name);
    return families;
  }

  void serve(http::Response& res) {
    in_flight.Increment();
    try {
      res.body() = prometheus::TextSerializer().Serialize(gather());
      res.set(boost::beast::http::field::content_type, kExpositionType);
    } catch (const std::exception& e) {
      res = http::Response{};
      http::ReplyError(res, http::Status::internal_server_error, e.what());
    }
    in_flight.Decrement();
    requests.Add({{"code", std::to_string(res.result_int())}}).Increment();
  }

  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Gauge& in_flight;
  ProcessCollector process;
};

Exposition& exposition() {
  static Exposition instance;
  return instance;
}

}  // namespace

prometheus::Registry& defaultRegistry() {
  static prometheus::Registry registry;
  return registry;
}

Metrics::Metrics(const std::string& parking, const std::string& service_id, std::function<int64_t()> keepalive_failures)
    : events_(prometheus::BuildCounter()
                  .Name("events_counter")
                  .Help("Number of stand events")
                  .Labels({{"service_name", "tellora"}, {"parking", parking}, {"service_id", service_id}})
                  .Register(defaultRegistry())) {
  exposition();  // the exposition's own counters show from the start
  std::lock_guard lock(keepAliveFailures().mu);
  keepAliveFailures().read = std::move(keepalive_failures);
}

Metrics::~Metrics() {
  defaultRegistry().Remove(events_);
  std::lock_guard lock(keepAliveFailures().mu);
  keepAliveFailures().read = nullptr;
}

void Metrics::operator()(const base::Context&, const http::Request&, http::Response& res) const {
  exposition().serve(res);
}

}  // namespace gateway
