#pragma once
// "/ready": whether this instance can serve terminals now, for a balancer or
// an orchestrator to route by. "/health" only says that the process answers.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/message.h"
#include "json/fields.h"

namespace gateway {

// The readiness document: the parts that are not ready, in a fixed order.
struct ReadyData {
  std::vector<std::string> Missing;
};

// How each part says whether it is ready now; called on every request, so
// each must be cheap and must not block.
struct ReadinessProbes {
  std::function<bool()> cache;     // warm and online
  std::function<bool()> journal;   // open and usable
  std::function<bool()> registry;  // our record written and its lifetime renewed
};

class Ready {
 public:
  explicit Ready(ReadinessProbes probes) : probes_(std::move(probes)) {}

  // The names of the parts not ready: "cache", "journal", "registry", in that order.
  std::vector<std::string> Missing() const;

  // 200 with {"missing":[]} when every part is ready, else 503 naming them.
  void operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const;

 private:
  ReadinessProbes probes_;
};

}  // namespace gateway

template <>
struct json::Fields<gateway::ReadyData> {
  static constexpr auto list = std::make_tuple(json::Field("missing", &gateway::ReadyData::Missing, json::kEmptyList));
};
