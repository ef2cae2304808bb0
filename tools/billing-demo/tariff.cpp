/*
 * Computes the charge for a parking session from a fixed table of hourly prices. Price parses the
 * session's times, counts started hours, looks up the rate, then applies additions and payments
 * and fills the charge with numbers and readable text. TariffTable prints the same table, so help
 * text and pricing share their rates.
 */
#include "tariff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "base/text.h"
#include "base/time.h"

namespace billingdemo {
namespace {

using namespace std::chrono_literals;

struct HourlyPrice {
  uint32_t selector;
  const char* name;
  int64_t price;  // minor units per started hour
};

// The first row is also the fallback for unknown selectors, so the standard price has to stay
// first.
constexpr std::array<HourlyPrice, 4> kTariff = {{
    {0, "standard", 5000},
    {1, "day", 3000},
    {2, "night", 2000},
    {3, "vip", 10000},
}};

const HourlyPrice& PriceOf(uint32_t selector) {
  for (const auto& price : kTariff) {
    if (price.selector == selector) return price;
  }
  return kTariff.front();
}

// "130.00", "-0.50".
std::string Money(int64_t minor) {
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t magnitude = minor < 0 ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
  std::string cents = std::to_string(magnitude % 100);
  if (cents.size() < 2) cents.insert(0, "0");
  // The sign is written separately: for -50 the whole part is 0 and would lose it, giving "0.50".
  return (minor < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

// Limits a value to T's range instead of letting the cast wrap; T's own limits must fit in
// int64_t.
template <class T>
T Clamp(int64_t value) {
  return static_cast<T>(std::clamp<int64_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

grpc::Status Price(const charge::billingpb::Session& session, charge::billingpb::Charge& charge) {
  auto start = base::Time::ParseRFC3339(session.start());
  auto stop = base::Time::ParseRFC3339(session.stop());
  if (!start || !stop || start->IsZero()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "session needs a start and a stop time");
  }
  // A stop at or before the start becomes 1ns, which then counts as one started hour.
  const base::Duration stay = std::max<base::Duration>(stop->Sub(*start), 1ns);
  const int64_t hours = stay / 1h + (stay % 1h != 0ns ? 1 : 0);
  const HourlyPrice& price = PriceOf(session.selector());
  // For 90 minutes at the day price with additions of -50 and 3000 paid: 2 * 3000 - 50 = 5950
  // cost, 2950 left to pay.
  const int64_t cost = std::max<int64_t>(hours * price.price + session.additions(), 0);
  const int64_t amount = std::max<int64_t>(cost - session.payments(), 0);

  charge.set_amount(Clamp<int32_t>(amount));
  charge.set_amount_text(Money(charge.amount()));
  charge.set_cost(Clamp<uint32_t>(cost));
  charge.set_paid(session.payments());
  charge.set_additions(session.additions());
  charge.set_calculation(base::Format("%d h x %s (%s) + additions %s - paid %s = %s", hours, Money(price.price),
                                      price.name, Money(session.additions()), Money(session.payments()),
                                      Money(charge.amount())));
  return grpc::Status::OK;
}

std::string TariffTable() {
  std::string table = "  selector  name      price per started hour\n";
  for (const auto& price : kTariff) {
    // Pads the name to 10 columns; a longer name would wrap the unsigned count.
    table += base::Format("  %d         %s", price.selector, price.name) +
             std::string(10 - std::string(price.name).size(), ' ') + Money(price.price) + "\n";
  }
  table += "  other     the standard price\n";
  return table;
}

}  // namespace billingdemo
