#pragma once
// The counters and histograms moved where things happen: requests, billing
// calls and the payment worker's progress. They live as long as the process,
// so that a call ending late (a billing answer) never finds them gone.
#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include <array>
#include <cstddef>

#include "base/duration.h"
#include "gateway/drain_rate.h"

namespace gateway {

// The routes whose requests are counted, as the "operation" label names them.
enum class Operation { ParkingCheck, ParkInfoPay, State };

// How a request ended, in rising order of gravity: answered; refused for the
// caller's input or state; failed on the gateway's side (storage, billing,
// journal).
enum class Outcome { Ok, Rejected, Error };

class Instruments {
 public:
  // Registers the families in defaultRegistry(), every operation and outcome
  // at zero.
  Instruments();
  Instruments(const Instruments&) = delete;
  Instruments& operator=(const Instruments&) = delete;

  void Request(Operation operation, Outcome outcome, base::Duration took);
  void Billing(base::Duration took, bool failed);
  // Journal records the worker applied and removed.
  void RecordsApplied(size_t records);
  // The payments one session write took in, and those it skipped as held.
  void Payments(size_t applied, size_t duplicates);
  // A session write the storage refused: the session changed, or its lock
  // was lost, since it was read.
  void WriteRefused();

  // Journal records applied per second over the last minute.
  double JournalDrainRate() const;

 private:
  static constexpr size_t kOperations = 3;
  static constexpr size_t kOutcomes = 3;

  std::array<std::array<prometheus::Counter*, kOutcomes>, kOperations> requests_;
  std::array<prometheus::Histogram*, kOperations> durations_;
  prometheus::Counter& billing_requests_;
  prometheus::Counter& billing_failures_;
  prometheus::Histogram& billing_duration_;
  prometheus::Counter& records_applied_;
  prometheus::Counter& payments_applied_;
  prometheus::Counter& payments_duplicate_;
  prometheus::Counter& writes_refused_;
  DrainRate drain_;
};

// The process's instruments, registered on first use.
Instruments& instruments();

}  // namespace gateway
