#include "gateway/payment_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "clog/clog.h"
#include "gateway/handlers.h"
#include "gateway/instruments.h"
#include "storage/options.h"

namespace gateway {
namespace {

constexpr auto kWorkerPeriod = std::chrono::seconds(1);
// Records read from the journal at a time: a pass never holds the whole
// journal in memory. A pass reads at most a few chunks, so that under a
// steady flow of new records the sessions held back still get their next
// pass soon.
constexpr size_t kChunkRecords = 8192;
constexpr int kChunksPerPass = 4;
constexpr int64_t kDefaultWorkers = 32;
constexpr auto kBacklogReportPeriod = std::chrono::minutes(1);

}  // namespace

std::optional<base::Duration> oldestRecordAge(const database::Depth& depth) {
  if (depth.Records == 0 || depth.OldestSaved.IsZero()) return std::nullopt;
  return base::Duration{base::Time::Now().UnixNano() - depth.OldestSaved.UnixNano()};
}

void PaymentWorker::Start(const base::Context& ctx) {
  auto [worker_ctx, stop] = base::WithCancel(ctx);
  stop_ = stop;
  thread_ = std::jthread([this, worker_ctx] { Run(worker_ctx); });
}

void PaymentWorker::Stop() {
  stop_();
  if (thread_.joinable()) thread_.join();
}

void PaymentWorker::Run(const base::Context& ctx) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "worker");
  // The ticker's channel holds one tick: a tick during a long pass waits,
  // later ones are dropped, and passes never overlap.
  base::Ticker ticker(kWorkerPeriod);
  base::Clock::time_point next_report{};
  base::Select select;
  select.OnRecv(ticker.C(), [&](std::optional<base::Clock::time_point>) {
    bool progressed = true;
    while (progressed && !ctx.IsDone()) {
      progressed = ApplyJournal(ctx);
      if (base::Clock::now() >= next_report && ReportBacklog(ctx)) {
        next_report = base::Clock::now() + kBacklogReportPeriod;
      }
    }
  });
  while (select.Wait(ctx)) {
  }
  log.Warning("exit on cancel context");
  ticker.Stop();
}

bool PaymentWorker::ReportBacklog(const base::Context& ctx) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "worker");
  auto depth = journal_.GetDepth();
  if (!depth) {
    endOnFatal(ctx, depth.error());
    log.Errorf("journal update error: %s", depth.error());
    return false;
  }
  if (depth->Records == 0) return false;
  if (const auto age = oldestRecordAge(*depth)) {
    log.Infof("payment journal backlog: %d records, the oldest saved %s ago", depth->Records,
              base::FormatDuration(*age));
  } else {
    log.Infof("payment journal backlog: %d records", depth->Records);
  }
  return true;
}

bool PaymentWorker::ApplyJournal(const base::Context& ctx) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "worker");
  // Not derived from ctx: a session update under way is not cut off by the
  // shutdown. It still logs through the service's logger.
  const base::Context apply_ctx = clog::WithEntry(base::Background(), clog::Entry(ctx));
  // Sessions with a record that failed in this pass: their later records
  // wait for a later pass, so that a session's records apply in order.
  std::set<std::string> held_back;
  bool applied = false;
  uint64_t after = 0;
  // Stopping between chunks leaves the rest in the journal for the next run.
  for (int chunk = 0; chunk < kChunksPerPass && !ctx.IsDone(); ++chunk) {
    auto records = journal_.Records(after, kChunkRecords);
    if (!records) {
      endOnFatal(ctx, records.error());
      log.Errorf("journal update error: %s", records.error());
      return false;
    }
    if (records->empty()) break;
    after = records->back().Seq;

    std::vector<SessionGroup> groups = groupRecords(apply_ctx, *records, held_back);
    std::vector<bool> done = ApplyGroups(ctx, apply_ctx, groups);
    std::vector<uint64_t> written;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (done[i]) {
        written.insert(written.end(), groups[i].Seqs.begin(), groups[i].Seqs.end());
        continue;
      }
      held_back.insert(groups[i].Key());
      // A group found by card is held back under its session too.
      if (!groups[i].SessionID.empty()) held_back.insert(groups[i].SessionID);
    }
    applied = applied || !written.empty();
    Forget(apply_ctx, written);
  }
  return applied;
}

void PaymentWorker::Forget(const base::Context& ctx, const std::vector<uint64_t>& seqs) const {
  // The records of every session written in a chunk go in one commit. A
  // failed deletion (or a crash before it) leaves them to be applied again:
  // their payments are then skipped as held.
  if (base::Error err = journal_.Delete(seqs)) {
    endOnFatal(ctx, err);
    clog::Entry(ctx).WithField("func", "worker").Errorf("delete record error: %s", err);
    return;
  }
  if (!seqs.empty()) instruments().RecordsApplied(seqs.size());
}

std::vector<bool> PaymentWorker::ApplyGroups(const base::Context& stop, const base::Context& ctx,
                                             std::vector<SessionGroup>& groups) const {
  std::vector<char> done(groups.size(), 0);
  std::atomic<size_t> next{0};
  auto apply = [&] {
    // Once stopped, the groups under way finish and the rest stay for the
    // next run.
    for (size_t i; !stop.IsDone() && (i = next.fetch_add(1)) < groups.size();) {
      base::Error err = UpdateSession(ctx, groups[i]);
      if (err) clog::Entry(ctx).WithField("func", "worker").Errorf("update session error: %s", err);
      done[i] = err == nullptr;
    }
  };
  const int64_t configured = settings_.workers;
  const size_t workers = std::min(groups.size(), static_cast<size_t>(configured > 0 ? configured : kDefaultWorkers));
  {
    // Each group is one session, so no two tasks ever work on one session.
    std::vector<std::jthread> crew;
    for (size_t i = 1; i < workers; ++i) crew.emplace_back(apply);
    apply();
  }
  return {done.begin(), done.end()};
}

size_t PaymentWorker::ApplyReport(const base::Context& ctx, model::Session& session, std::set<std::string>& held,
                                  const PaymentReport& report) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "updateSession");
  const termex::Request& request = report.request;
  if (session.AnticipatedStopTime.Before(report.stop)) session.AnticipatedStopTime = report.stop;
  log.Infof("calculated anticipated stop time: %s", report.stop.String());

  size_t added = 0;
  for (size_t i = 0; i < report.payments.size(); ++i) {
    const termex::Payment& payment = request.PaymentsList.Items[i];
    // A UIN added a moment ago counts as held too: a session never holds two
    // payments with one UIN.
    if (!held.insert(payment.UIN).second) {
      log.Warningf("payment with UIN [%s] is duplicated", payment.UIN);
      continue;
    }
    model::Payment record = report.payments[i];
    record.Card = payment.CardNum;
    record.TerminalSession = request.SessionID;
    session.Payments.push_back(std::move(record));
    ++added;
    log.WithField("payment", payment.UIN).Infof("add payment with UIN [%s]", payment.UIN);
  }

  if (request.Exemption != 0) session.TariffSelector = static_cast<model::TariffSelector>(request.Exemption);
  return added;
}

base::Error PaymentWorker::UpdateSession(const base::Context& ctx, SessionGroup& group) const {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "updateSession");
  log.Trace("started");
  const clog::Completed completed(log, clog::Level::Trace);

  const base::Context card_ctx = clog::WithField(ctx, "card", group.CardID);
  log = log.WithField("card", group.CardID);
  if (group.SessionID.empty()) {
    auto found = store_.GetSessionByCard(card_ctx, group.CardID);
    if (!found) {
      log.Errorf("session not found: %s", found.error());
      return found.error();
    }
    group.SessionID = (*found)->ID;
  }

  const base::Context session_ctx = clog::WithField(card_ctx, "session", group.SessionID);
  log = log.WithField("session", group.SessionID);
  // The session is read under the lock: another service may have changed it
  // since the terminal was answered. Its revision fences the write, so a lock
  // that lapsed meanwhile can never overwrite someone else's change.
  auto lock = store_.LockSessionForUpdate(session_ctx, group.SessionID, group.CardID);
  if (!lock) {
    if (lock.error() == storage::ErrDataNotFound) {
      log.Errorf("session not found: %s", lock.error());
    } else {
      log.Errorf("lock session error: %s", lock.error());
    }
    return lock.error();
  }

  model::Session session = *(*lock)->Current().Session;
  std::set<std::string> held;
  for (const auto& payment : session.Payments) held.insert(payment.UIN);
  size_t offered = 0;
  size_t added = 0;
  for (const auto& request : group.Requests) {
    const base::Context card_ctx = clog::WithField(session_ctx, "card", request.CardID);
    const PaymentReport report = readPaymentReport(card_ctx, request, settings_.grace);
    offered += report.payments.size();
    added += ApplyReport(card_ctx, session, held, report);
  }
  session.LastChanged = base::Time::Now();

  if (base::Error err = (*lock)->Commit(session_ctx, session)) {
    if (base::Is(err, storage::ErrNotReplicated)) {
      // Written, but a failover may still lose it: applied again later, its
      // payments then skipped as held.
      log.Warningf("session [%s] update is not replicated yet, its record stays: %s", group.SessionID, err);
      return err;
    }
    if (err == storage::ErrRevisionMismatch) instruments().WriteRefused();
    log.Errorf("update session error: %s", err);
    return err;
  }
  // Counted once written: a write that failed is tried again later.
  instruments().Payments(added, offered - added);
  log.Info("session updated successfuly");

  if (base::Error err = queue::Publish(queue_, session_ctx, "sessions", session)) {
    log.Errorf("publish session error: %s", err);
  }
  return nullptr;
}

}  // namespace gateway
