#pragma once
// The health document of "/health".
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "http/router.h"

namespace gateway {

struct HealthData {
  std::string Service;
  std::string Status;
  std::string Version;
  base::Time StartAt;
};

// The local time the process started, taken before main runs.
base::Time processStartTime();

// The document as JSON, keys in field order.
base::Result<std::string> encodeHealth(const HealthData& data);

// Answers any request with the health document of service name.
http::Handler healthHandler(std::string name);

// Routes "/health" to healthHandler(name).
void healthcheck(http::Router& router, std::string name);

}  // namespace gateway
