// The payment journal's worker: every second, and at once again while it gets
// on with a backlog, it applies the journalled ParkInfoPay requests to their
// sessions in the shared storage, a session's requests in the order they were
// accepted, several sessions at once, and drops the records of each session
// once its write committed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "clog/clog.h"
#include "gateway/service.h"
#include "gateway/session_group.h"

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

base::Error Service::savePayment(const base::Context& ctx, std::string_view raw_body,
                                 std::string_view session_id) const {
  base::Error err = options->DB->Save(raw_body, session_id);
  endOnFatal(ctx, err);
  return err;
}

void Service::endOnFatal(const base::Context& ctx, const base::Error& err) const {
  if (!database::IsFatal(err)) return;
  clog::Entry(ctx).WithField("func", "journal").Log(clog::Level::Fatal,
                                                    base::Format("payment journal failed: %s", err));
  // The service manager starts us again on a journal LMDB can open.
  std::_Exit(EXIT_FAILURE);
}

void Service::startWorker(const base::Context& ctx) {
  auto [worker_ctx, stop] = base::WithCancel(ctx);
  stop_worker_ = stop;
  worker_ = std::jthread([this, worker_ctx] { worker(worker_ctx); });
}

void Service::worker(const base::Context& ctx) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "worker");
  // The ticker's channel holds one tick: a tick during a long pass waits,
  // later ones are dropped, and passes never overlap.
  base::Ticker ticker(kWorkerPeriod);
  base::Clock::time_point next_report{};
  base::Select select;
  select.OnRecv(ticker.C(), [&](std::optional<base::Clock::time_point>) {
    bool progressed = true;
    while (progressed && !ctx.IsDone()) {
      progressed = applyJournal(ctx);
      if (base::Clock::now() >= next_report && reportBacklog(ctx)) {
        next_report = base::Clock::now() + kBacklogReportPeriod;
      }
    }
  });
  while (select.Wait(ctx)) {
  }
  log.Warning("exit on cancel context");
  ticker.Stop();
}

bool Service::reportBacklog(const base::Context& ctx) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "worker");
  auto depth = options->DB->GetDepth();
  if (!depth) {
    endOnFatal(ctx, depth.error());
    log.Errorf("journal update error: %s", depth.error());
    return false;
  }
  if (depth->Records == 0) return false;
  if (depth->OldestSaved.IsZero()) {
    log.Infof("payment journal backlog: %d records", depth->Records);
  } else {
    const base::Duration age{base::Time::Now().UnixNano() - depth->OldestSaved.UnixNano()};
    log.Infof("payment journal backlog: %d records, the oldest saved %s ago", depth->Records,
              base::FormatDuration(age));
  }
  return true;
}

bool Service::applyJournal(const base::Context& ctx) const {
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
    auto records = options->DB->Records(after, kChunkRecords);
    if (!records) {
      endOnFatal(ctx, records.error());
      log.Errorf("journal update error: %s", records.error());
      return false;
    }
    if (records->empty()) break;
    after = records->back().Seq;

    std::vector<SessionGroup> groups = groupRecords(apply_ctx, *records, held_back);
    std::vector<bool> done = applyGroups(ctx, apply_ctx, groups);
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
    forget(apply_ctx, written);
  }
  return applied;
}

void Service::forget(const base::Context& ctx, const std::vector<uint64_t>& seqs) const {
  // The records of every session written in a chunk go in one commit. A
  // failed deletion (or a crash before it) leaves them to be applied again:
  // their payments are then skipped as held.
  if (base::Error err = options->DB->Delete(seqs)) {
    endOnFatal(ctx, err);
    clog::Entry(ctx).WithField("func", "worker").Errorf("delete record error: %s", err);
  }
}

std::vector<bool> Service::applyGroups(const base::Context& stop, const base::Context& ctx,
                                      std::vector<SessionGroup>& groups) const {
  std::vector<char> done(groups.size(), 0);
  std::atomic<size_t> next{0};
  auto apply = [&] {
    // Once stopped, the groups under way finish and the rest stay for the
    // next run.
    for (size_t i; !stop.IsDone() && (i = next.fetch_add(1)) < groups.size();) {
      base::Error err = updateSession(ctx, groups[i]);
      if (err) clog::Entry(ctx).WithField("func", "worker").Errorf("update session error: %s", err);
      done[i] = err == nullptr;
    }
  };
  const int64_t configured = options->Config->Journal.Workers;
  const size_t workers = std::min(groups.size(), static_cast<size_t>(configured > 0 ? configured : kDefaultWorkers));
  {
    // Each group is one session, so no two tasks ever work on one session.
    std::vector<std::jthread> crew;
    for (size_t i = 1; i < workers; ++i) crew.emplace_back(apply);
    apply();
  }
  return {done.begin(), done.end()};
}

}  // namespace gateway
