#pragma once
// The health document of "/health".
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "http/message.h"
#include "json/fields.h"

namespace gateway {

struct HealthData {
  std::string Service;
  std::string Status;
  std::string Version;
  base::Time StartAt;
};

// The local time the process started, taken before main runs.
base::Time processStartTime();

// "/health": answers any request with the health document of this service.
class Health {
 public:
  Health(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

  void operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const;

 private:
  std::string name_;
  std::string version_;
};

}  // namespace gateway

template <>
struct json::Fields<gateway::HealthData> {
  static constexpr auto list = std::make_tuple(
      json::Field("service", &gateway::HealthData::Service), json::Field("status", &gateway::HealthData::Status),
      json::Field("version", &gateway::HealthData::Version), json::Field("start_at", &gateway::HealthData::StartAt));
};
