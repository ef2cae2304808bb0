#pragma once
// The standard process metrics (CPU, memory, descriptors, start time) read
// from /proc on every scrape.
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace gateway {

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace gateway
