#pragma once
// Reading the service's instruments back from the process registry.
#include <prometheus/metric_family.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gateway/metrics.h"

namespace testsupport {

using SeriesLabels = std::vector<std::pair<std::string, std::string>>;

// A counter's value, or a histogram's count of observations, of the series
// of family with exactly these labels; -1 when there is none.
inline double RegistryValue(const std::string& family, const SeriesLabels& labels = {}) {
  for (const prometheus::MetricFamily& f : gateway::defaultRegistry().Collect()) {
    if (f.name != family) continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      const bool same = m.label.size() == labels.size() && std::ranges::all_of(labels, [&](const auto& l) {
                          return std::ranges::any_of(m.label, [&](const auto& have) {
                            return have.name == l.first && have.value == l.second;
                          });
                        });
      if (!same) continue;
      return f.type == prometheus::MetricType::Histogram ? static_cast<double>(m.histogram.sample_count)
                                                         : m.counter.value;
    }
  }
  return -1;
}

}  // namespace testsupport
