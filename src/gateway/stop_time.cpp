/*
 * Turns the payment times that terminals send as text into base::Time values. Both time functions
 * read through base::ParseLocalOrRFC3339OrNow, so an unreadable text is logged and still yields a
 * usable time, the current one. Grace is added only to the stop time.
 */
#include "gateway/stop_time.h"

#include <string>

#include "clog/clog.h"
#include "model/unicode.h"

namespace gateway {

bool isFullPayment(const termex::Payment& payment) { return model::ToUpperFull(payment.Type) == "FULL"; }

base::Time getAnticipatedStopTime(const base::Context& ctx, const std::vector<termex::Payment>& payments,
                                  base::Duration grace) {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "getAnticipatedStopTime");
  log.Trace("started");
  base::Time stop;
  // Holds references to log and stop, so it must be declared after them: locals are destroyed in
  // reverse order.
  struct Completed {
    const clog::LogEntry& log;
    const base::Time& stop;
    ~Completed() { log.Tracef("completed with AnticipatedStopTime [%s]", stop.String()); }
  } completed{log, stop};

  const std::string* paid_at = nullptr;
  for (const auto& payment : payments) {
    // No break, as the last full payment in list order wins, not the latest: full at 10:00, then
    // full at 09:00, with 15 minutes of grace gives 09:15.
    if (isFullPayment(payment)) paid_at = &payment.DateTime;
  }
  if (paid_at == nullptr || paid_at->empty()) return stop;

  const base::FallbackTime paid = base::ParseLocalOrRFC3339OrNow(*paid_at);
  if (paid.local_error) {
    log.Errorf("base time parsing error: %s", paid.local_error);
    log.Trace("try RFC3339 base time parsing");
  }
  if (paid.IsNow()) log.Errorf("base time RFC3339 parsing error: %s", paid.rfc3339_error);
  // A time that cannot be read gives now, without grace.
  stop = paid.IsNow() ? paid.time : paid.time.Add(grace);
  return stop;
}

base::Time parsePaymentTime(const base::Context& ctx, std::string_view text) {
  const base::FallbackTime paid = base::ParseLocalOrRFC3339OrNow(text);
  if (paid.local_error) {
    const clog::LogEntry log = clog::Entry(ctx).WithField("func", "parsePaymentTime");
    log.Errorf("parse DateTime error: %s", paid.local_error);
    log.Trace("try RFC3339 payment time parsing");
    if (paid.IsNow()) log.Errorf("payment time RFC3339 parsing error: %s", paid.rfc3339_error);
  }
  return paid.time;
}

}  // namespace gateway
