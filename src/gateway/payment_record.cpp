#include "gateway/payment_record.h"

#include <array>
#include <utility>

#include "gateway/stop_time.h"

namespace gateway {

model::PaymentMethod paymentMethod(std::string_view payment_type) {
  using enum model::PaymentMethod;
  static constexpr std::array<std::pair<std::string_view, model::PaymentMethod>, 12> kMethods = {{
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
  for (const auto& [name, method] : kMethods) {
    if (name == payment_type) return method;
  }
  return Cash;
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
  record.Date = parsePaymentTime(ctx, payment.DateTime);
  record.DateReceiving = base::Time::Now();
  record.Terminal = terminal;
  return record;
}

}  // namespace gateway
