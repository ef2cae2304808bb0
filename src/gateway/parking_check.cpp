// "/ParkingCheck": which session a card, card UID or car number belongs to,
// what it has paid and how much it owes now. Nothing is written anywhere.
#include <chrono>
#include <memory>
#include <string>

#include "charge/charge.h"
#include "clog/clog.h"
#include "config/loader.h"
#include "gateway/handlers.h"
#include "gateway/service.h"
#include "model/car_number.h"
#include "storage/errors.h"
#include "termex/codec.h"

namespace gateway {
namespace {

// Session times show whole seconds, the fraction cut off.
std::string sessionTime(const base::Time& t) { return t.FormatRFC3339(); }

// Payment and addition times show the nearest whole second, a half going up.
std::string eventTime(const base::Time& t) { return t.Round(std::chrono::seconds(1)).FormatRFC3339(); }

std::string paymentTypeName(model::PaymentMethod method) {
  using enum model::PaymentMethod;
  switch (method) {
    case CreditCard:
    case OtherCard:
      return "Parking_PayCard";
    case Ticket:
      return "Parking_PayTicket";
    case ChangeCash:
      return "ChangeCash";
    case ChangeToCard:
      return "ChangeToCard";
    case ChangeToAccount:
      return "ChangeToAccount";
    case TopupAccount:
      return "TopUpAccount";
    case TopupCard:
      return "TopUpCard";
    case ChangeError:
      return "ChangeError";
    case TopupError:
      return "TopUpError";
    case CashChangeError:
      return "CashChangeError";
    case CashIncassing:
      return "CashIncassing";
    default:  // cash, unknown and codes outside the table
      return "Parking_Cash";
  }
}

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
          .PaymentType = paymentTypeName(p.Method)};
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

// Writes response as the body; one that cannot be encoded gets failure and
// the encoder's text instead. True when the response was sent.
bool send(const base::Context& ctx, const termex::Response& response, http::Response& res,
          http::Status failure = http::Status::internal_server_error) {
  base::Error err = termex::SendResponse(ctx, response, res);
  if (err) http::ReplyError(res, failure, base::ErrorText(err));
  return !err;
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
  const base::Context request_ctx = clog::WithGUID(ctx);
  clog::LogEntry log = clog::Entry(request_ctx).WithField("func", "handlerParkingCheck");
  log.Info("receive ParkingCheck request");

  termex::ParsedRequest parsed = readRequest(*this, request_ctx, req);
  if (parsed.err) {
    log.Tracef("invalid request body: %s", parsed.body);
    return replyBadRequest(res);
  }
  const termex::Request& request = *parsed.request;
  if (request.Operation != "ParkingCheck") {
    // The terminal gets 200 with an empty body.
    log.Errorf("invalid operation type [%s], request was rejected!", request.Operation);
    return;
  }

  log = log.WithField("card", request.CardID);
  termex::Response response = responseBase(request);
  res.set("Accept-Encoding", "application/xml");

  if (!hasSearchData(request)) {  // validation rejects such requests already
    response.ErrorInfo = "no data to search for a session";
    send(request_ctx, response, res, http::Status::bad_request);
    return;
  }
  auto found = findSession(request_ctx, *options->Cache, request);
  if (!found) {
    reportLookupError(log, found.error(), response);
    send(request_ctx, response, res);
    return;
  }
  const model::Session& session = **found;
  log.Tracef("session: %s", session);
  log = log.WithField("session", session.ID);
  describeSession(request, session, response);

  const bool active = session.Status == model::SessionStatus::Active;
  if (active && session.Type == model::SessionType::Abonement && session.TariffSelector == 0) {
    log.Warningf("[%s] is abonement session without tariff, the charge is zero", session.ID);
  } else if (options->Cache->IsOffline()) {
    log.Warning("service is in OFFLINE mode, the charge is zero");
  } else if (active) {
    // Only the copy handed to the charge rules stops now and takes the exemption's tariff.
    model::Session billed = session;
    billed.Stop = base::Time::Now();
    if (request.Exemption > 0) billed.TariffSelector = request.Exemption;
    auto charge = requestSessionCharge(request_ctx, billed);
    if (!charge) {
      log.Errorf("request billing is fail: %s", charge.error());
      response.ErrorInfo = "request billing is fail";
      send(request_ctx, response, res);
      return;
    }
    response.TotalCharge = static_cast<int32_t>(charge->Amount);
    response.Cost = static_cast<int32_t>(charge->Cost);
  } else {
    log.Warningf("session [%s] is not active, the charge is zero", session.ID);
  }

  response.ResultCode = 1;
  if (send(request_ctx, response, res)) log.Info("ParkingCheck request processed successfuly");
}

}  // namespace gateway
