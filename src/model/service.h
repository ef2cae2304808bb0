#pragma once
// The registry record of one running service; the storage keeps it
// with a short lifetime that the service refreshes.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/time.h"
#include "model/enums.h"
#include "model/json_fields.h"
#include "model/types.h"

namespace model {

struct Service {
  std::string ID;  // the service configuration's "id"
  std::string Description;
  std::string Name;  // the kind of service; this gateway writes "tellora"
  ServiceType Type = ServiceType::Unknown;
  int64_t Device = 0;
  std::string ConfigURL;  // where the service read its configuration
  std::string AdvertiseAddress;
  std::string AdvertiseGRPCAddress;  // the charge rules dial the billing service here
  base::Time Start;                  // start time of the process
  std::string Version;
  std::string Commit;
  ServiceState State = ServiceState::Stopped;
  RawJSON Config;  // the service's configuration, carried unchanged
  bool Available = false;

  std::string String() const;
  friend bool operator==(const Service&, const Service&) = default;
};

template <>
struct json::Fields<Service> {
  static constexpr auto list = std::make_tuple(
      Field("id", &Service::ID, kOmitEmpty), Field("description", &Service::Description, kOmitEmpty),
      Field("name", &Service::Name, kOmitEmpty), Field("type", &Service::Type, kOmitEmpty),
      Field("device", &Service::Device, kOmitEmpty), Field("config_url", &Service::ConfigURL, kOmitEmpty),
      Field("advertise_address", &Service::AdvertiseAddress, kOmitEmpty),
      Field("advertise_grpc_address", &Service::AdvertiseGRPCAddress, kOmitEmpty),
      Field("start", &Service::Start), Field("version", &Service::Version, kOmitEmpty),
      Field("commit", &Service::Commit, kOmitEmpty), Field("state", &Service::State, kOmitEmpty),
      Field("config", &Service::Config, kOmitEmpty), Field("available", &Service::Available, kOmitEmpty));
};

}  // namespace model
