#include "config/parking.h"
#include "config/service_config.h"
#include "model/json_encode.h"

namespace config {

std::string ToYAML(const Config& config) { return yaml::Marshal(config); }
std::string ToYAML(const Parking& parking) { return yaml::Marshal(parking); }

std::string Parking::String() const { return model::toString(*this); }
std::string BusinessLogic::String() const { return model::toString(*this); }

}  // namespace config
