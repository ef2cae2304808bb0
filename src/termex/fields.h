#pragma once
// The one table of each message: XML names, attribute or element, order and
// omitted-when-empty, in a single place that drives both the decoder and the
// encoder. Each Describe calls the visitor once per field, attributes first:
//   v.Attr(name, field)                an attribute
//   v.Elem(name, field[, OmitEmpty])   an element holding a value or a record
//   v.List(name, vector)               one element per entry
//   v.Wrapped(wrapper, item, vector)   a wrapper element, one item per entry,
//                                      left out when the list is empty
// Private to the codec.
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>

#include "termex/messages.h"

namespace termex {

enum class Presence { Always, OmitEmpty };
inline constexpr Presence OmitEmpty = Presence::OmitEmpty;

// R is U or const U: one table serves decoding (mutable) and encoding (const).
template <class R, class U>
concept RecordOf = std::same_as<std::remove_const_t<R>, U>;

template <class V, RecordOf<Payment> R>
void Describe(V& v, R& p) {
  v.Elem("Uin", p.UIN);
  v.Elem("ExternalUin", p.ExternalUIN);
  v.Elem("RRN", p.RRN);
  v.Elem("AuthCode", p.AuthCode);
  v.Elem("TerminalID", p.TerminalID);
  v.Elem("CardNum", p.CardNum);
  v.Elem("DateTime", p.DateTime);
  v.Elem("Amount", p.Amount);
  v.Elem("Type", p.Type, OmitEmpty);
  v.Elem("PaymentType", p.PaymentType, OmitEmpty);
}

template <class V, RecordOf<Addition> R>
void Describe(V& v, R& a) {
  v.Elem("Uin", a.UIN);
  v.Elem("Type", a.Type, OmitEmpty);
  v.Elem("Name", a.Name);
  v.Elem("Reason", a.Reason);
  v.Elem("TerminalID", a.TerminalID);
  v.Elem("Amount", a.Amount);
  v.Elem("DateTime", a.DateTime);
  v.Elem("Optional", a.Optional);
}

template <class V, RecordOf<Rate> R>
void Describe(V& v, R& r) {
  v.Elem("StartHour", r.StartHour, OmitEmpty);
  v.Elem("StartMinute", r.StartMinute, OmitEmpty);
  v.Elem("StopHour", r.StopHour, OmitEmpty);
  v.Elem("StopMinute", r.StopMinute, OmitEmpty);
  v.Elem("MaxHours", r.MaxHours, OmitEmpty);
  v.Elem("MaxMinutes", r.MaxMinutes, OmitEmpty);
  v.Elem("GranularityHours", r.GranularityHours, OmitEmpty);
  v.Elem("GranularityMinutes", r.GranularityMinutes, OmitEmpty);
  v.Elem("Cost", r.Cost, OmitEmpty);
  v.Elem("CostText", r.CostText, OmitEmpty);
  v.Elem("Type", r.Type, OmitEmpty);
  v.Elem("Terminal", r.Terminal, OmitEmpty);
}

template <class V, RecordOf<Zone> R>
void Describe(V& v, R& z) {
  v.Attr("TariffZone", z.TariffZone);
  v.Attr("VirtualZone", z.VirtualZone);
  v.Wrapped("Groups", "Group", z.Groups);
}

template <class V, RecordOf<Payments> R>
void Describe(V& v, R& p) {
  v.List("Payment", p.Items);
}

template <class V, RecordOf<Additions> R>
void Describe(V& v, R& a) {
  v.List("Addition", a.Items);
}

template <class V, RecordOf<Request> R>
void Describe(V& v, R& r) {
  v.Attr("RecordVersion", r.RecordVersion);
  v.Attr("NumRequest", r.NumRequest);
  v.Attr("Operation", r.Operation);
  v.Attr("ResultCode", r.ResultCode);
  v.Elem("PartnerId", r.PartnerID);
  v.Elem("ParkingId", r.ParkingID);
  v.Elem("PlaceId", r.PlaceID);
  v.Elem("PlaceChangeId", r.PlaceChangeID);
  v.Elem("PlaceExternalId", r.PlaceExternalID);
  v.Elem("PlaceOwnerId", r.PlaceOwnerID);
  v.Elem("TermId", r.TermID);
  v.Elem("SessionId", r.SessionID);
  v.Elem("sessionType", r.SessionType);
  v.Elem("ExternalParkSessionId", r.ExternalSessionID);
  v.Elem("CardUid", r.CardUID);
  v.Elem("CardId", r.CardID);
  v.Elem("CarNo", r.CarNo);
  v.Elem("autoType", r.CarType);
  v.Elem("AccountSum", r.AccountSum);
  v.Elem("TotalCharge", r.TotalCharge);
  v.Elem("TotalChargeText", r.TotalChargeText);
  v.Elem("fineCost", r.FineCost);
  v.Elem("finePaid", r.FinePaid);
  v.Elem("CanExtend", r.CanExtend);
  v.Elem("CanStop", r.CanStop);
  v.Elem("Exemption", r.Exemption);
  v.Elem("Balance", r.Balance);
  v.Elem("StartTime", r.StartTime);
  v.Elem("StopTime", r.StopTime);
  v.Elem("AnticipatedStopTime", r.AnticipatedStopTime);
  v.Elem("LastChangeTime", r.LastChangeTime);
  v.Elem("Status", r.Status);
  v.Elem("RequestTime", r.RequestTime);
  v.List("currentRatesList", r.Rates);
  v.Elem("Payments", r.PaymentsList);
  v.Elem("Additionals", r.AdditionsList);
  v.Elem("Zone", r.Zone);
}

template <class V, RecordOf<Response> R>
void Describe(V& v, R& r) {
  v.Attr("Operation", r.Operation);
  v.Attr("RecordVersion", r.RecordVersion);
  v.Attr("ResultCode", r.ResultCode);
  v.Elem("AccountId", r.AccountID, OmitEmpty);
  v.Elem("PartnerId", r.PartnerID, OmitEmpty);
  v.Elem("SessionId", r.SessionID, OmitEmpty);
  v.Elem("ExternalSessionId", r.ExternalSessionID, OmitEmpty);
  v.Elem("ParkingId", r.ParkingID, OmitEmpty);
  v.Elem("ParkingMode", r.ParkingMode, OmitEmpty);
  v.Elem("PlaceType", r.PlaceType, OmitEmpty);
  v.Elem("PlaceId", r.PlaceID, OmitEmpty);
  v.Elem("PlaceOwnerId", r.PlaceOwnerID, OmitEmpty);
  v.Elem("TermId", r.TermID, OmitEmpty);
  v.Elem("CardUid", r.CardUID, OmitEmpty);
  v.Elem("CardId", r.CardID);
  v.Elem("CarNo", r.CarNo, OmitEmpty);
  v.Elem("Exemption", r.Exemption, OmitEmpty);
  v.Elem("OwnerPartnerId", r.OwnerPartnerID, OmitEmpty);
  v.Elem("ZoneType", r.ZoneType, OmitEmpty);
  v.Elem("StartTime", r.StartTime, OmitEmpty);
  v.Elem("AnticipatedStopTime", r.AnticipatedStopTime, OmitEmpty);
  v.Elem("LastChangeTime", r.LastChangeTime, OmitEmpty);
  v.Elem("TotalCharge", r.TotalCharge);
  v.Elem("TotalChargeText", r.TotalChargeText, OmitEmpty);
  v.Elem("AmountSum", r.AmountSum, OmitEmpty);
  v.Elem("Cost", r.Cost, OmitEmpty);
  v.Elem("CanExtend", r.CanExtend, OmitEmpty);
  v.Elem("CanStop", r.CanStop, OmitEmpty);
  v.Elem("Status", r.Status, OmitEmpty);
  v.Elem("RequestTime", r.RequestTime, OmitEmpty);
  v.Elem("AnswerTime", r.AnswerTime, OmitEmpty);
  v.List("currentRatesList", r.Rates);
  v.Wrapped("Payments", "Payment", r.Payments);
  v.Wrapped("Additionals", "Addition", r.Additions);
  v.Elem("ErrorCode", r.ErrorCode, OmitEmpty);
  v.Elem("ErrorInfo", r.ErrorInfo, OmitEmpty);
}

// Values written as element text or attribute values, as opposed to records.
template <class T>
concept Scalar = std::is_arithmetic_v<T> || std::same_as<T, std::string>;

// An element that may be absent altogether (the Request's Zone).
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// What OmitEmpty leaves out: empty text, a zero number.
inline bool IsEmpty(const std::string& value) { return value.empty(); }
template <class T>
  requires std::is_arithmetic_v<T>
bool IsEmpty(T value) {
  return value == 0;
}

// Numbers as decimal text, floats in their shortest form that reads back alike.
inline void AppendValue(std::string& out, bool value) { out += value ? "true" : "false"; }
template <class T>
  requires std::integral<T> || std::floating_point<T>
void AppendValue(std::string& out, T value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace termex
