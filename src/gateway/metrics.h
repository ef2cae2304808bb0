#pragma once
// The service's metrics and their text exposition at "/metrics".
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cache/cache.h"
#include "database/journal.h"
#include "http/message.h"

namespace gateway {

// The process-wide registry that "/metrics" exposes, together with the
// process metrics, the log lines the log hooks dropped and the exposition's
// own request counters.
prometheus::Registry& defaultRegistry();

// What the exposition reads afresh on each scrape; a source not set shows no
// families.
struct Sources {
  std::function<cache::Stats()> cache;
  std::function<base::Result<database::Depth>()> journal;
  // The storage's count of failures to keep the registry record alive.
  std::function<int64_t()> keepalive_failures;
};

// "/metrics": the text exposition; it counts its own requests by status code.
class Metrics {
 public:
  // Registers the service's families under the labels of this parking and
  // service instance; they leave the registry with the object. The sources
  // must stay callable as long as the object serves.
  Metrics(const std::string& parking, const std::string& service_id, Sources sources = {});
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const;

  // "events_counter"; nothing increments it yet, so it shows no series.
  prometheus::Family<prometheus::Counter>& Events() const { return events_; }

 private:
  // The families read from the sources now.
  std::vector<prometheus::MetricFamily> Collect() const;

  prometheus::Family<prometheus::Counter>& events_;
  const Sources sources_;
};

}  // namespace gateway
