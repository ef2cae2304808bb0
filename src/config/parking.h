/*
 * Declares the structs of the parking document and binds them to text through two sets of field
 * tables. The config::yaml::Fields tables drive both reading and writing of YAML; the json::Fields
 * tables drive the JSON that String returns. The sets are independent, with different keys and
 * flags, so a new member must be entered in both to be read from the document and shown in both
 * outputs.
 */
#pragma once
// The parking configuration document (YAML), shared by every service of the
// parking. The gateway acts on the parking id, the grace time and the queue URL
// and keeps the rest so the document stays one shared description.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "config/yaml_codec.h"
#include "json/fields.h"
#include "model/group.h"
#include "model/types.h"
#include "model/zone.h"

namespace config {

// A key missing from the document leaves its member at the zero or false given here, so a reader
// cannot tell "not set" from an explicit zero.
struct BusinessLogic {
  // Written in the document as duration text: "15m" is read as 15 minutes and shown by String as
  // 900000000000.
  base::Duration GraceTime{0};
  base::Duration TempObjectPeriod{0};
  base::Duration DurationPaymentTime{0};
  bool CheckCar = false;
  bool SessionCardIsAllowed = false;
  bool DontCheckChargeInOfflineMode = false;
  bool AcceptInvalidCard = false;
  bool DisableRecognitionPassage = false;
  uint32_t PenaltyAmount = 0;
  std::string PenaltyZone;
  base::Duration DurationPenaltyTime{0};
  bool IssueParkingCardOnMifare = false;
  bool ParkingAMPP = false;

  std::string String() const;
};

// Held by Parking through a pointer, which stays null when the document has no file_storage
// section.
struct Minio {
  std::string Endpoint;
  std::string EndpointExternal;
  std::string AccessKey;
  std::string SecretKey;  // never written to logs
  base::Duration TTL{0};
};

struct Skidata {
  std::string Facility;
};

// Filled by yaml::Unmarshal from the table below. Sections that may be missing are a pointer or an
// optional; the others fall back to their defaults.
struct Parking {
  std::string ID;
  std::string Description;
  std::string Address;
  // The type is qualified because the member has the same name; unqualified, the name would change
  // its meaning inside the struct.
  config::BusinessLogic BusinessLogic;
  // An empty item in the YAML list is decoded as a null pointer and still added, so code that
  // walks the zones must allow for null.
  std::vector<std::shared_ptr<model::TariffZone>> Zones;
  std::vector<model::Group> Groups;
  // When two keys of the document decode to equal selectors, the first one met is kept.
  std::map<model::TariffSelector, std::string> Selectors;
  int64_t StandVirtual = 0;
  std::string Queue;
  std::shared_ptr<Minio> FileStorage;
  // Absent when the section is missing or has no value.
  std::optional<config::Skidata> Skidata;

  std::string String() const;
};

// The document as YAML again for the start-up log line: empty values left out,
// an absent SKIDATA section written as null, the secret key never written.
std::string ToYAML(const Parking& parking);

}  // namespace config

namespace config::yaml {

using json::Field;

// This specialization must be declared before the table is first used for BusinessLogic. Without
// it the codec would fall back to the JSON table and look for keys such as "GraceTime" in place of
// "grace_time".
template <>
struct Fields<BusinessLogic> {
  static constexpr auto list = std::make_tuple(
      Field("grace_time", &BusinessLogic::GraceTime), Field("temp_object_period", &BusinessLogic::TempObjectPeriod),
      Field("duration_payment_time", &BusinessLogic::DurationPaymentTime), Field("check_car", &BusinessLogic::CheckCar),
      Field("session_card_is_allowed", &BusinessLogic::SessionCardIsAllowed),
      Field("dont_check_charge_in_offline_mode", &BusinessLogic::DontCheckChargeInOfflineMode),
      Field("accept_invalid_card", &BusinessLogic::AcceptInvalidCard),
      Field("disable_recognition_passage", &BusinessLogic::DisableRecognitionPassage),
      Field("penalty_amount", &BusinessLogic::PenaltyAmount), Field("penalty_zone", &BusinessLogic::PenaltyZone),
      Field("duration_penalty_time", &BusinessLogic::DurationPenaltyTime),
      Field("issue_parking_card_on_mifare", &BusinessLogic::IssueParkingCardOnMifare),
      Field("parking_ampp", &BusinessLogic::ParkingAMPP));
};

template <>
struct Fields<Minio> {
  // kSecret acts on writing only: the key is read from the document like the others, then skipped
  // on output. Keys are matched exactly, so "TTL" must stay in upper case here; "ttl" would be
  // ignored as unknown.
  static constexpr auto list =
      std::make_tuple(Field("endpoint", &Minio::Endpoint), Field("endpoint_external", &Minio::EndpointExternal),
                      Field("access_key", &Minio::AccessKey), Field("secret_key", &Minio::SecretKey, kSecret),
                      Field("TTL", &Minio::TTL));
};

template <>
struct Fields<Skidata> {
  static constexpr auto list = std::make_tuple(Field("facility", &Skidata::Facility));
};

template <>
struct Fields<Parking> {
  // kKeepEmpty makes an absent section come out as "skidata: null". The other empty fields are
  // dropped, for example stand_virtual when it is 0, while business_logic is written even if all
  // its members are zero, because a record does not count as empty.
  static constexpr auto list = std::make_tuple(
      Field("id", &Parking::ID), Field("description", &Parking::Description), Field("address", &Parking::Address),
      Field("business_logic", &Parking::BusinessLogic), Field("zones", &Parking::Zones),
      Field("groups", &Parking::Groups), Field("selectors", &Parking::Selectors),
      Field("stand_virtual", &Parking::StandVirtual), Field("queue", &Parking::Queue),
      Field("file_storage", &Parking::FileStorage), Field("skidata", &Parking::Skidata, kKeepEmpty));
};

}  // namespace config::yaml

// The display text (JSON) carries the field names as keys, the business logic
// inline, and durations as nanoseconds.
template <>
struct json::Fields<config::BusinessLogic> {
  static constexpr auto list =
      std::make_tuple(Field("GraceTime", &config::BusinessLogic::GraceTime),
                      Field("TempObjectPeriod", &config::BusinessLogic::TempObjectPeriod),
                      Field("DurationPaymentTime", &config::BusinessLogic::DurationPaymentTime),
                      Field("CheckCar", &config::BusinessLogic::CheckCar),
                      Field("SessionCardIsAllowed", &config::BusinessLogic::SessionCardIsAllowed),
                      Field("DontCheckChargeInOfflineMode", &config::BusinessLogic::DontCheckChargeInOfflineMode),
                      Field("AcceptInvalidCard", &config::BusinessLogic::AcceptInvalidCard),
                      Field("DisableRecognitionPassage", &config::BusinessLogic::DisableRecognitionPassage),
                      Field("PenaltyAmount", &config::BusinessLogic::PenaltyAmount),
                      Field("PenaltyZone", &config::BusinessLogic::PenaltyZone),
                      Field("DurationPenaltyTime", &config::BusinessLogic::DurationPenaltyTime),
                      Field("IssueParkingCardOnMifare", &config::BusinessLogic::IssueParkingCardOnMifare),
                      Field("parking_ampp", &config::BusinessLogic::ParkingAMPP));
};

template <>
struct json::Fields<config::Minio> {
  // Flags belong to a table entry, not to the member, so kSecret has to be repeated here; the mark
  // in the YAML table does not cover JSON.
  static constexpr auto list = std::make_tuple(
      Field("Endpoint", &config::Minio::Endpoint), Field("EndpointExternal", &config::Minio::EndpointExternal),
      Field("AccessKey", &config::Minio::AccessKey), Field("SecretKey", &config::Minio::SecretKey, kSecret),
      Field("TTL", &config::Minio::TTL));
};

template <>
struct json::Fields<config::Skidata> {
  static constexpr auto list = std::make_tuple(Field("Facility", &config::Skidata::Facility));
};

template <>
struct json::Fields<config::Parking> {
  // The business logic has an empty key because its members stand beside ID and Address, with no
  // object of their own. A key added to its table must therefore differ from the keys listed here.
  static constexpr auto list =
      std::make_tuple(Field("ID", &config::Parking::ID), Field("Description", &config::Parking::Description),
                      Field("Address", &config::Parking::Address), Field("", &config::Parking::BusinessLogic, kInline),
                      Field("Zones", &config::Parking::Zones), Field("Groups", &config::Parking::Groups),
                      Field("Selectors", &config::Parking::Selectors),
                      Field("StandVirtual", &config::Parking::StandVirtual), Field("Queue", &config::Parking::Queue),
                      Field("FileStorage", &config::Parking::FileStorage), Field("Skidata", &config::Parking::Skidata));
};
