/*
 * Answers a readiness request by asking the probes afresh and takes both the status and the body
 * from that one result, so the two cannot disagree.
 */
#include "gateway/ready.h"

#include <utility>

#include "json/encode.h"

namespace gateway {

std::vector<std::string> Ready::Missing() const {
  std::vector<std::string> missing;
  if (!probes_.cache()) missing.emplace_back("cache");
  if (!probes_.journal()) missing.emplace_back("journal");
  if (!probes_.registry()) missing.emplace_back("registry");
  return missing;
}

void Ready::operator()(const base::Context&, const http::Request&, http::Response& res) const {
  ReadyData data{Missing()};
  // Encoded before res is touched, so a failure replies with a 500 alone and not over a
  // half-filled response.
  base::Result<std::string> body = json::Marshal(data);
  if (!body) return http::ReplyError(res, http::Status::internal_server_error, base::ErrorText(body.error()));
  res.result(data.Missing.empty() ? http::Status::ok : http::Status::service_unavailable);
  res.set(boost::beast::http::field::content_type, "application/json");
  res.body() = std::move(*body);
}

}  // namespace gateway
