#pragma once
// How fast the payment journal drains: the records applied per second over a
// sliding window, counted in one bucket per second.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace gateway {

class DrainRate {
 public:
  explicit DrainRate(std::chrono::seconds window = std::chrono::minutes(1));

  // Notes records applied at the instant at.
  void Add(base::Clock::time_point at, uint64_t records);
  // The records applied within the window up to now (the current second
  // included), per second of the window.
  double PerSecond(base::Clock::time_point now) const;

 private:
  struct Bucket {
    int64_t second = -1;  // the clock's whole second it counts; -1: none yet
    uint64_t records = 0;
  };

  mutable std::mutex mu_;
  std::vector<Bucket> buckets_;  // the second s counts in buckets_[s % size]
};

}  // namespace gateway
