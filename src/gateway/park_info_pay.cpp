// "/ParkInfoPay": a terminal reports the payments it took for a session. The
// raw request is journalled before the answer, so a terminal that gets
// ResultCode 1 can count on the worker applying it to the session.
#include "clog/clog.h"
#include "gateway/handlers.h"
#include "gateway/payment_record.h"
#include "gateway/service.h"
#include "gateway/stop_time.h"
#include "queue/queue.h"

namespace gateway {
namespace {

bool hasEmptyUIN(const std::vector<termex::Payment>& payments) {
  for (const auto& payment : payments) {
    if (payment.UIN.empty()) return true;
  }
  return false;
}

}  // namespace

void Service::handlerParkInfoPay(const base::Context& ctx, const http::Request& req, http::Response& res) const {
  const base::Context request_ctx = clog::WithGUID(ctx);
  clog::LogEntry log = clog::Entry(request_ctx).WithField("func", "handlerParkInfoPay");
  log.Info("receive ParkInfoPay request");

  termex::ParsedRequest parsed = readRequest(*this, request_ctx, req);
  if (parsed.err) return replyBadRequest(res);
  const termex::Request& request = *parsed.request;
  if (request.Operation != "ParkInfoPay") {
    replyBadRequest(res);
    log.Errorf("invalid operation type [%s], request rejected", request.Operation);
    return;
  }

  const base::Context card_ctx = clog::WithField(request_ctx, "card", request.CardID);
  log = log.WithField("card", request.CardID);
  termex::Response response;
  response.Operation = "ParkInfoPayResponse";
  response.RecordVersion = "2";
  response.ResultCode = 0;
  response.PartnerID = request.PartnerID;
  response.AnswerTime = base::Time::Now().FormatRFC3339();
  response.CardID = request.CardID;
  res.set("Accept-Encoding", "application/xml");

  const std::vector<termex::Payment>& payments = request.PaymentsList.Items;
  if (hasEmptyUIN(payments)) {
    log.Error("invalid payment UIN");
    response.ErrorInfo = "invalid payment UIN";
    sendResponse(card_ctx, response, res, http::Status::bad_request);
    return;
  }

  // By card only, whatever the request was validated by.
  auto found = options->Cache->GetSessionByCard(card_ctx, request.CardID);
  if (!found) {
    reportLookupError(log, found.error(), response);
    sendResponse(card_ctx, response, res);
    return;
  }
  const model::Session& session = **found;

  const base::Context session_ctx = clog::WithField(card_ctx, "session", session.ID);
  log = log.WithField("session", session.ID);
  response.SessionID = session.ID;
  response.ExternalSessionID = request.PartnerID + ":" + request.SessionID + ":" + request.TermID;
  response.AnticipatedStopTime =
      getAnticipatedStopTime(session_ctx, payments, options->Parking->BusinessLogic.GraceTime).FormatRFC3339();
  response.ResultCode = 1;

  if (base::Error err = savePayment(session_ctx, parsed.body, session.ID)) {
    http::ReplyError(res, http::Status::internal_server_error, base::ErrorText(err));
    log.Errorf("save request to db is failed: %s", err);
    return;
  }
  if (!sendResponse(session_ctx, response, res)) return;

  for (const auto& payment : payments) {
    model::Payment record = domainPayment(session_ctx, payment, request.TermID);
    record.Session = session.ID;
    record.Device = options->Device;
    if (base::Error err = queue::Publish(*options->Queue, session_ctx, "payments", record)) {
      log.Errorf("publish payment error: %s", err);
    }
  }
  log.Info("ParkInfoPay request was processed successfuly");
}

}  // namespace gateway
