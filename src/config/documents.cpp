/*
 * Renders the configuration structs as text. ToYAML edits a copy and hands it to yaml::Marshal, so
 * the caller's struct keeps its usable addresses; the String methods go through the json::Fields
 * tables instead.
 */
#include "base/url.h"
#include "config/parking.h"
#include "config/service_config.h"
#include "json/encode.h"

namespace config {

// The copy written to the log hides the passwords of its addresses.
std::string ToYAML(const Config& config) {
  Config shown = config;
  shown.ParkingConfigURL = base::Redacted(shown.ParkingConfigURL);
  shown.BillingURL = base::Redacted(shown.BillingURL);
  // The logger and both its outputs may be absent, so each is tested before its address is
  // touched.
  if (shown.Logger) {
    if (shown.Logger->Graylog) shown.Logger->Graylog->Connect = base::Redacted(shown.Logger->Graylog->Connect);
    if (shown.Logger->Loki) shown.Logger->Loki->Connect = base::Redacted(shown.Logger->Loki->Connect);
  }
  return yaml::Marshal(shown);
}

std::string ToYAML(const Parking& parking) {
  Parking shown = parking;
  shown.Queue = base::Redacted(shown.Queue);
  return yaml::Marshal(shown);
}

std::string Parking::String() const { return json::ToString(*this); }
std::string BusinessLogic::String() const { return json::ToString(*this); }

}  // namespace config
