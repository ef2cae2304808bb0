#pragma once
// The service's metrics and their text exposition at "/metrics".
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "http/message.h"

namespace gateway {

// The process-wide registry that "/metrics" exposes, together with the
// process metrics, the log lines the log hooks dropped and the exposition's
// own request counters.
prometheus::Registry& defaultRegistry();

// "/metrics": the text exposition; it counts its own requests by status code.
class Metrics {
 public:
  // Registers the service's families under the labels of this parking and
  // service instance; they leave the registry with the object.
  // keepalive_failures, when given, is read on every scrape for
  // "tellora_registry_keepalive_failures_total" while the object lives.
  Metrics(const std::string& parking, const std::string& service_id, std::function<int64_t()> keepalive_failures = {});
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const;

  // "events_counter"; nothing increments it yet, so it shows no series.
  prometheus::Family<prometheus::Counter>& Events() const { return events_; }

 private:
  prometheus::Family<prometheus::Counter>& events_;
};

}  // namespace gateway
