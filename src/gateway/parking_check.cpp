// "/ParkingCheck": which session a card, card UID or car number belongs to,
// what it has paid and how much it owes now. Nothing is written anywhere.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "charge/charge.h"
#include "clog/clog.h"
#include "config/loader.h"
#include "gateway/handlers.h"
#include "gateway/payment_record.h"
#include "gateway/service.h"
#include "model/car_number.h"
#include "termex/codec.h"

namespace gateway {
namespace {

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
  return cache.GetSessionByCar(ctx, utils::CarNumberNormalization(req.CarNo));
}

// findSession's answer when memory alone gives it: a card's session memory
// holds, or whatever the car number finds. Nothing when the storage may have
// to be asked.
std::optional<base::Result<std::shared_ptr<model::Session>>> findInMemory(const base::Context& ctx,
                                                                          cache::Cache& cache,
                                                                          const termex::Request& req) {
  if (!req.CardID.empty()) {
    if (auto session = cache.GetSessionByCardInMemory(ctx, req.CardID)) return session;
    return std::nullopt;
  }
  if (!req.CardUID.empty()) return std::nullopt;
  return cache.GetSessionByCar(ctx, utils::CarNumberNormalization(req.CarNo));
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

// One ParkingCheck between its stages: the request as read and the answer
// begun for it.
struct ParkingCheck {
  base::Context ctx;
  clog::LogEntry log;
  termex::Request request;
  termex::Response response;
};

void answerLookupError(ParkingCheck& check, const base::Error& err, http::Response& res) {
  reportLookupError(check.log, err, check.response);
  sendResponse(check.ctx, check.response, res);
}

void answerParkingCheck(const Service& service, ParkingCheck& check, const model::Session& session,
                        Settlement settlement, http::Response& res) {
  check.log.Tracef("session: %s", session);
  const clog::LogEntry log = check.log.WithField("session", session.ID);
  termex::Response& response = check.response;
  describeSession(check.request, session, response);

  switch (settlement) {
    case Settlement::AbonementWithoutTariff:
      log.Warningf("[%s] is abonement session without tariff, the charge is zero", session.ID);
      break;
    case Settlement::Offline:
      log.Warning("service is in OFFLINE mode, the charge is zero");
      break;
    case Settlement::Inactive:
      log.Warningf("session [%s] is not active, the charge is zero", session.ID);
      break;
    case Settlement::Billing: {
      // Only the copy handed to the charge rules stops now and takes the exemption's tariff.
      model::Session billed = session;
      billed.Stop = base::Time::Now();
      if (check.request.Exemption > 0) billed.TariffSelector = check.request.Exemption;
      auto charge = service.requestSessionCharge(check.ctx, billed);
      if (!charge) {
        log.Errorf("request billing is fail: %s", charge.error());
        response.ErrorInfo = "request billing is fail";
        sendResponse(check.ctx, response, res);
        return;
      }
      response.TotalCharge = static_cast<int32_t>(charge->Amount);
      response.Cost = static_cast<int32_t>(charge->Cost);
      break;
    }
  }

  response.ResultCode = 1;
  if (sendResponse(check.ctx, response, res)) log.Info("ParkingCheck request processed successfuly");
}

}  // namespace

base::Result<model::Charge> Service::requestSessionCharge(const base::Context& ctx,
                                                          const model::Session& session) const {
  const clog::LogEntry log = clog::Entry(ctx).WithField("func", "requestSessionCharge");
  log.Trace("started");
  auto result = charge::GetSessionCharge(ctx, session,
                                         {options::WithStorage(options->Store), options::WithParking(options->Parking),
                                          options::WithEndpointURL(options->Config->BillingURL),
                                          options::WithBillingTimeout(options->Config->BillingTimeout)});
  log.Trace("completed");
  return result;
}

void Service::handlerParkingCheck(const base::Context& ctx, const http::Request& req, http::Response& res) const {
  if (http::Continuation rest = startParkingCheck(ctx, req, res)) rest(res);
}

http::Continuation Service::startParkingCheck(const base::Context& ctx, const http::Request& req,
                                              http::Response& res) const {
  const base::Context request_ctx = clog::WithGUID(ctx);
  clog::LogEntry log = clog::Entry(request_ctx).WithField("func", "handlerParkingCheck");
  log.Info("receive ParkingCheck request");

  termex::ParsedRequest parsed = readRequest(*this, request_ctx, req);
  if (parsed.err) {
    log.Tracef("invalid request body: %s", parsed.body);
    replyBadRequest(res);
    return nullptr;
  }
  if (parsed.request->Operation != "ParkingCheck") {
    // The terminal gets 200 with an empty body.
    log.Errorf("invalid operation type [%s], request was rejected!", parsed.request->Operation);
    return nullptr;
  }

  ParkingCheck check{request_ctx, log.WithField("card", parsed.request->CardID), std::move(*parsed.request), {}};
  check.response = responseBase(check.request);
  res.set("Accept-Encoding", "application/xml");

  if (!hasSearchData(check.request)) {  // validation rejects such requests already
    check.response.ErrorInfo = "no data to search for a session";
    sendResponse(request_ctx, check.response, res, http::Status::bad_request);
    return nullptr;
  }

  // A session memory holds whose charge asks nobody is answered right here;
  // the storage and billing are left to the worker pool.
  auto in_memory = findInMemory(request_ctx, *options->Cache, check.request);
  if (!in_memory) {
    return [this, check = std::move(check)](http::Response& rest) mutable {
      auto found = findSession(check.ctx, *options->Cache, check.request);
      if (!found) return answerLookupError(check, found.error(), rest);
      answerParkingCheck(*this, check, **found, settlementOf(**found, options->Cache->IsOffline()), rest);
    };
  }
  if (!*in_memory) {
    answerLookupError(check, in_memory->error(), res);
    return nullptr;
  }
  std::shared_ptr<model::Session> session = std::move(**in_memory);
  const Settlement settlement = settlementOf(*session, options->Cache->IsOffline());
  if (settlement == Settlement::Billing) {
    return [this, check = std::move(check), session](http::Response& rest) mutable {
      answerParkingCheck(*this, check, *session, Settlement::Billing, rest);
    };
  }
  answerParkingCheck(*this, check, *session, settlement, res);
  return nullptr;
}

}  // namespace gateway
