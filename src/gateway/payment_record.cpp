/*
 * Translates payment types between protocol strings and model methods through one table searched
 * in both directions, and builds a model payment from a protocol one. A type or method missing
 * from the table becomes cash instead of an error.
 */
#include "gateway/payment_record.h"

#include <array>
#include <utility>

#include "gateway/stop_time.h"

namespace gateway {

namespace {

using enum model::PaymentMethod;

// The protocol's payment types, both ways.
constexpr std::array<std::pair<std::string_view, model::PaymentMethod>, 12> kPaymentTypes = {{
    {"Parking_Cash", Cash},
    {"Parking_PayCard", CreditCard},
    {"Parking_PayTicket", Ticket},
    {"ChangeCash", ChangeCash},
    {"ChangeToCard", ChangeToCard},
    {"ChangeToAccount", ChangeToAccount},
    {"TopUpAccount", TopupAccount},
    {"TopUpCard", TopupCard},
    {"ChangeError", ChangeError},
    {"TopUpError", TopupError},
    {"CashChangeError", CashChangeError},
    {"CashIncassing", CashIncassing},
}};

}  // namespace

// The match is exact and case-sensitive: "parking_cash" or an empty string gives Cash, just as
// "Parking_Cash" does, so callers cannot tell them apart.
model::PaymentMethod paymentMethod(std::string_view payment_type) {
  for (const auto& [name, method] : kPaymentTypes) {
    if (name == payment_type) return method;
  }
  return Cash;
}

std::string_view paymentTypeName(model::PaymentMethod method) {
  // Any card but a credit card has no type of its own.
  if (method == OtherCard) method = CreditCard;
  // OtherCard therefore goes out as "Parking_PayCard" and would read back as CreditCard.
  for (const auto& [name, known] : kPaymentTypes) {
    if (known == method) return name;
  }
  return "Parking_Cash";
}

model::Payment domainPayment(const base::Context& ctx, const termex::Payment& payment, const std::string& terminal) {
  model::Payment record;
  record.Type = model::PaymentType::Parkomat;
  record.Method = paymentMethod(payment.PaymentType);
  record.Full = isFullPayment(payment);
  record.UIN = payment.UIN;
  record.ExternalUIN = payment.ExternalUIN;
  record.RRN = payment.RRN;
  record.AuthCode = payment.AuthCode;
  record.Amount = payment.Amount;
  // Date is the time the terminal reported, while DateReceiving is this service's own clock.
  // Session and Device are not filled in here.
  record.Date = parsePaymentTime(ctx, payment.DateTime);
  record.DateReceiving = base::Time::Now();
  record.Terminal = terminal;
  return record;
}

}  // namespace gateway
