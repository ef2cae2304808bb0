#include "gateway/drain_rate.h"

#include <algorithm>

namespace gateway {
namespace {

int64_t wholeSecond(base::Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

DrainRate::DrainRate(std::chrono::seconds window)
    : buckets_(static_cast<size_t>(std::max<int64_t>(window.count(), 1))) {}

void DrainRate::Add(base::Clock::time_point at, uint64_t records) {
  const int64_t second = wholeSecond(at);
  std::lock_guard lock(mu_);
  Bucket& bucket = buckets_[static_cast<size_t>(second) % buckets_.size()];
  // The bucket holds a later second: these records are older than the window.
  if (bucket.second > second) return;
  // It holds a second a whole window ago or more: it starts afresh.
  if (bucket.second < second) bucket = {second, 0};
  bucket.records += records;
}

double DrainRate::PerSecond(base::Clock::time_point now) const {
  const int64_t last = wholeSecond(now);
  std::lock_guard lock(mu_);
  const auto size = static_cast<int64_t>(buckets_.size());
  uint64_t records = 0;
  for (const Bucket& bucket : buckets_) {
    if (bucket.second > last - size && bucket.second <= last) records += bucket.records;
  }
  return static_cast<double>(records) / static_cast<double>(size);
}

}  // namespace gateway
