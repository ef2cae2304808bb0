/*
 * Defines a plain record of one registration together with the list that ties its members to JSON
 * keys. The JSON code reads that list, and String, defined in registry.cpp, produces its text
 * through the same route.
 */
#pragma once
// A session's registration with an external system.
#include <string>
#include <tuple>

#include "base/time.h"
#include "json/fields.h"
#include "json/raw.h"
#include "model/enums.h"

namespace model {

struct ExternalSession {
  std::string SystemID;
  ExternalSystemType Type = ExternalSystemType::Unknown;
  std::string SessionID;
  std::string ParkingID;
  std::string AccountID;
  base::Time RegisterTime;
  std::string Error;  // last error reported by the external system
  ExternalSessionStatus Status = ExternalSessionStatus::Unregistered;
  json::RawJSON State;  // the external system's own state document, carried unchanged

  std::string String() const;
  // Compares member by member, so two registrations that differ only in Error or State are not
  // equal.
  friend bool operator==(const ExternalSession&, const ExternalSession&) = default;
};

}  // namespace model

// This specialisation has to be visible before any code uses the field list for ExternalSession,
// which is why it sits beside the struct.
template <>
struct json::Fields<model::ExternalSession> {
  // A new member needs an entry here to take part in the JSON. Only register_time lacks
  // kOmitEmpty.
  static constexpr auto list = std::make_tuple(Field("system_id", &model::ExternalSession::SystemID, kOmitEmpty),
                                               Field("type", &model::ExternalSession::Type, kOmitEmpty),
                                               Field("session_id", &model::ExternalSession::SessionID, kOmitEmpty),
                                               Field("parking_id", &model::ExternalSession::ParkingID, kOmitEmpty),
                                               Field("account_id", &model::ExternalSession::AccountID, kOmitEmpty),
                                               Field("register_time", &model::ExternalSession::RegisterTime),
                                               Field("error", &model::ExternalSession::Error, kOmitEmpty),
                                               Field("status", &model::ExternalSession::Status, kOmitEmpty),
                                               Field("state", &model::ExternalSession::State, kOmitEmpty));
};
