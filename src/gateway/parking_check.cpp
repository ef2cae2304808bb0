#include "gateway/parking_check.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "clog/clog.h"
#include "gateway/handlers.h"
#include "gateway/measured.h"
#include "gateway/payment_record.h"
#include "model/car_number.h"
#include "termex/codec.h"

namespace gateway {

// One check between its stages: the request as read and the answer begun for it.
struct ParkingCheck::Check {
  base::Context ctx;
  clog::LogEntry log;
  termex::Request request;
  termex::Response response;
};

namespace {

using Check = ParkingCheck::Check;

// Session times show whole seconds, the fraction cut off.
std::string sessionTime(const base::Time& t) { return t.FormatRFC3339(); }

// Payment and addition times show the nearest whole second, a half going up.
std::string eventTime(const base::Time& t) { return t.Round(std::chrono::seconds(1)).FormatRFC3339(); }

termex::Payment protocolPayment(const model::Payment& p) {
  return {.UIN = p.UIN,
          .ExternalUIN = p.ExternalUIN,
          .RRN = p.RRN,
          .AuthCode = p.AuthCode,
          .TerminalID = p.Terminal,
          .CardNum = p.Card,
          .DateTime = eventTime(p.Date),
          .Amount = p.Amount,
          .Type = p.Full ? "full" : "",
          .PaymentType = std::string(paymentTypeName(p.Method))};
}

termex::Addition protocolAddition(const model::Addition& a) {
  return {.UIN = a.UIN,
          .Type = model::Code(a.Type),
          .Name = a.Name,
          .Reason = "",
          .TerminalID = a.Terminal,
          .Amount = a.Amount,
          .DateTime = eventTime(a.Date),
          .Optional = a.Optional};
}

// The fields every answered ParkingCheck carries.
termex::Response responseBase(const termex::Request& req) {
  termex::Response response;
  response.Operation = "ParkingCheckResponse";
  response.RecordVersion = "2";
  response.ParkingID = req.ParkingID;
  response.PartnerID = req.PartnerID;
  response.AnswerTime = base::Time::Now().FormatRFC3339();
  response.RequestTime = req.RequestTime;
  return response;
}

void describeSession(const termex::Request& req, const model::Session& session, termex::Response& response) {
  response.SessionID = session.ID;
  if (session.Card) response.CardID = session.Card->ID;
  response.ExternalSessionID = req.PartnerID + ":" + req.SessionID + ":" + req.TermID;
  response.StartTime = sessionTime(session.Start);
  response.LastChangeTime = sessionTime(session.LastChanged);
  response.AnticipatedStopTime = sessionTime(session.AnticipatedStopTime);
  const int32_t can = session.Status == model::SessionStatus::Active ? 1 : 0;
  response.CanExtend = can;
  response.CanStop = can;
  // Every method counts, and the sum wraps around as a 32-bit number would.
  uint32_t sum = 0;
  for (const auto& payment : session.Payments) {
    sum += payment.Amount;
    response.Payments.push_back(protocolPayment(payment));
  }
  response.AmountSum = static_cast<int32_t>(sum);
  for (const auto& addition : session.Additions) response.Additions.push_back(protocolAddition(addition));
}

bool hasSearchData(const termex::Request& req) {
  return !req.CardID.empty() || !req.CardUID.empty() || !req.CarNo.empty();
}

// By the first search field the terminal filled: card, card UID, car number.
base::Result<std::shared_ptr<model::Session>> findSession(const base::Context& ctx, cache::Cache& cache,
                                                          const termex::Request& req) {
  if (!req.CardID.empty()) return cache.GetSessionByCard(ctx, req.CardID);
  if (!req.CardUID.empty()) {
    auto card = cache.GetCardByUID(ctx, req.CardUID);
    if (!card) return base::Fail(card.error());
    return cache.GetSessionByCard(ctx, (*card)->ID);
  }
  return cache.GetSessionByCar(ctx, model::NormalizeCarNumber(req.CarNo));
}

// findSession's answer when memory alone gives it: a card's session memory
// holds, or whatever the car number finds. Nothing when the storage may have
// to be asked.
std::optional<base::Result<std::shared_ptr<model::Session>>> findInMemory(const base::Context& ctx, cache::Cache& cache,
                                                                          const termex::Request& req) {
  if (!req.CardID.empty()) {
    if (auto session = cache.GetSessionByCardInMemory(ctx, req.CardID)) return session;
    return std::nullopt;
  }
  if (!req.CardUID.empty()) return std::nullopt;
  return cache.GetSessionByCar(ctx, model::NormalizeCarNumber(req.CarNo));
}

// How a found session's charge is settled; decided once, so that a check
// answered on the I/O thread never turns into a billing call there.
enum class Settlement { AbonementWithoutTariff, Offline, Billing, Inactive };

Settlement settlementOf(const model::Session& session, bool offline) {
  const bool active = session.Status == model::SessionStatus::Active;
  if (active && session.Type == model::SessionType::Abonement && session.TariffSelector == 0) {
    return Settlement::AbonementWithoutTariff;
  }
  if (offline) return Settlement::Offline;
  return active ? Settlement::Billing : Settlement::Inactive;
}

void answerLookupError(Check& check, const base::Error& err, http::Response& res) {
  reportLookupError(check.ctx, check.log, err, check.response);
  sendResponse(check.ctx, check.response, res);
}

// Describes the found session in the answer; the rest of the check logs
// through the entry returned.
clog::LogEntry describeFound(Check& check, const model::Session& session) {
  check.log.Tracef("session: %s", session);
  describeSession(check.request, session, check.response);
  return check.log.WithField("session", session.ID);
}

void answerCharged(Check& check, const clog::LogEntry& log, http::Response& res) {
  check.response.ResultCode = 1;
  if (sendResponse(check.ctx, check.response, res)) log.Info("ParkingCheck request processed successfuly");
}

// A session whose charge is zero without asking billing.
void answerFree(Check& check, const model::Session& session, Settlement settlement, http::Response& res) {
  const clog::LogEntry log = describeFound(check, session);
  if (settlement == Settlement::AbonementWithoutTariff) {
    log.Warningf("[%s] is abonement session without tariff, the charge is zero", session.ID);
  } else if (settlement == Settlement::Offline) {
    log.Warning("service is in OFFLINE mode, the charge is zero");
  } else {
    log.Warningf("session [%s] is not active, the charge is zero", session.ID);
  }
  answerCharged(check, log, res);
}

}  // namespace

void ParkingCheck::AnswerBilled(Check check, const model::Session& session, http::Response res,
                                http::Reply reply) const {
  clog::LogEntry log = describeFound(check, session);
  // Only the copy handed to the charge rules stops now and takes the exemption's tariff.
  model::Session billed = session;
  billed.Stop = base::Time::Now();
  if (check.request.Exemption > 0) billed.TariffSelector = check.request.Exemption;
  const base::Context ctx = check.ctx;
  rules_.Start(ctx, billed,
               [check = std::move(check), log = std::move(log), res = std::move(res),
                reply = std::move(reply)](base::Result<model::Charge> charge) mutable {
                 if (!charge) {
                   noteOutcome(check.ctx, Outcome::Error);
                   log.Errorf("request billing is fail: %s", charge.error());
                   check.response.ErrorInfo = "request billing is fail";
                   sendResponse(check.ctx, check.response, res);
                 } else {
                   check.response.TotalCharge = static_cast<int32_t>(charge->Amount);
                   check.response.Cost = static_cast<int32_t>(charge->Cost);
                   answerCharged(check, log, res);
                 }
                 reply(std::move(res));
               });
}

void ParkingCheck::AnswerFound(Check check, const model::Session& session, http::Response res,
                               const http::Reply& reply) const {
  const Settlement settlement = settlementOf(session, cache_.IsOffline());
  if (settlement == Settlement::Billing) return AnswerBilled(std::move(check), session, std::move(res), reply);
  answerFree(check, session, settlement, res);
  reply(std::move(res));
}

void ParkingCheck::operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const {
  http::Next next = Start(ctx, req, res);
  if (!next.rest) return;
  res = base::Await<http::Response>([&](http::Reply reply) { next.rest(std::move(res), std::move(reply)); });
}

http::Next ParkingCheck::Start(const base::Context& ctx, const http::Request& req, http::Response& res) const {
  const base::Context request_ctx = clog::WithGUID(ctx);
  clog::LogEntry log = clog::Entry(request_ctx).WithField("func", "handlerParkingCheck");
  log.Info("receive ParkingCheck request");

  termex::ParsedRequest parsed = validator_.Read(request_ctx, req);
  if (parsed.err) {
    log.Tracef("invalid request body: %s", parsed.body);
    replyBadRequest(res);
    return {};
  }
  if (parsed.request->Operation != "ParkingCheck") {
    // The terminal gets 200 with an empty body.
    noteOutcome(request_ctx, Outcome::Rejected);
    log.Errorf("invalid operation type [%s], request was rejected!", parsed.request->Operation);
    return {};
  }

  Check check{request_ctx, log.WithField("card", parsed.request->CardID), std::move(*parsed.request), {}};
  check.response = responseBase(check.request);
  res.set("Accept-Encoding", "application/xml");

  if (!hasSearchData(check.request)) {  // validation rejects such requests already
    check.response.ErrorInfo = "no data to search for a session";
    sendResponse(request_ctx, check.response, res, http::Status::bad_request);
    return {};
  }

  // A session memory holds whose charge asks nobody is answered right here,
  // and so is one billing prices once billing answers, when asking it waits
  // for nothing else. The storage is left to the worker pool.
  auto in_memory = findInMemory(request_ctx, cache_, check.request);
  if (!in_memory) {
    return {[this, check = std::move(check)](http::Response rest, const http::Reply& reply) mutable {
      auto found = findSession(check.ctx, cache_, check.request);
      if (!found) {
        answerLookupError(check, found.error(), rest);
        return reply(std::move(rest));
      }
      AnswerFound(std::move(check), **found, std::move(rest), reply);
    }};
  }
  if (!*in_memory) {
    answerLookupError(check, in_memory->error(), res);
    return {};
  }
  std::shared_ptr<model::Session> session = std::move(**in_memory);
  const Settlement settlement = settlementOf(*session, cache_.IsOffline());
  if (settlement != Settlement::Billing) {
    answerFree(check, *session, settlement, res);
    return {};
  }
  const http::Dispatch dispatch = rules_.BillingAddressConfigured() ? http::Dispatch::Inline : http::Dispatch::Worker;
  return {[this, check = std::move(check), session](http::Response rest, const http::Reply& reply) mutable {
            AnswerBilled(std::move(check), *session, std::move(rest), reply);
          },
          dispatch};
}

}  // namespace gateway
