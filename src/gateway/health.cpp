/*
 * Builds the health document afresh for each request and encodes it as JSON.
 */
#include "gateway/health.h"

#include "json/encode.h"

namespace gateway {
namespace {

// Set during static initialization, so another source file's static initializer must not rely on
// it.
const base::Time kProcessStart = base::Time::Now();

}  // namespace

base::Time processStartTime() { return kProcessStart; }

void Health::operator()(const base::Context&, const http::Request&, http::Response& res) const {
  base::Result<std::string> body = json::Marshal(HealthData{name_, "OK", version_, processStartTime()});
  if (!body) return http::ReplyError(res, http::Status::internal_server_error, base::ErrorText(body.error()));
  res.body() = std::move(*body);
}

}  // namespace gateway
