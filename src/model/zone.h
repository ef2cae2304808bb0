#pragma once
// Tariff zones with their virtual zones; also entries of the parking
// configuration's "zones", where the YAML keys equal the JSON keys.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "model/enums.h"
#include "model/json_fields.h"

namespace model {

struct VirtualZone {
  std::string ID;
  std::string Description;
  std::string TariffZoneID;  // the owning tariff zone
  model::ClientType ClientType = model::ClientType::Regular;  // the kind of client it is reserved for
  int64_t TotalPlaces = 0;
  int64_t FreePlaces = 0;

  std::string String() const;
  friend bool operator==(const VirtualZone&, const VirtualZone&) = default;
};

struct TariffZone {
  std::string ID;
  std::string Description;
  int64_t TotalPlaces = 0;
  std::vector<VirtualZone> VirtualZones;

  std::string String() const;
  friend bool operator==(const TariffZone&, const TariffZone&) = default;
};

template <>
struct json::Fields<VirtualZone> {
  static constexpr auto list = std::make_tuple(
      Field("id", &VirtualZone::ID, kOmitEmpty), Field("description", &VirtualZone::Description, kOmitEmpty),
      Field("tariff_zone_id", &VirtualZone::TariffZoneID, kOmitEmpty),
      Field("client_type", &VirtualZone::ClientType, kOmitEmpty), Field("total_places", &VirtualZone::TotalPlaces),
      Field("free_places", &VirtualZone::FreePlaces));
};

template <>
struct json::Fields<TariffZone> {
  static constexpr auto list = std::make_tuple(
      Field("id", &TariffZone::ID, kOmitEmpty), Field("description", &TariffZone::Description, kOmitEmpty),
      Field("total_places", &TariffZone::TotalPlaces, kOmitEmpty),
      Field("virtual_zones", &TariffZone::VirtualZones, kOmitEmpty));
};

}  // namespace model
