#pragma once
// The parking session and the records it holds. Every service of
// the parking shares them as JSON documents; the field tables below fix the
// keys, their order and which are left out when empty.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_fields.h"
#include "model/types.h"

namespace model {

// One payment made for a session.
struct Payment {
  std::string Session;  // identifier of the session paid
  PaymentType Type = PaymentType::Unknown;
  PaymentMethod Method = PaymentMethod::Unknown;
  bool Full = false;        // settles the session in full; starts the grace time
  std::string UIN;          // unique per session
  std::string ExternalUIN;  // the partner's own identifier
  std::string Card;         // number of the card used to pay
  std::string RRN;          // retrieval reference number of a bank-card payment
  std::string AuthCode;     // authorisation code of a bank-card payment
  uint32_t Amount = 0;      // minor currency units; always written
  base::Time Date;           // at the terminal
  base::Time DateReceiving;  // when it reached the system; the grace time counts from it
  int64_t Device = 0;
  std::string Terminal;
  std::string TerminalSession;

  std::string String() const;
  friend bool operator==(const Payment&, const Payment&) = default;
};

// An additional charge added to a session.
struct Addition {
  std::string Session;
  std::string UIN;
  AdditionType Type = AdditionType::Custom;
  std::string Name;
  std::string Description;
  std::string Terminal;
  std::string TerminalSession;
  int64_t Amount = 0;
  bool Full = false;
  base::Time ExpiredAt;
  base::Time Date;
  bool Optional = false;    // the payer may decline it
  std::string ServiceData;  // opaque data of the service that added it

  std::string String() const;
  friend bool operator==(const Addition&, const Addition&) = default;
};

// A parking card, ticket or other medium. Most of its keys are always written.
struct Card {
  std::string ID;   // printed card or ticket number
  std::string UID;  // chip identifier
  CardType Type = CardType::Unknown;
  std::string Specification;
  CardStatus Status = CardStatus::Active;
  std::string Session;  // "session_id": the session the card belongs to
  base::Time LastUsage;

  std::string String() const;
  friend bool operator==(const Card&, const Card&) = default;
};

// A recognition photo.
struct Photo {
  base::Time Date;
  std::string Number;  // the number recognised on the photo
  std::string Path;    // where the picture is stored
  int64_t Device = 0;  // the camera's device number

  std::string String() const;
  friend bool operator==(const Photo&, const Photo&) = default;
};

struct Car {
  std::string Number;  // licence plate number
  std::string Session;
  std::vector<Photo> Photos;
  CarStatus Status = CarStatus::Unknown;
  CarType Type = CarType::Auto;

  std::string String() const;
  friend bool operator==(const Car&, const Car&) = default;
};

// One entry of a session's history.
struct SessionEvent {
  std::string Session;
  std::string Card;
  std::string Car;
  SessionEventType Type = SessionEventType::Info;
  std::string Message;
  base::Time Time;
  int64_t Device = 0;
  std::string Service;  // identifier of the service that wrote it
  std::string Zone;     // tariff zone
  std::string VirtualZone;

  std::string String() const;
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// Entry into or exit from a tariff zone.
struct SessionZoneEvent {
  ZoneEventType Type = ZoneEventType::EntryTariffZone;
  std::string Message;
  base::Time Time;
  int64_t Device = 0;
  std::string Zone;         // tariff zone identifier
  std::string VirtualZone;  // virtual zone identifier

  std::string String() const;
  friend bool operator==(const SessionZoneEvent&, const SessionZoneEvent&) = default;
};

// One parking stay.
struct Session {
  std::string ID;  // the key of the session in the shared storage
  SessionType Type = SessionType::Regular;
  SessionStatus Status = SessionStatus::Empty;  // only Active sessions are charged
  ClientID Client = 0;
  std::optional<model::Card> Card;  // the card or ticket that opened the session
  std::optional<model::Car> Car;
  base::Time Start;
  base::Time Stop;
  base::Time AnticipatedStopTime;  // by when a paid car must leave
  base::Time LastChanged;
  model::TariffSelector TariffSelector = 0;
  std::vector<Payment> Payments;  // in the order they were added
  std::vector<Addition> Additions;
  std::vector<SessionEvent> Events;
  std::vector<SessionZoneEvent> Zones;  // oldest first
  std::vector<GroupID> Groups;
  // Documents attached by other services, carried unchanged.
  std::map<std::string, RawJSON> Payload;

  std::string String() const;
  friend bool operator==(const Session&, const Session&) = default;
};

template <>
struct json::Fields<Payment> {
  static constexpr auto list = std::make_tuple(
      Field("session", &Payment::Session, kOmitEmpty), Field("type", &Payment::Type, kOmitEmpty),
      Field("method", &Payment::Method, kOmitEmpty), Field("full", &Payment::Full, kOmitEmpty),
      Field("uin", &Payment::UIN, kOmitEmpty), Field("external_uin", &Payment::ExternalUIN, kOmitEmpty),
      Field("card", &Payment::Card, kOmitEmpty), Field("rrn", &Payment::RRN, kOmitEmpty),
      Field("auth_code", &Payment::AuthCode, kOmitEmpty), Field("amount", &Payment::Amount),
      Field("date", &Payment::Date), Field("date_receiving", &Payment::DateReceiving),
      Field("device", &Payment::Device, kOmitEmpty), Field("terminal", &Payment::Terminal, kOmitEmpty),
      Field("terminal_session", &Payment::TerminalSession, kOmitEmpty));
};

template <>
struct json::Fields<Addition> {
  static constexpr auto list = std::make_tuple(
      Field("session", &Addition::Session, kOmitEmpty), Field("uin", &Addition::UIN, kOmitEmpty),
      Field("type", &Addition::Type, kOmitEmpty), Field("name", &Addition::Name, kOmitEmpty),
      Field("description", &Addition::Description, kOmitEmpty), Field("terminal", &Addition::Terminal, kOmitEmpty),
      Field("terminal_session", &Addition::TerminalSession, kOmitEmpty),
      Field("amount", &Addition::Amount, kOmitEmpty), Field("full", &Addition::Full, kOmitEmpty),
      Field("expired_at", &Addition::ExpiredAt), Field("date", &Addition::Date),
      Field("optional", &Addition::Optional, kOmitEmpty),
      Field("service_data", &Addition::ServiceData, kOmitEmpty));
};

template <>
struct json::Fields<Card> {
  static constexpr auto list = std::make_tuple(
      Field("id", &Card::ID), Field("uid", &Card::UID), Field("type", &Card::Type),
      Field("specification", &Card::Specification), Field("status", &Card::Status),
      Field("session_id", &Card::Session), Field("last_usage", &Card::LastUsage));
};

template <>
struct json::Fields<Photo> {
  static constexpr auto list =
      std::make_tuple(Field("date", &Photo::Date), Field("number", &Photo::Number, kOmitEmpty),
                      Field("path", &Photo::Path, kOmitEmpty), Field("device", &Photo::Device, kOmitEmpty));
};

template <>
struct json::Fields<Car> {
  static constexpr auto list = std::make_tuple(
      Field("number", &Car::Number, kOmitEmpty), Field("session", &Car::Session, kOmitEmpty),
      Field("photos", &Car::Photos, kOmitEmpty), Field("status", &Car::Status, kOmitEmpty),
      Field("type", &Car::Type, kOmitEmpty));
};

template <>
struct json::Fields<SessionEvent> {
  static constexpr auto list = std::make_tuple(
      Field("session", &SessionEvent::Session, kOmitEmpty), Field("card", &SessionEvent::Card, kOmitEmpty),
      Field("car", &SessionEvent::Car, kOmitEmpty), Field("type", &SessionEvent::Type, kOmitEmpty),
      Field("message", &SessionEvent::Message, kOmitEmpty), Field("time", &SessionEvent::Time),
      Field("device", &SessionEvent::Device, kOmitEmpty), Field("service", &SessionEvent::Service, kOmitEmpty),
      Field("zone", &SessionEvent::Zone, kOmitEmpty),
      Field("virtual_zone", &SessionEvent::VirtualZone, kOmitEmpty));
};

template <>
struct json::Fields<SessionZoneEvent> {
  static constexpr auto list = std::make_tuple(
      Field("type", &SessionZoneEvent::Type, kOmitEmpty), Field("message", &SessionZoneEvent::Message, kOmitEmpty),
      Field("time", &SessionZoneEvent::Time), Field("device", &SessionZoneEvent::Device, kOmitEmpty),
      Field("zone", &SessionZoneEvent::Zone, kOmitEmpty),
      Field("virtual_zone", &SessionZoneEvent::VirtualZone, kOmitEmpty));
};

template <>
struct json::Fields<Session> {
  static constexpr auto list = std::make_tuple(
      Field("id", &Session::ID, kOmitEmpty), Field("type", &Session::Type, kOmitEmpty),
      Field("status", &Session::Status, kOmitEmpty), Field("client", &Session::Client, kOmitEmpty),
      Field("card", &Session::Card, kOmitEmpty), Field("car", &Session::Car, kOmitEmpty),
      Field("start", &Session::Start), Field("stop", &Session::Stop),
      Field("anticipated_stop_time", &Session::AnticipatedStopTime), Field("last_changed", &Session::LastChanged),
      Field("tariff_selector", &Session::TariffSelector, kOmitEmpty),
      Field("payments", &Session::Payments, kOmitEmpty), Field("additions", &Session::Additions, kOmitEmpty),
      Field("events", &Session::Events, kOmitEmpty), Field("zones", &Session::Zones, kOmitEmpty),
      Field("groups", &Session::Groups, kOmitEmpty), Field("payload", &Session::Payload, kOmitEmpty));
};

}  // namespace model
