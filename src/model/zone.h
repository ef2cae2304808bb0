/*
 * Describes a tariff zone that holds its virtual zones by value, along with the JSON field tables
 * for both. A virtual zone also names its owner by identifier, and nothing here keeps that in step
 * with the zone that contains it. Equality compares every member, so the order of the virtual
 * zones matters.
 */
#pragma once
// Tariff zones with their virtual zones; also entries of the parking
// configuration's "zones", where the YAML keys equal the JSON keys.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json/fields.h"
#include "model/enums.h"

namespace model {

struct VirtualZone {
  std::string ID;
  std::string Description;
  std::string TariffZoneID;                                   // the owning tariff zone
  // The type is written with its namespace because the member of the same name hides it inside the
  // struct.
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

}  // namespace model

template <>
struct json::Fields<model::VirtualZone> {
  // Both place counts lack kOmitEmpty, so a full zone still writes "free_places" as 0 instead of
  // dropping the key.
  static constexpr auto list = std::make_tuple(Field("id", &model::VirtualZone::ID, kOmitEmpty),
                                               Field("description", &model::VirtualZone::Description, kOmitEmpty),
                                               Field("tariff_zone_id", &model::VirtualZone::TariffZoneID, kOmitEmpty),
                                               Field("client_type", &model::VirtualZone::ClientType, kOmitEmpty),
                                               Field("total_places", &model::VirtualZone::TotalPlaces),
                                               Field("free_places", &model::VirtualZone::FreePlaces));
};

template <>
struct json::Fields<model::TariffZone> {
  // Unlike in a virtual zone, a "total_places" of 0 is left out here.
  static constexpr auto list = std::make_tuple(Field("id", &model::TariffZone::ID, kOmitEmpty),
                                               Field("description", &model::TariffZone::Description, kOmitEmpty),
                                               Field("total_places", &model::TariffZone::TotalPlaces, kOmitEmpty),
                                               Field("virtual_zones", &model::TariffZone::VirtualZones, kOmitEmpty));
};
