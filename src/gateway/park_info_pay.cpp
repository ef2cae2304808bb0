/*
 * Takes a payment report through a fixed order of steps: validate the request, find the session by
 * card, read the payments, save the raw body to the journal, answer, and only then publish each
 * payment on the queue. An early step that fails ends the request with its own answer, so nothing
 * is journalled without a session, and nothing is published unless the save and the answer
 * succeeded.
 */
#include "gateway/park_info_pay.h"

#include "clog/clog.h"
#include "gateway/handlers.h"
#include "gateway/payment_report.h"

namespace gateway {
namespace {

// An empty list gives false, so a report without payments passes this test.
bool hasEmptyUIN(const std::vector<termex::Payment>& payments) {
  for (const auto& payment : payments) {
    if (payment.UIN.empty()) return true;
  }
  return false;
}

}  // namespace

void ParkInfoPay::operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const {
  const base::Context request_ctx = clog::WithGUID(ctx);
  clog::LogEntry log = clog::Entry(request_ctx).WithField("func", "handlerParkInfoPay");
  log.Info("receive ParkInfoPay request");

  termex::ParsedRequest parsed = validator_.Read(request_ctx, req);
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
  // Stays 0 until the session is found and the report is read, so the answer to an empty UIN
  // carries it.
  response.ResultCode = 0;
  response.PartnerID = request.PartnerID;
  response.AnswerTime = base::Time::Now().FormatRFC3339();
  response.CardID = request.CardID;
  res.set("Accept-Encoding", "application/xml");

  const std::vector<termex::Payment>& payments = request.PaymentsList.Items;
  // One empty UIN turns down the whole report, before the session lookup and the journal.
  if (hasEmptyUIN(payments)) {
    log.Error("invalid payment UIN");
    response.ErrorInfo = "invalid payment UIN";
    sendResponse(card_ctx, response, res, http::Status::bad_request);
    return;
  }

  // By card only, whatever the request was validated by.
  auto found = cache_.GetSessionByCard(card_ctx, request.CardID);
  if (!found) {
    reportLookupError(card_ctx, log, found.error(), response);
    sendResponse(card_ctx, response, res);
    return;
  }
  // The reference stays valid because found holds the session's pointer until the method ends.
  const model::Session& session = **found;

  const base::Context session_ctx = clog::WithField(card_ctx, "session", session.ID);
  log = log.WithField("session", session.ID);
  response.SessionID = session.ID;
  response.ExternalSessionID = request.PartnerID + ":" + request.SessionID + ":" + request.TermID;
  // The request is not read again below: the report takes it over.
  PaymentReport report = readPaymentReport(session_ctx, std::move(*parsed.request), grace_);
  response.AnticipatedStopTime = report.stop.FormatRFC3339();
  // Set before the save, yet a failed save never sends it: that path answers with ReplyError
  // instead.
  response.ResultCode = 1;

  base::Error err = journal_.Save(parsed.body, session.ID);
  endOnFatal(session_ctx, err);
  if (err) {
    http::ReplyError(res, http::Status::internal_server_error, base::ErrorText(err));
    log.Errorf("save request to db is failed: %s", err);
    return;
  }
  // If this fails, the payments are not announced, but the journal already has the request.
  if (!sendResponse(session_ctx, response, res)) return;

  for (model::Payment& record : report.payments) {
    record.Session = session.ID;
    record.Device = device_;
    // A failed publish is only logged and the loop goes on, since the answer is already made and
    // the request is journalled.
    if (base::Error err = queue::Publish(queue_, session_ctx, "payments", record)) {
      log.Errorf("publish payment error: %s", err);
    }
  }
  log.Info("ParkInfoPay request was processed successfuly");
}

}  // namespace gateway
