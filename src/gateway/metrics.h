#pragma once
// The service's metrics and their text exposition at "/metrics".
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "http/router.h"

namespace gateway {

// The process-wide registry that "/metrics" exposes, together with the
// process metrics, the log lines the log hooks dropped and the exposition's
// own request counters.
prometheus::Registry& defaultRegistry();

struct metrics {
  // "events_counter"; nothing increments it yet, so it shows no series.
  prometheus::Family<prometheus::Counter>* mEvents = nullptr;

  // Takes the family out of the registry again.
  void Close();
};

// Registers the service's families under the labels of this parking and
// service instance, and routes "/metrics".
std::unique_ptr<metrics> initMetrics(http::Router& router, const std::string& parking,
                                     const std::string& service_id);

// The text exposition; it counts its own requests by status code.
http::Handler metricsHandler();

}  // namespace gateway
