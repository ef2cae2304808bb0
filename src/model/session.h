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
#include "json/fields.h"
#include "json/raw.h"
#include "model/enums.h"
#include "model/types.h"

namespace model {

// One payment made for a session.
struct Payment {
  std::string Session;  // identifier of the session paid
  PaymentType Type = PaymentType::Unknown;
  PaymentMethod Method = PaymentMethod::Unknown;
  bool Full = false;         // settles the session in full; starts the grace time
  std::string UIN;           // unique per session
  std::string ExternalUIN;   // the partner's own identifier
  std::string Card;          // number of the card used to pay
  std::string RRN;           // retrieval reference number of a bank-card payment
  std::string AuthCode;      // authorisation code of a bank-card payment
  uint32_t Amount = 0;       // minor currency units; always written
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
  std::map<std::string, json::RawJSON> Payload;

  std::string String() const;
  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace model

template <>
struct json::Fields<model::Payment> {
  static constexpr auto list = std::make_tuple(
      Field("session", &model::Payment::Session, kOmitEmpty), Field("type", &model::Payment::Type, kOmitEmpty),
      Field("method", &model::Payment::Method, kOmitEmpty), Field("full", &model::Payment::Full, kOmitEmpty),
      Field("uin", &model::Payment::UIN, kOmitEmpty), Field("external_uin", &model::Payment::ExternalUIN, kOmitEmpty),
      Field("card", &model::Payment::Card, kOmitEmpty), Field("rrn", &model::Payment::RRN, kOmitEmpty),
      Field("auth_code", &model::Payment::AuthCode, kOmitEmpty), Field("amount", &model::Payment::Amount),
      Field("date", &model::Payment::Date), Field("date_receiving", &model::Payment::DateReceiving),
      Field("device", &model::Payment::Device, kOmitEmpty), Field("terminal", &model::Payment::Terminal, kOmitEmpty),
      Field("terminal_session", &model::Payment::TerminalSession, kOmitEmpty));
};

template <>
struct json::Fields<model::Addition> {
  static constexpr auto list = std::make_tuple(
      Field("session", &model::Addition::Session, kOmitEmpty), Field("uin", &model::Addition::UIN, kOmitEmpty),
      Field("type", &model::Addition::Type, kOmitEmpty), Field("name", &model::Addition::Name, kOmitEmpty),
      Field("description", &model::Addition::Description, kOmitEmpty),
      Field("terminal", &model::Addition::Terminal, kOmitEmpty),
      Field("terminal_session", &model::Addition::TerminalSession, kOmitEmpty),
      Field("amount", &model::Addition::Amount, kOmitEmpty), Field("full", &model::Addition::Full, kOmitEmpty),
      Field("expired_at", &model::Addition::ExpiredAt), Field("date", &model::Addition::Date),
      Field("optional", &model::Addition::Optional, kOmitEmpty),
      Field("service_data", &model::Addition::ServiceData, kOmitEmpty));
};

template <>
struct json::Fields<model::Card> {
  static constexpr auto list =
      std::make_tuple(Field("id", &model::Card::ID), Field("uid", &model::Card::UID), Field("type", &model::Card::Type),
                      Field("specification", &model::Card::Specification), Field("status", &model::Card::Status),
                      Field("session_id", &model::Card::Session), Field("last_usage", &model::Card::LastUsage));
};

template <>
struct json::Fields<model::Photo> {
  static constexpr auto list = std::make_tuple(
      Field("date", &model::Photo::Date), Field("number", &model::Photo::Number, kOmitEmpty),
      Field("path", &model::Photo::Path, kOmitEmpty), Field("device", &model::Photo::Device, kOmitEmpty));
};

template <>
struct json::Fields<model::Car> {
  static constexpr auto list = std::make_tuple(
      Field("number", &model::Car::Number, kOmitEmpty), Field("session", &model::Car::Session, kOmitEmpty),
      Field("photos", &model::Car::Photos, kOmitEmpty), Field("status", &model::Car::Status, kOmitEmpty),
      Field("type", &model::Car::Type, kOmitEmpty));
};

template <>
struct json::Fields<model::SessionEvent> {
  static constexpr auto list = std::make_tuple(
      Field("session", &model::SessionEvent::Session, kOmitEmpty),
      Field("card", &model::SessionEvent::Card, kOmitEmpty), Field("car", &model::SessionEvent::Car, kOmitEmpty),
      Field("type", &model::SessionEvent::Type, kOmitEmpty),
      Field("message", &model::SessionEvent::Message, kOmitEmpty), Field("time", &model::SessionEvent::Time),
      Field("device", &model::SessionEvent::Device, kOmitEmpty),
      Field("service", &model::SessionEvent::Service, kOmitEmpty),
      Field("zone", &model::SessionEvent::Zone, kOmitEmpty),
      Field("virtual_zone", &model::SessionEvent::VirtualZone, kOmitEmpty));
};

template <>
struct json::Fields<model::SessionZoneEvent> {
  static constexpr auto list = std::make_tuple(
      Field("type", &model::SessionZoneEvent::Type, kOmitEmpty),
      Field("message", &model::SessionZoneEvent::Message, kOmitEmpty), Field("time", &model::SessionZoneEvent::Time),
      Field("device", &model::SessionZoneEvent::Device, kOmitEmpty),
      Field("zone", &model::SessionZoneEvent::Zone, kOmitEmpty),
      Field("virtual_zone", &model::SessionZoneEvent::VirtualZone, kOmitEmpty));
};

template <>
struct json::Fields<model::Session> {
  static constexpr auto list = std::make_tuple(
      Field("id", &model::Session::ID, kOmitEmpty), Field("type", &model::Session::Type, kOmitEmpty),
      Field("status", &model::Session::Status, kOmitEmpty), Field("client", &model::Session::Client, kOmitEmpty),
      Field("card", &model::Session::Card, kOmitEmpty), Field("car", &model::Session::Car, kOmitEmpty),
      Field("start", &model::Session::Start), Field("stop", &model::Session::Stop),
      Field("anticipated_stop_time", &model::Session::AnticipatedStopTime),
      Field("last_changed", &model::Session::LastChanged),
      Field("tariff_selector", &model::Session::TariffSelector, kOmitEmpty),
      Field("payments", &model::Session::Payments, kOmitEmpty),
      Field("additions", &model::Session::Additions, kOmitEmpty), Field("events", &model::Session::Events, kOmitEmpty),
      Field("zones", &model::Session::Zones, kOmitEmpty), Field("groups", &model::Session::Groups, kOmitEmpty),
      Field("payload", &model::Session::Payload, kOmitEmpty));
};
