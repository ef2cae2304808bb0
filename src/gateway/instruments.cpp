/*
 * Registers the process's metrics once and moves them as work is done. The constructor creates
 * every labelled series up front and keeps pointers to them, so that counting a request is an
 * array lookup by enum value instead of a search by label. Applied journal records go two ways:
 * into a running total and into a sliding window, from which the drain rate is read.
 */
#include "gateway/instruments.h"

#include <prometheus/family.h>

#include <chrono>
#include <string>

#include "gateway/metrics.h"

namespace gateway {
namespace {

// From half a millisecond (an answer from memory) to the ten seconds a
// billing call may take by default.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                  0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Indexed by the value of Operation, as the next array is by Outcome: a new or moved enumerator
// needs the same change here and in kOperations or kOutcomes, or requests are counted under the
// wrong label.
constexpr std::array<const char*, 3> kOperationNames = {"ParkingCheck", "ParkInfoPay", "state"};
constexpr std::array<const char*, 3> kOutcomeNames = {"ok", "rejected", "error"};

prometheus::Family<prometheus::Counter>& counters(const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(defaultRegistry());
}

// The empty label set makes the family's single, unlabelled series.
prometheus::Counter& counter(const std::string& name, const std::string& help) { return counters(name, help).Add({}); }

prometheus::Family<prometheus::Histogram>& histograms(const std::string& name, const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(defaultRegistry());
}

// Fractional seconds, the unit of the bucket bounds: 250 ms becomes 0.25 and falls in the bucket
// bounded by 0.25.
double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Instruments::Instruments()
    : billing_requests_(counter("tellora_billing_requests_total", "Calls made to the billing service.")),
      billing_failures_(counter("tellora_billing_failures_total",
                                "Calls to the billing service that failed: no answer in time, or an error.")),
      billing_duration_(
          histograms("tellora_billing_request_duration_seconds", "Time from a call to the billing service to its end.")
              .Add({}, kDurationBuckets)),
      records_applied_(counter("tellora_journal_records_applied_total",
                               "Journal records the payment worker applied to their sessions and removed.")),
      payments_applied_(counter("tellora_payments_applied_total", "Payments the payment worker wrote into sessions.")),
      payments_duplicate_(counter("tellora_payments_duplicate_total",
                                  "Payments the payment worker skipped because their session already held them.")),
      writes_refused_(counter("tellora_session_writes_refused_total",
                              "Session writes the storage refused because the session changed, or its lock was "
                              "lost, since it was read.")) {
  auto& requests = counters("tellora_requests_total",
                            "Requests answered, by operation and result: ok, rejected for the caller's input or "
                            "state, or error when the gateway failed.");
  auto& durations = histograms("tellora_request_duration_seconds",
                               "Time from a request reaching its handler to its answer, by operation.");
  for (size_t op = 0; op < kOperations; ++op) {
    for (size_t outcome = 0; outcome < kOutcomes; ++outcome) {
      // The family owns the counter and keeps it at a fixed address, so the pointer stays good as
      // more series are added.
      requests_[op][outcome] = &requests.Add({{"operation", kOperationNames[op]}, {"result", kOutcomeNames[outcome]}});
    }
    durations_[op] = &durations.Add({{"operation", kOperationNames[op]}}, kDurationBuckets);
  }
}

void Instruments::Request(Operation operation, Outcome outcome, base::Duration took) {
  const auto op = static_cast<size_t>(operation);
  requests_[op][static_cast<size_t>(outcome)]->Increment();
  durations_[op]->Observe(seconds(took));
}

void Instruments::Billing(base::Duration took, bool failed) {
  billing_requests_.Increment();
  if (failed) billing_failures_.Increment();
  // Failed calls are timed too, so timeouts show in the upper buckets.
  billing_duration_.Observe(seconds(took));
}

void Instruments::RecordsApplied(size_t records) {
  records_applied_.Increment(static_cast<double>(records));
  // Stamped with the time of this call, not the time the records were written to the journal.
  drain_.Add(base::Clock::now(), records);
}

void Instruments::Payments(size_t applied, size_t duplicates) {
  payments_applied_.Increment(static_cast<double>(applied));
  payments_duplicate_.Increment(static_cast<double>(duplicates));
}

void Instruments::WriteRefused() { writes_refused_.Increment(); }

// Measured against the present moment, so the rate sinks to 0 when nothing is applied for a
// minute; 120 records within the window give 2 per second.
double Instruments::JournalDrainRate() const { return drain_.PerSecond(base::Clock::now()); }

Instruments& instruments() {
  // Built by the first caller; the language makes concurrent first calls wait until construction
  // is done.
  static Instruments instance;
  return instance;
}

}  // namespace gateway
