// The billing image of a session, compared field by field with the message
// each case expects (written in protobuf text form).
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "charge/billing.h"

namespace {

using charge::billingpb::Session;
using model::PaymentMethod;

model::Payment Paid(PaymentMethod method, uint32_t amount) {
  model::Payment p;
  p.Method = method;
  p.Amount = amount;
  return p;
}

model::Addition Added(int64_t amount) {
  model::Addition a;
  a.Amount = amount;
  return a;
}

// A stay with start and stop in UTC, so that only what a case adds differs.
model::Session Stay() {
  model::Session s;
  s.ID = "S1";
  s.Start = base::Time::FromCivil(2024, 3, 1, 8, 0, 0, 0, 0);
  s.Stop = base::Time::FromCivil(2024, 3, 1, 11, 30, 0, 0, 0);
  return s;
}

constexpr const char* kStayTimes = R"(id: "S1" start: "2024-03-01T08:00:00Z" stop: "2024-03-01T11:30:00Z" )";

struct Case {
  std::string name;
  model::Session session;
  std::string expected;  // text form of the message
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    model::Session s = Stay();
    s.Payments = {Paid(PaymentMethod::Cash, 100), Paid(PaymentMethod::CreditCard, 50),
                  Paid(PaymentMethod::ChangeCash, 30)};
    cases.push_back({"change is not a payment", s, std::string(kStayTimes) + "payments: 150"});
  }
  {
    model::Session s = Stay();
    s.Payments = {Paid(PaymentMethod::Unknown, 7), Paid(PaymentMethod::Ticket, 10), Paid(PaymentMethod::OtherCard, 20),
                  Paid(PaymentMethod::CashIncassing, 1000), Paid(PaymentMethod::ChangeToCard, 5)};
    cases.push_back({"only methods 1 to 4 count", s, std::string(kStayTimes) + "payments: 30"});
  }
  {
    model::Session s = Stay();
    s.Payments = {Paid(PaymentMethod::Cash, std::numeric_limits<uint32_t>::max()), Paid(PaymentMethod::Cash, 2)};
    cases.push_back({"payments wrap modulo 2^32", s, std::string(kStayTimes) + "payments: 1"});
  }
  {
    model::Session s = Stay();
    s.Additions = {Added(200), Added(-50)};
    cases.push_back({"additions of any sign are summed", s, std::string(kStayTimes) + "additions: 150"});
  }
  {
    model::Session s = Stay();
    s.Additions = {Added(int64_t{1} << 31)};
    cases.push_back({"additions are cut to their low 32 bits", s, std::string(kStayTimes) + "additions: -2147483648"});
  }
  {
    model::Session s = Stay();
    s.Additions = {Added(std::numeric_limits<int64_t>::max()), Added(3)};
    cases.push_back({"a 64-bit overflow of additions wraps", s,
                     std::string(kStayTimes) + "additions: 2"});  // 2^63 + 2: low 32 bits are 2
  }
  {
    model::Session s = Stay();
    s.TariffSelector = 4000000000u;
    cases.push_back({"selector is carried unsigned", s, std::string(kStayTimes) + "selector: 4000000000"});
  }
  {
    model::Session s = Stay();
    model::SessionZoneEvent entry;
    entry.Type = model::ZoneEventType::EntryTariffZone;
    entry.Message = "not for billing";
    entry.Time = base::Time::FromCivil(2024, 3, 1, 10, 15, 30, 900'000'000, 3 * 3600);
    entry.Device = (int64_t{1} << 32) + 7;
    entry.Zone = "Z1";
    entry.VirtualZone = "V1";
    model::SessionZoneEvent exit = entry;
    exit.Type = model::ZoneEventType::ExitTariffZone;
    exit.Time = base::Time::FromCivil(2024, 3, 1, 11, 0, 0, 0, 0);
    exit.Device = 3;
    s.Zones = {entry, exit};
    cases.push_back(
        {"zones in order, whole seconds with the stored offset, message left out", s,
         std::string(kStayTimes) +
             R"(zones { type: ENTRY time: "2024-03-01T10:15:30+03:00" device: 7 zone: "Z1" virtual_zone: "V1" }
                            zones { type: EXIT time: "2024-03-01T11:00:00Z" device: 3 zone: "Z1" virtual_zone: "V1" })"});
  }
  {
    model::Session s = Stay();
    s.Start = base::Time::FromCivil(2024, 3, 1, 8, 0, 0, 999'999'999, -5 * 3600 - 1800);
    s.Stop = base::Time();
    cases.push_back({"no stop is the zero time; a start keeps its negative offset", s,
                     R"(id: "S1" start: "2024-03-01T08:00:00-05:30" stop: "0001-01-01T00:00:00Z")"});
  }
  return cases;
}

TEST(SessionToPbTest, Cases) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Session expected;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected));
    Session got = charge::SessionToPb(c.session);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, expected))
        << "got:      " << got.ShortDebugString() << "\nexpected: " << expected.ShortDebugString();
  }
}

}  // namespace
