#include "gateway/health.h"

#include "gateway/banner.h"
#include "model/json_encode.h"

namespace gateway {
namespace {

const base::Time kProcessStart = base::Time::Now();

}  // namespace

base::Time processStartTime() { return kProcessStart; }

http::Handler healthHandler(std::string name) {
  return [name = std::move(name)](const base::Context&, const http::Request&, http::Response& res) {
    base::Result<std::string> body =
        model::Marshal(HealthData{name, "OK", std::string(VERSION), processStartTime()});
    if (!body) return http::ReplyError(res, http::Status::internal_server_error, base::ErrorText(body.error()));
    res.body() = std::move(*body);
  };
}

void healthcheck(http::Router& router, std::string name) {
  router.Handle("/health", healthHandler(std::move(name)), http::Dispatch::Inline);
}

}  // namespace gateway
