#pragma once
// A session's registration with an external system.
#include <string>
#include <tuple>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_fields.h"
#include "model/types.h"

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
  RawJSON State;  // the external system's own state document, carried unchanged

  std::string String() const;
  friend bool operator==(const ExternalSession&, const ExternalSession&) = default;
};

template <>
struct json::Fields<ExternalSession> {
  static constexpr auto list = std::make_tuple(
      Field("system_id", &ExternalSession::SystemID, kOmitEmpty), Field("type", &ExternalSession::Type, kOmitEmpty),
      Field("session_id", &ExternalSession::SessionID, kOmitEmpty),
      Field("parking_id", &ExternalSession::ParkingID, kOmitEmpty),
      Field("account_id", &ExternalSession::AccountID, kOmitEmpty),
      Field("register_time", &ExternalSession::RegisterTime), Field("error", &ExternalSession::Error, kOmitEmpty),
      Field("status", &ExternalSession::Status, kOmitEmpty), Field("state", &ExternalSession::State, kOmitEmpty));
};

}  // namespace model
