// Display texts of the enumerations, out-of-table codes included.
#include "model/enums.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace model {
namespace {

// Pins the display text and the numeric code of the model's enumerations. String turns a value
// into its text and falls back to the number when the code has no name; Code gives the number
// back. The fallback differs by type: most of the types tried here print bare digits, AdditionType
// puts them in parentheses and ClientType adds its own name in front. base::Format has to arrive
// at the same texts, for single values and for lists.
TEST(EnumsTest, DisplayTexts) {
  struct Case {
    std::string got, want;
  };
  // A display text can't be derived from the enumerator's name by one rule: some types join words
  // with underscores, others with blanks, and EventType does both, as STAND_STOP_WITH_BARRIER_OPEN
  // and COMMAND SET PLACES show. Numbers cast to an enumeration stand for codes without a name;
  // negative ones must keep their sign, so CarType(-7) gives "-7".
  const Case cases[] = {
      {String(SessionType::Regular), "REGULAR"},
      {String(SessionType::Virtual), "VIRTUAL"},
      {String(SessionType(6)), "6"},
      {String(SessionStatus::Active), "ACTIVE"},
      {String(SessionStatus::ClosedForcibly), "CLOSED_FORCIBLY"},
      {String(SessionStatus(5)), "5"},
      {String(SessionStatus(-1)), "-1"},
      {String(PaymentType::Parkomat), "PARKOMAT"},
      {String(PaymentType::ParkNow), "PARKNOW"},
      {String(PaymentMethod::CreditCard), "CREDIT_CARD"},
      {String(PaymentMethod::CashIncassing), "CASH_INCASSING"},
      {String(PaymentMethod(14)), "14"},
      {String(AdditionType::BrokenBarrier), "BROKEN BARRIER"},
      {String(AdditionType::AbonementChange), "ABONEMENT CHANGE"},
      {String(AdditionType(6)), "(6)"},
      {String(AdditionType(-2)), "(-2)"},
      {String(CardType::MifareCard), "MIFARE CARD"},
      {String(CardType::BankCard), "BANK CARD"},
      {String(CardType(7)), "7"},
      {String(CardStatus::Lost), "LOST"},
      {String(CarStatus::OnParking), "ON_PARKING"},
      {String(CarStatus(3)), "3"},
      {String(CarType::Truck), "TRUCK"},
      {String(CarType(7)), "7"},
      {String(CarType(-7)), "-7"},
      {String(ZoneEventType::ExitTariffZone), "EXIT_TARIFF_ZONE"},
      {String(SessionEventType::VendorRegistration), "VENDOR_REGISTRATION"},
      {String(SessionEventType::KeyPressed), "KEY_PRESSED"},
      {String(SessionEventType(22)), "22"},
      {String(ServiceType::Unknown), "UNKNOWN"},
      {String(ServiceType::Gateway), "GATEWAY"},
      {String(ServiceType::Billing), "BILLING"},
      {String(ServiceType::Reporting), "REPORTING"},
      {String(ServiceType(12)), "12"},
      {String(ServiceState::Active), "ACTIVE"},
      {String(ServiceState::Error), "ERROR"},
      {String(ClientType::Carsharing), "CARSHARING"},
      {String(ClientType(5)), "ClientType(5)"},
      {String(ClientType(-1)), "ClientType(-1)"},
      {String(ClientIdentificatorType::CardTicketID), "CARD/TICKET ID"},
      {String(ClientIdentificatorType::Transponder), "TRANSPONDER"},
      {String(GroupType::Counting), "COUNTING"},
      {String(CounterType::Monthly), "MONTHLY"},
      {String(EventType::Unknown), "UNKNOWN"},
      {String(EventType::StandStopWithBarrierOpen), "STAND_STOP_WITH_BARRIER_OPEN"},
      {String(EventType::DispenserCasseteCardsNearEnd), "DISPENSER_CASSETE_CARDS_NEAR_END"},
      {String(EventType::CommandSetPlaces), "COMMAND SET PLACES"},
      {String(EventType::CommandIssuePenaltyCard), "COMMAND ISSUE PEMALTY CARD"},
      {String(EventType::CommandFireOnParking), "COMMAND FIRE ON PARKING"},
      {String(EventType(44)), "44"},
      {String(ExternalSystemType::Unknown), "UNKNOWN"},
      {String(ExternalSessionStatus::NoData), "NO_DATA"},
      {String(ExternalSessionStatus::Registered), "REGISTERED"},
      {String(Role::Administrator), "ADMINISTRATOR"},
      {String(Role(4)), "4"},
  };
  // The texts were already produced while the table was built, so a mismatch prints both strings
  // but not the value they came from.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumsTest, CodesFollowTheTables) {
  // These numbers are fixed apart from the names, so inserting or reordering enumerators shows up
  // here even when every display text still matches.
  EXPECT_EQ(Code(ServiceType::Gateway), 2);
  EXPECT_EQ(Code(ServiceType::Billing), 3);
  EXPECT_EQ(Code(ServiceType::Reporting), 11);
  EXPECT_EQ(Code(EventType::CommandFireOnParking), 43);
  EXPECT_EQ(Code(SessionEventType::KeyPressed), 21);
  EXPECT_EQ(Code(PaymentMethod::CashIncassing), 13);
  EXPECT_EQ(Code(ExternalSystemType::CityParking), 4);
  // Every ServiceType and ExternalSystemType code has a name of its own.
  for (int64_t code = 0; code < 12; ++code) EXPECT_NE(String(ServiceType(code)), std::to_string(code));
  // A nameless code that prints as bare digits, as ServiceType(12) does above, would equal
  // to_string(code) and fail. CityParking, code 4, is the last one this loop reaches.
  for (int64_t code = 0; code < 5; ++code) EXPECT_NE(String(ExternalSystemType(code)), std::to_string(code));
}

TEST(EnumsTest, FormatPrintsDisplayTexts) {
  EXPECT_EQ(base::Format("status %s, card %v", SessionStatus::Active, CardType::Ticket), "status ACTIVE, card TICKET");
  // A list prints in brackets with blanks between its elements, and each element goes through its
  // own String, so the unnamed code 9 appears as (9).
  EXPECT_EQ(base::Format("%v", std::vector<AdditionType>{AdditionType::Custom, AdditionType(9)}), "[CUSTOM (9)]");
}

}  // namespace
}  // namespace model
