#pragma once
// The enumerations of the domain: small signed 64-bit codes, written as JSON
// numbers, each with one display table. String gives the display text of a
// code; codes outside the table follow the rule written beside each type.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/text.h"

namespace model {

// Out of table: the code in decimal.
enum class SessionType : int64_t {
  Regular = 0,      // "REGULAR"
  Abonement = 1,    // "ABONEMENT"
  Handicapped = 2,  // "HANDICAPPED"
  Penalty = 3,      // "PENALTY"
  Service = 4,      // "SERVICE"
  Virtual = 5,      // "VIRTUAL"
};

// Only ACTIVE sessions are charged. Out of table: the code in decimal.
enum class SessionStatus : int64_t {
  Empty = 0,           // "EMPTY"
  Active = 1,          // "ACTIVE"
  NotActive = 2,       // "NOT_ACTIVE"
  ClosedForcibly = 3,  // "CLOSED_FORCIBLY"
  Closed = 4,          // "CLOSED"
};

// The kind of device that took a payment; this gateway writes Parkomat.
// Out of table: the code in decimal.
enum class PaymentType : int64_t {
  Unknown = 0,   // "UNKNOWN"
  Parkomat = 1,  // "PARKOMAT"
  Stand = 2,     // "STAND"
  External = 3,  // "EXTERNAL"
  ParkNow = 4,   // "PARKNOW"
};

// Codes 1 to 4 are money paid towards the session. Out of table: the code in decimal.
enum class PaymentMethod : int64_t {
  Unknown = 0,           // "UNKNOWN"
  Cash = 1,              // "CASH"
  CreditCard = 2,        // "CREDIT_CARD"
  Ticket = 3,            // "TICKET"
  OtherCard = 4,         // "OTHER_CARD"
  ChangeCash = 5,        // "CHANGE_CASH"
  ChangeToCard = 6,      // "CHANGE_TO_CARD"
  ChangeToAccount = 7,   // "CHANGE_TO_ACCOUNT"
  TopupAccount = 8,      // "TOPUP_ACCOUNT"
  TopupCard = 9,         // "TOPUP_CARD"
  ChangeError = 10,      // "CHANGE_ERROR"
  TopupError = 11,       // "TOPUP_ERROR"
  CashChangeError = 12,  // "CASH_CHANGE_ERROR"
  CashIncassing = 13,    // "CASH_INCASSING"
};

// Out of table (negative codes too): "(%d)" with the code.
enum class AdditionType : int64_t {
  Custom = 0,           // "CUSTOM"
  Evacuation = 1,       // "EVACUATION"
  BrokenBarrier = 2,    // "BROKEN BARRIER"
  BrokenPole = 3,       // "BROKEN POLE"
  LostCard = 4,         // "LOST CARD"
  AbonementChange = 5,  // "ABONEMENT CHANGE"
};

// Out of table: the code in decimal.
enum class CardType : int64_t {
  Unknown = 0,        // "UNKNOWN"
  ParkingCard = 1,    // "PARKING_CARD"
  AbonementCard = 2,  // "ABONEMENT_CARD"
  Ticket = 3,         // "TICKET"
  VirtualCard = 4,    // "VIRTUAL_CARD"
  MifareCard = 5,     // "MIFARE CARD"
  BankCard = 6,       // "BANK CARD"
};

// Out of table: the code in decimal.
enum class CardStatus : int64_t {
  Active = 0,  // "ACTIVE"
  Lost = 1,    // "LOST"
};

// Out of table (negative codes too): the code in decimal.
enum class CarStatus : int64_t {
  Unknown = 0,    // "UNKNOWN"
  IsOut = 1,      // "IS_OUT"
  OnParking = 2,  // "ON_PARKING"
};

// Out of table (negative codes too): the code in decimal.
enum class CarType : int64_t {
  Auto = 0,   // "AUTO"
  Bus = 1,    // "BUS"
  Truck = 2,  // "TRUCK"
};

// The same codes as the billing RPC's zone event type. Out of table: the code in decimal.
enum class ZoneEventType : int64_t {
  EntryTariffZone = 0,  // "ENTRY_TARIFF_ZONE"
  ExitTariffZone = 1,   // "EXIT_TARIFF_ZONE"
};

// Out of table: the code in decimal.
enum class SessionEventType : int64_t {
  Info = 0,                // "INFO"
  Create = 1,              // "CREATE"
  Close = 2,               // "CLOSE"
  Reserved = 3,            // "RESERVED"
  Entry = 4,               // "ENTRY"
  Exit = 5,                // "EXIT"
  VendorRegistration = 6,  // "VENDOR_REGISTRATION"
  Archiving = 7,           // "ARCHIVING"
  ForciblyClose = 8,       // "FORCIBLY_CLOSE"
  RequestCharge = 9,       // "REQUEST_CHARGE"
  Registration = 10,       // "REGISTRATION"
  Loop1Down = 11,          // "LOOP1_DOWN"
  Loop1Up = 12,            // "LOOP1_UP"
  Loop2Down = 13,          // "LOOP2_DOWN"
  Loop2Up = 14,            // "LOOP2_UP"
  CardPresent = 15,        // "CARD_PRESENT"
  CardTaken = 16,          // "CARD_TAKEN"
  CardEjected = 17,        // "CARD_EJECTED"
  CardRetracted = 18,      // "CARD_RETRACTED"
  CardCaptured = 19,       // "CARD_CAPTURED"
  BadCarNumber = 20,       // "BAD_CAR_NUMBER"
  KeyPressed = 21,         // "KEY_PRESSED"
};

// The kinds of services of the parking. Gateway (2) is this service; the
// charge rules look up Billing (3). Out of table: the code in decimal.
enum class ServiceType : int64_t {
  Unknown = 0,        // "UNKNOWN"
  Core = 1,           // "CORE": sessions, entries and exits
  Gateway = 2,        // "GATEWAY": this payment gateway
  Billing = 3,        // "BILLING": the charge calculation
  Stand = 4,          // "STAND": entry and exit stands
  Recognition = 5,    // "RECOGNITION": car number recognition
  Controller = 6,     // "CONTROLLER": barriers, loops, places signs
  Management = 7,     // "MANAGEMENT": operators' management tools
  Monitoring = 8,     // "MONITORING": device and service supervision
  Integration = 9,    // "INTEGRATION": external systems
  Notification = 10,  // "NOTIFICATION": messages to clients and operators
  Reporting = 11,     // "REPORTING": reports and archive
};

// Out of table: the code in decimal.
enum class ServiceState : int64_t {
  Stopped = 0,   // "STOPPED"
  Inactive = 1,  // "INACTIVE"
  Active = 2,    // "ACTIVE"
  Error = 3,     // "ERROR"
};

// Out of table (negative codes too): "ClientType(%d)" with the code.
enum class ClientType : int64_t {
  Regular = 0,      // "REGULAR"
  Abonement = 1,    // "ABONEMENT"
  Handicapped = 2,  // "HANDICAPPED"
  Service = 3,      // "SERVICE"
  Carsharing = 4,   // "CARSHARING"
};

// Out of table: the code in decimal.
enum class ClientIdentificatorType : int64_t {
  CardTicketID = 0,  // "CARD/TICKET ID"
  CardUID = 1,       // "CARD UID"
  CarNumber = 2,     // "CAR NUMBER"
  Transponder = 3,   // "TRANSPONDER"
};

// Out of table: the code in decimal.
enum class GroupType : int64_t {
  Standard = 0,  // "STANDARD"
  Limited = 1,   // "LIMITED"
  Counting = 2,  // "COUNTING"
};

// Out of table: the code in decimal.
enum class CounterType : int64_t {
  Standard = 0,  // "STANDARD"
  Daily = 1,     // "DAILY"
  Weekly = 2,    // "WEEKLY"
  Monthly = 3,   // "MONTHLY"
};

// Codes 0 to 43; the display texts are in enums.cpp. Out of table: the code in decimal.
enum class EventType : int64_t {
  Unknown = 0,
  ParkingStop = 1,
  ParkingStart = 2,
  StandStop = 3,
  StandStopWithBarrierOpen = 4,
  StandStart = 5,
  Loop1Up = 6,
  Loop1Down = 7,
  Loop2Up = 8,
  Loop2Down = 9,
  KeyPressed = 10,
  KeyReleased = 11,
  BarrierOpens = 12,
  BarrierOpen = 13,
  BarrierCloses = 14,
  BarrierClosed = 15,
  DispenserCardEjected = 16,
  DispenserCardTaken = 17,
  DispenserCardConnected = 18,
  DispenserSticking = 19,
  DispenserIntervention = 20,
  DispenserCasseteCardsPresence = 21,
  DispenserCasseteNoCards = 22,
  DispenserCasseteCardsNearEnd = 23,
  Recognition = 24,
  CommandSetPlaces = 25,
  CommandClose = 26,
  CommandOpen = 27,
  CommandOpenWithFix = 28,
  CommandStop = 29,
  CommandStart = 30,
  CommandPassHandicapped = 31,
  CommandParkingStop = 32,
  CommandParkingStart = 33,
  CommandParkingCloseBarriers = 34,
  CommandParkingOpenBarriers = 35,
  CommandIssuePenaltyCard = 36,
  CommandSetUserPassword = 37,
  CommandAddUser = 38,
  CommandUpdateUser = 39,
  CommandDeleteUser = 40,
  CommandAddBlacklistCard = 41,
  CommandDeleteBlacklistCard = 42,
  CommandFireOnParking = 43,
};

// The external systems sessions are registered with; nothing in this service
// reads or writes the type. Out of table: the code in decimal.
enum class ExternalSystemType : int64_t {
  Unknown = 0,      // "UNKNOWN"
  ParkNow = 1,      // "PARKNOW"
  Skidata = 2,      // "SKIDATA"
  Ampp = 3,         // "AMPP"
  CityParking = 4,  // "CITY_PARKING"
};

// Out of table: the code in decimal.
enum class ExternalSessionStatus : int64_t {
  Unregistered = 0,  // "UNREGISTERED"
  Active = 1,        // "ACTIVE"
  Closed = 2,        // "CLOSED"
  NoData = 3,        // "NO_DATA"
  Registered = 4,    // "REGISTERED"
};

// Out of table: the code in decimal.
enum class Role : int64_t {
  Unknown = 0,        // "UNKNOWN"
  Viewer = 1,         // "VIEWER"
  Operator = 2,       // "OPERATOR"
  Administrator = 3,  // "ADMINISTRATOR"
};

// The display text of code in a table indexed by code; a code outside the
// table in decimal.
template <size_t N>
std::string TableText(const std::array<std::string_view, N>& table, int64_t code) {
  if (code >= 0 && static_cast<uint64_t>(code) < N) return std::string(table[code]);
  return std::to_string(code);
}

std::string String(SessionType v);
std::string String(SessionStatus v);
std::string String(PaymentType v);
std::string String(PaymentMethod v);
std::string String(AdditionType v);
std::string String(CardType v);
std::string String(CardStatus v);
std::string String(CarStatus v);
std::string String(CarType v);
std::string String(ZoneEventType v);
std::string String(SessionEventType v);
std::string String(ServiceType v);
std::string String(ServiceState v);
std::string String(ClientType v);
std::string String(ClientIdentificatorType v);
std::string String(GroupType v);
std::string String(CounterType v);
std::string String(EventType v);
std::string String(ExternalSystemType v);
std::string String(ExternalSessionStatus v);
std::string String(Role v);

// The numeric code of an enumeration.
template <class E>
  requires std::is_enum_v<E>
constexpr int64_t Code(E v) {
  return static_cast<int64_t>(v);
}

// base::Format prints an enumeration as its display text (%s, %v); found by
// argument-dependent lookup. Use Code(v) for the number.
template <class E>
  requires std::is_enum_v<E> && requires(E e) {
    { String(e) } -> std::same_as<std::string>;
  }
base::FormatArg ToFormatArg(E v) {
  return {String(v), false};
}

}  // namespace model
