// One session's journalled requests applied to the session in the shared
// storage: under the session's storage-side lock, one read, every request in
// journal order, one fenced write that also releases the lock.
#include <set>
#include <string>

#include "clog/clog.h"
#include "gateway/payment_record.h"
#include "gateway/service.h"
#include "gateway/stop_time.h"
#include "queue/queue.h"

namespace gateway {
namespace {

// Logs "completed" on every way out of a function that logged "started".
struct Completed {
  const clog::LogEntry& log;
  ~Completed() { log.Trace("completed"); }
};

}  // namespace

void Service::applyRequest(const base::Context& ctx, model::Session& session, std::set<std::string>& held,
                           const termex::Request& request) const {
  const base::Context card_ctx = clog::WithField(ctx, "card", request.CardID);
  const clog::LogEntry log = clog::Entry(card_ctx).WithField("func", "updateSession");

  const base::Time stop =
      getAnticipatedStopTime(card_ctx, request.PaymentsList.Items, options->Parking->BusinessLogic.GraceTime);
  if (session.AnticipatedStopTime.Before(stop)) session.AnticipatedStopTime = stop;
  log.Infof("calculated anticipated stop time: %s", stop.String());

  for (const auto& payment : request.PaymentsList.Items) {
    // A UIN added a moment ago counts as held too: a session never holds two
    // payments with one UIN.
    if (!held.insert(payment.UIN).second) {
      log.Warningf("payment with UIN [%s] is duplicated", payment.UIN);
      continue;
    }
    model::Payment record = domainPayment(card_ctx, payment, request.TermID);
    record.Card = payment.CardNum;
    record.TerminalSession = request.SessionID;
    session.Payments.push_back(std::move(record));
    log.WithField("payment", payment.UIN).Infof("add payment with UIN [%s]", payment.UIN);
  }

  if (request.Exemption != 0) session.TariffSelector = static_cast<model::TariffSelector>(request.Exemption);
}

base::Error Service::updateSession(const base::Context& ctx, SessionGroup& group) const {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "updateSession");
  log.Trace("started");
  const Completed completed{log};

  const base::Context card_ctx = clog::WithField(ctx, "card", group.CardID);
  log = log.WithField("card", group.CardID);
  storage::Storager& store = *options->Store;
  if (group.SessionID.empty()) {
    auto found = store.GetSessionByCard(card_ctx, group.CardID);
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
  auto lock = store.LockSessionForUpdate(session_ctx, group.SessionID, group.CardID);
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
  for (const auto& request : group.Requests) applyRequest(session_ctx, session, held, request);
  session.LastChanged = base::Time::Now();

  if (base::Error err = (*lock)->Commit(session_ctx, session)) {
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
