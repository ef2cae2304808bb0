#pragma once
// The registry record of one running service; the storage keeps it
// with a short lifetime that the service refreshes.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/time.h"
#include "json/fields.h"
#include "json/raw.h"
#include "model/enums.h"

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
  json::RawJSON Config;  // the service's configuration, carried unchanged
  bool Available = false;

  std::string String() const;
  friend bool operator==(const Service&, const Service&) = default;
};

}  // namespace model

template <>
struct json::Fields<model::Service> {
  static constexpr auto list = std::make_tuple(
      Field("id", &model::Service::ID, kOmitEmpty), Field("description", &model::Service::Description, kOmitEmpty),
      Field("name", &model::Service::Name, kOmitEmpty), Field("type", &model::Service::Type, kOmitEmpty),
      Field("device", &model::Service::Device, kOmitEmpty), Field("config_url", &model::Service::ConfigURL, kOmitEmpty),
      Field("advertise_address", &model::Service::AdvertiseAddress, kOmitEmpty),
      Field("advertise_grpc_address", &model::Service::AdvertiseGRPCAddress, kOmitEmpty),
      Field("start", &model::Service::Start), Field("version", &model::Service::Version, kOmitEmpty),
      Field("commit", &model::Service::Commit, kOmitEmpty), Field("state", &model::Service::State, kOmitEmpty),
      Field("config", &model::Service::Config, kOmitEmpty), Field("available", &model::Service::Available, kOmitEmpty));
};
