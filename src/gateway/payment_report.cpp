/*
 * Builds the single form of a pay request that both the answer and the journal worker use;
 * identifiers are trimmed first because TermID goes into each payment record as it stands.
 */
#include "gateway/payment_report.h"

#include <utility>

#include "gateway/payment_record.h"
#include "gateway/stop_time.h"
#include "model/unicode.h"

namespace gateway {

void trimIdentifiers(termex::Request& request) {
  request.CardID = model::TrimUnicodeSpace(request.CardID);
  request.TermID = model::TrimUnicodeSpace(request.TermID);
  request.SessionID = model::TrimUnicodeSpace(request.SessionID);
}

PaymentReport readPaymentReport(const base::Context& ctx, termex::Request request, base::Duration grace) {
  PaymentReport report;
  const std::vector<termex::Payment>& payments = request.PaymentsList.Items;
  report.stop = getAnticipatedStopTime(ctx, payments, grace);
  for (const auto& payment : payments) report.payments.push_back(domainPayment(ctx, payment, request.TermID));
  // Moved only now, because payments refers into request and the loop reads TermID too.
  report.request = std::move(request);
  return report;
}

}  // namespace gateway
