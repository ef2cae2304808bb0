#pragma once
// The health document of "/health".
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "http/router.h"
#include "model/json_fields.h"

namespace gateway {

struct HealthData {
  std::string Service;
  std::string Status;
  std::string Version;
  base::Time StartAt;
};

// The local time the process started, taken before main runs.
base::Time processStartTime();

// Answers any request with the health document of service name.
http::Handler healthHandler(std::string name);

// Routes "/health" to healthHandler(name).
void healthcheck(http::Router& router, std::string name);

}  // namespace gateway

template <>
struct model::json::Fields<gateway::HealthData> {
  static constexpr auto list = std::make_tuple(json::Field("service", &gateway::HealthData::Service),
                                               json::Field("status", &gateway::HealthData::Status),
                                               json::Field("version", &gateway::HealthData::Version),
                                               json::Field("start_at", &gateway::HealthData::StartAt));
};
