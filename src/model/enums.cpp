/*
 * Turns the domain's numeric codes into display text. Each table is an array indexed by the
 * numeric value of one enumeration, and the String overload for that enumeration, chosen at
 * compile time by the argument's type, hands the table and the number from Code to TableText. The
 * overloads for AdditionType and ClientType do the lookup themselves, because their text for a
 * code outside the table is not the bare number. The tables are constant and hold views of string
 * literals, while each call returns a string of its own, so callers share no changing state.
 */
#include "model/enums.h"

#include <array>
#include <string_view>

namespace model {

namespace {

// Position is the code, so the order here must match the enumerator values in the header. The
// explicit size makes an extra entry a compile error, but a missing one would leave an empty view
// at the end, and that code would print as empty text instead of its number. Adding a code means
// changing the enumerator, the text and the size together.
constexpr std::array<std::string_view, 6> kSessionType = {"REGULAR", "ABONEMENT", "HANDICAPPED",
                                                          "PENALTY", "SERVICE",   "VIRTUAL"};
constexpr std::array<std::string_view, 5> kSessionStatus = {"EMPTY", "ACTIVE", "NOT_ACTIVE", "CLOSED_FORCIBLY",
                                                            "CLOSED"};
constexpr std::array<std::string_view, 5> kPaymentType = {"UNKNOWN", "PARKOMAT", "STAND", "EXTERNAL", "PARKNOW"};
// Codes run from 0 to 13: 5 gives "CHANGE_CASH", while 14 is one past the end and gives "14".
constexpr std::array<std::string_view, 14> kPaymentMethod = {
    "UNKNOWN",      "CASH",           "CREDIT_CARD",       "TICKET",        "OTHER_CARD",
    "CHANGE_CASH",  "CHANGE_TO_CARD", "CHANGE_TO_ACCOUNT", "TOPUP_ACCOUNT", "TOPUP_CARD",
    "CHANGE_ERROR", "TOPUP_ERROR",    "CASH_CHANGE_ERROR", "CASH_INCASSING"};
constexpr std::array<std::string_view, 6> kAdditionType = {"CUSTOM",      "EVACUATION", "BROKEN BARRIER",
                                                           "BROKEN POLE", "LOST CARD",  "ABONEMENT CHANGE"};
// The last two texts contain spaces where the others have underscores, so a text cannot be derived
// from the enumerator's name by one rule.
constexpr std::array<std::string_view, 7> kCardType = {"UNKNOWN",      "PARKING_CARD", "ABONEMENT_CARD", "TICKET",
                                                       "VIRTUAL_CARD", "MIFARE CARD",  "BANK CARD"};
// There is no "UNKNOWN" entry, so a zero code reads as "ACTIVE".
constexpr std::array<std::string_view, 2> kCardStatus = {"ACTIVE", "LOST"};
constexpr std::array<std::string_view, 3> kCarStatus = {"UNKNOWN", "IS_OUT", "ON_PARKING"};
constexpr std::array<std::string_view, 3> kCarType = {"AUTO", "BUS", "TRUCK"};
constexpr std::array<std::string_view, 2> kZoneEventType = {"ENTRY_TARIFF_ZONE", "EXIT_TARIFF_ZONE"};
// Loop codes go down before up here (11 is "LOOP1_DOWN", 12 is "LOOP1_UP"), the reverse of
// kEventType (6 is "LOOP1_UP", 7 is "LOOP1_DOWN"). "KEY_PRESSED" is 21 here and 10 there, so a
// code must not be cast from one enumeration to the other.
constexpr std::array<std::string_view, 22> kSessionEventType = {"INFO",
                                                                "CREATE",
                                                                "CLOSE",
                                                                "RESERVED",
                                                                "ENTRY",
                                                                "EXIT",
                                                                "VENDOR_REGISTRATION",
                                                                "ARCHIVING",
                                                                "FORCIBLY_CLOSE",
                                                                "REQUEST_CHARGE",
                                                                "REGISTRATION",
                                                                "LOOP1_DOWN",
                                                                "LOOP1_UP",
                                                                "LOOP2_DOWN",
                                                                "LOOP2_UP",
                                                                "CARD_PRESENT",
                                                                "CARD_TAKEN",
                                                                "CARD_EJECTED",
                                                                "CARD_RETRACTED",
                                                                "CARD_CAPTURED",
                                                                "BAD_CAR_NUMBER",
                                                                "KEY_PRESSED"};
constexpr std::array<std::string_view, 12> kServiceType = {"UNKNOWN",    "CORE",        "GATEWAY",      "BILLING",
                                                           "STAND",      "RECOGNITION", "CONTROLLER",   "MANAGEMENT",
                                                           "MONITORING", "INTEGRATION", "NOTIFICATION", "REPORTING"};
constexpr std::array<std::string_view, 4> kServiceState = {"STOPPED", "INACTIVE", "ACTIVE", "ERROR"};
// The first three entries agree with kSessionType, but code 3 is "SERVICE" here and "PENALTY"
// there, where "SERVICE" is 4. A cast between the two enumerations would therefore change the
// meaning.
constexpr std::array<std::string_view, 5> kClientType = {"REGULAR", "ABONEMENT", "HANDICAPPED", "SERVICE",
                                                         "CARSHARING"};
constexpr std::array<std::string_view, 4> kClientIdentificatorType = {"CARD/TICKET ID", "CARD UID", "CAR NUMBER",
                                                                      "TRANSPONDER"};
constexpr std::array<std::string_view, 3> kGroupType = {"STANDARD", "LIMITED", "COUNTING"};
constexpr std::array<std::string_view, 4> kCounterType = {"STANDARD", "DAILY", "WEEKLY", "MONTHLY"};
// Codes 25 to 43 are the commands, and their texts start with "COMMAND " and use spaces. Inserting
// an entry in the middle would shift the text of each later code, so a new one belongs at the end
// with the next free number.
constexpr std::array<std::string_view, 44> kEventType = {
    "UNKNOWN",
    "PARKING_STOP",
    "PARKING_START",
    "STAND_STOP",
    "STAND_STOP_WITH_BARRIER_OPEN",
    "STAND_START",
    "LOOP1_UP",
    "LOOP1_DOWN",
    "LOOP2_UP",
    "LOOP2_DOWN",
    "KEY_PRESSED",
    "KEY_RELEASED",
    "BARRIER_OPENS",
    "BARRIER_OPEN",
    "BARRIER_CLOSES",
    "BARRIER_CLOSED",
    "DISPENSER_CARD_EJECTED",
    "DISPENSER_CARD_TAKEN",
    "DISPENSER_CARD_CONNECTED",
    "DISPENSER_STICKING",
    "DISPENSER_INTERVENTION",
    "DISPENSER_CASSETE_CARDS_PRESENCE",
    "DISPENSER_CASSETE_NO_CARDS",
    "DISPENSER_CASSETE_CARDS_NEAR_END",
    "RECOGNITION",
    "COMMAND SET PLACES",
    "COMMAND CLOSE",
    "COMMAND OPEN",
    "COMMAND OPEN WITH FIX",
    "COMMAND STOP",
    "COMMAND START",
    "COMMAND PASS HANDICAPPED",
    "COMMAND PARKING STOP",
    "COMMAND PARKING START",
    "COMMAND PARKING CLOSE BARRIERS",
    "COMMAND PARKING OPEN BARRIERS",
    "COMMAND ISSUE PEMALTY CARD",  // sic: the shared display text
    "COMMAND SET USER PASSWORD",
    "COMMAND ADD USER",
    "COMMAND UPDATE USER",
    "COMMAND DELETE USER",
    "COMMAND ADD BLACKLIST CARD",
    "COMMAND DELETE BLACKLIST CARD",
    "COMMAND FIRE ON PARKING",
};
constexpr std::array<std::string_view, 5> kExternalSystemType = {"UNKNOWN", "PARKNOW", "SKIDATA", "AMPP",
                                                                 "CITY_PARKING"};
// "ACTIVE" is 1 here as in kSessionStatus, but "CLOSED" is 2 here and 4 there.
constexpr std::array<std::string_view, 5> kExternalSessionStatus = {"UNREGISTERED", "ACTIVE", "CLOSED", "NO_DATA",
                                                                    "REGISTERED"};
constexpr std::array<std::string_view, 4> kRole = {"UNKNOWN", "VIEWER", "OPERATOR", "ADMINISTRATOR"};

}  // namespace

// For example, code 3 gives "PENALTY", while 6 and -1 lie outside the table and give "6" and "-1".
std::string String(SessionType v) { return TableText(kSessionType, Code(v)); }
std::string String(SessionStatus v) { return TableText(kSessionStatus, Code(v)); }
std::string String(PaymentType v) { return TableText(kPaymentType, Code(v)); }
std::string String(PaymentMethod v) { return TableText(kPaymentMethod, Code(v)); }

// The brackets mark a code that has no text: 4 gives "LOST CARD", 6 gives "(6)" and -1 gives
// "(-1)".
std::string String(AdditionType v) {
  const int64_t code = Code(v);
  // The sign is tested first, so the cast to the unsigned type and the indexing only happen for a
  // non-negative code.
  if (code >= 0 && static_cast<size_t>(code) < kAdditionType.size()) return std::string(kAdditionType[code]);
  return "(" + std::to_string(code) + ")";
}

std::string String(CardType v) { return TableText(kCardType, Code(v)); }
std::string String(CardStatus v) { return TableText(kCardStatus, Code(v)); }
std::string String(CarStatus v) { return TableText(kCarStatus, Code(v)); }
std::string String(CarType v) { return TableText(kCarType, Code(v)); }
std::string String(ZoneEventType v) { return TableText(kZoneEventType, Code(v)); }
std::string String(SessionEventType v) { return TableText(kSessionEventType, Code(v)); }
std::string String(ServiceType v) { return TableText(kServiceType, Code(v)); }
std::string String(ServiceState v) { return TableText(kServiceState, Code(v)); }

// The fallback names the type around the number, so 4 gives "CARSHARING" and 5 gives
// "ClientType(5)".
std::string String(ClientType v) {
  const int64_t code = Code(v);
  if (code >= 0 && static_cast<size_t>(code) < kClientType.size()) return std::string(kClientType[code]);
  return "ClientType(" + std::to_string(code) + ")";
}

std::string String(ClientIdentificatorType v) { return TableText(kClientIdentificatorType, Code(v)); }
std::string String(GroupType v) { return TableText(kGroupType, Code(v)); }
std::string String(CounterType v) { return TableText(kCounterType, Code(v)); }
// The last valid code is 43, "COMMAND FIRE ON PARKING"; 44 gives "44".
std::string String(EventType v) { return TableText(kEventType, Code(v)); }
std::string String(ExternalSystemType v) { return TableText(kExternalSystemType, Code(v)); }
std::string String(ExternalSessionStatus v) { return TableText(kExternalSessionStatus, Code(v)); }
std::string String(Role v) { return TableText(kRole, Code(v)); }

}  // namespace model
