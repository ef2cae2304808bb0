#pragma once
// The payment journal's worker: every second, and at once again while it gets
// on with a backlog, it applies the journalled ParkInfoPay requests to their
// sessions in the shared storage, a session's requests in the order they were
// accepted, several sessions at once, and drops the records of each session
// once its write committed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "database/journal.h"
#include "gateway/payment_report.h"
#include "gateway/session_group.h"
#include "model/session.h"
#include "queue/queue.h"
#include "storage/storage.h"

namespace gateway {

// How long ago the journal's oldest record was saved; nothing when the
// journal is empty or that record's save time is unknown.
std::optional<base::Duration> oldestRecordAge(const database::Depth& depth);

class PaymentWorker {
 public:
  struct Settings {
    base::Duration grace{0};  // the parking's grace time, for the stop time
    int64_t workers = 0;      // sessions applied at once; 0 or less: 32
  };

  // Everything given must outlive the worker.
  PaymentWorker(database::DB& journal, storage::Storager& store, queue::Queuer& queue, const Settings& settings)
      : journal_(journal), store_(store), queue_(queue), settings_(settings) {}
  // Stops the worker and waits for the sessions under way.
  ~PaymentWorker() { Stop(); }
  PaymentWorker(const PaymentWorker&) = delete;
  PaymentWorker& operator=(const PaymentWorker&) = delete;

  // Runs until ctx ends or Stop.
  void Start(const base::Context& ctx);
  void Stop();

 private:
  void Run(const base::Context& ctx) const;
  // One pass over the journal; true when it applied anything.
  bool ApplyJournal(const base::Context& ctx) const;
  // Applies the groups, several at once, under ctx; whether each was applied.
  // No group starts once stop is done.
  std::vector<bool> ApplyGroups(const base::Context& stop, const base::Context& ctx,
                                std::vector<SessionGroup>& groups) const;
  // Applies a group's requests to its session in one locked write; none
  // means that the group's records may be deleted. Sets the group's session
  // when it was found by card.
  base::Error UpdateSession(const base::Context& ctx, SessionGroup& group) const;
  // One report's payments, stop time and exemption on session; held: the
  // UINs the session holds, growing with each payment added. The number of
  // payments added.
  size_t ApplyReport(const base::Context& ctx, model::Session& session, std::set<std::string>& held,
                     const PaymentReport& report) const;
  // Deletes the records whose sessions were written.
  void Forget(const base::Context& ctx, const std::vector<uint64_t>& seqs) const;
  // Logs the journal's depth and its oldest record's age; false when empty.
  bool ReportBacklog(const base::Context& ctx) const;

  database::DB& journal_;
  storage::Storager& store_;
  queue::Queuer& queue_;
  const Settings settings_;
  base::CancelFunc stop_ = [] {};
  std::jthread thread_;  // last: joined before anything it uses goes
};

}  // namespace gateway
