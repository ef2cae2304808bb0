// The payment journal's worker: every second it applies the journalled
// ParkInfoPay requests to their sessions in the shared storage, in the order
// they were accepted, and drops each record once its session is written.
#include <chrono>
#include <set>
#include <string>

#include "clog/clog.h"
#include "gateway/payment_record.h"
#include "gateway/service.h"
#include "gateway/stop_time.h"
#include "gateway/unicode_text.h"
#include "queue/queue.h"
#include "termex/xml.h"

namespace gateway {
namespace {

constexpr auto kWorkerPeriod = std::chrono::seconds(1);

// Logs "completed" on every way out of a function that logged "started".
struct Completed {
  const clog::LogEntry& log;
  ~Completed() { log.Trace("completed"); }
};

// Releases the session's storage lock on every way out of updateSession.
struct SessionUnlock {
  storage::Storager& store;
  const base::Context& ctx;
  const std::string& id;
  const clog::LogEntry& log;
  ~SessionUnlock() {
    if (base::Error err = store.UnlockSession(ctx, id)) log.Errorf("unlock session error: %s", err);
  }
};

}  // namespace

base::Error Service::savePayment(const base::Context&, std::string_view raw_body) const {
  return options->DB->Save(raw_body);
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
  base::Select select;
  select.OnRecv(ticker.C(), [this, &ctx](std::optional<base::Clock::time_point>) { applyJournal(ctx); });
  while (select.Wait(ctx)) {
  }
  log.Warning("exit on cancel context");
  ticker.Stop();
}

// One pass over the journal. The records are read in one snapshot and each is
// deleted in its own short write, so the journal's single writer is never held
// across storage or queue calls and ParkInfoPay answers never wait for them.
void Service::applyJournal(const base::Context& ctx) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "worker");
  auto records = options->DB->Records();
  if (!records) {
    log.Errorf("journal update error: %s", records.error());
    return;
  }
  // Not derived from ctx: a session update under way is not cut off by the
  // shutdown. It still logs through the service's logger.
  const base::Context apply_ctx = clog::WithEntry(base::Background(), clog::Entry(ctx));
  for (const auto& record : *records) {
    // Stopping between records leaves the rest in the journal for the next run.
    if (ctx.IsDone()) return;
    if (base::Error err = updateSession(apply_ctx, record.Value)) {
      log.Errorf("update session error: %s", err);
      continue;
    }
    if (base::Error err = options->DB->Delete(record.Seq)) log.Errorf("delete record error: %s", err);
  }
}

base::Error Service::updateSession(const base::Context& ctx, std::string_view raw_body) const {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "updateSession");
  log.Trace("started");
  const Completed completed{log};

  auto request = termex::DecodeRequest(raw_body);
  if (!request) {
    log.Errorf("can't parse db data: %s", request.error());
    return request.error();
  }
  request->CardID = trimSpace(request->CardID);
  request->TermID = trimSpace(request->TermID);
  request->SessionID = trimSpace(request->SessionID);

  base::Context card_ctx = clog::WithField(ctx, "card", request->CardID);
  log = log.WithField("card", request->CardID);
  storage::Storager& store = *options->Store;
  auto found = store.GetSessionByCard(card_ctx, request->CardID);
  if (!found) {
    log.Errorf("session not found: %s", found.error());
    return found.error();
  }

  const std::string id = (*found)->ID;
  const base::Context session_ctx = clog::WithField(card_ctx, "session", id);
  log = log.WithField("session", id);
  if (base::Error err = store.LockSession(session_ctx, id)) {
    log.Errorf("lock session error: %s", err);
    return err;
  }
  const SessionUnlock unlock{store, session_ctx, id, log};

  // Read again under the lock: another service may have changed the session
  // since the lookup. Its revision fences the write below, so a lock that
  // lapsed meanwhile can never overwrite someone else's change.
  auto current = store.GetVersionedSession(session_ctx, id);
  if (!current) {
    log.Errorf("session not found: %s", current.error());
    return current.error();
  }
  model::Session& session = *current->Session;

  const base::Time stop =
      getAnticipatedStopTime(session_ctx, request->PaymentsList.Items, options->Parking->BusinessLogic.GraceTime);
  if (session.AnticipatedStopTime.Before(stop)) session.AnticipatedStopTime = stop;
  log.Infof("calculated anticipated stop time: %s", stop.String());

  std::set<std::string> held;
  for (const auto& payment : session.Payments) held.insert(payment.UIN);
  for (const auto& payment : request->PaymentsList.Items) {
    // A UIN added a moment ago counts as held too: a session never holds two
    // payments with one UIN.
    if (!held.insert(payment.UIN).second) {
      log.Warningf("payment with UIN [%s] is duplicated", payment.UIN);
      continue;
    }
    model::Payment record = domainPayment(session_ctx, payment, request->TermID);
    record.Card = payment.CardNum;
    record.TerminalSession = request->SessionID;
    session.Payments.push_back(std::move(record));
    log.WithField("payment", payment.UIN).Infof("add payment with UIN [%s]", payment.UIN);
  }

  if (request->Exemption != 0) session.TariffSelector = static_cast<model::TariffSelector>(request->Exemption);
  session.LastChanged = base::Time::Now();

  if (base::Error err = store.UpdateSession(session_ctx, current->Session, {storage::WithRevision(current->Revision)})) {
    log.Errorf("update session error: %s", err);
    return err;
  }
  log.Info("session updated successfuly");

  if (base::Error err = queue::Publish(*options->Queue, session_ctx, "sessions", session)) {
    log.Errorf("publish session error: %s", err);
  }
  return nullptr;
}

}  // namespace gateway
