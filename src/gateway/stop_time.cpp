#include "gateway/stop_time.h"

#include <string>

#include "clog/clog.h"
#include "gateway/unicode_text.h"

namespace gateway {

bool isFullPayment(const termex::Payment& payment) { return toUpper(payment.Type) == "FULL"; }

base::Time getAnticipatedStopTime(const base::Context& ctx, const std::vector<termex::Payment>& payments,
                                  base::Duration grace) {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "getAnticipatedStopTime");
  log.Trace("started");
  base::Time stop;
  struct Completed {
    const clog::LogEntry& log;
    const base::Time& stop;
    ~Completed() { log.Tracef("completed with AnticipatedStopTime [%s]", stop.String()); }
  } completed{log, stop};

  const std::string* paid_at = nullptr;
  for (const auto& payment : payments) {
    if (isFullPayment(payment)) paid_at = &payment.DateTime;
  }
  if (paid_at == nullptr || paid_at->empty()) return stop;

  auto local = base::Time::ParseLocal(*paid_at);
  if (local) {
    stop = local->Add(grace);
    return stop;
  }
  log.Errorf("base time parsing error: %s", local.error());
  log.Trace("try RFC3339 base time parsing");
  auto rfc3339 = base::Time::ParseRFC3339(*paid_at);
  if (!rfc3339) {
    log.Errorf("base time RFC3339 parsing error: %s", rfc3339.error());
    stop = base::Time::Now();
    return stop;
  }
  stop = rfc3339->Add(grace);
  return stop;
}

base::Time parsePaymentTime(const base::Context& ctx, std::string_view text) {
  auto local = base::Time::ParseLocal(text);
  if (local) return *local;
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "parsePaymentTime");
  log.Errorf("parse DateTime error: %s", local.error());
  log.Trace("try RFC3339 payment time parsing");
  auto rfc3339 = base::Time::ParseRFC3339(text);
  if (rfc3339) return *rfc3339;
  log.Errorf("payment time RFC3339 parsing error: %s", rfc3339.error());
  return base::Time::Now();
}

}  // namespace gateway
