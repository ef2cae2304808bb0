#include "gateway/health.h"

#include <cstdio>

#include "gateway/banner.h"

namespace gateway {
namespace {

const base::Time kProcessStart = base::Time::Now();

// A JSON string as Go writes it: HTML-sensitive characters escaped too.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

base::Time processStartTime() { return kProcessStart; }

base::Result<std::string> encodeHealth(const HealthData& data) {
  base::Result<std::string> start = data.StartAt.FormatRFC3339Nano();
  if (!start) return base::Fail(start.error());
  return "{\"service\":" + jsonString(data.Service) + ",\"status\":" + jsonString(data.Status) +
         ",\"version\":" + jsonString(data.Version) + ",\"start_at\":" + jsonString(*start) + "}";
}

http::Handler healthHandler(std::string name) {
  return [name = std::move(name)](const base::Context&, const http::Request&, http::Response& res) {
    base::Result<std::string> body =
        encodeHealth(HealthData{name, "OK", std::string(VERSION), processStartTime()});
    if (!body) return http::ReplyError(res, http::Status::internal_server_error, base::ErrorText(body.error()));
    res.body() = std::move(*body);
  };
}

void healthcheck(http::Router& router, std::string name) {
  router.Handle("/health", healthHandler(std::move(name)), http::Dispatch::Inline);
}

}  // namespace gateway
