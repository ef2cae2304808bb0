#pragma once
// Exact-path routing: "/health" matches "/health" and "/health?x=1", never
// "/health/". Routes are registered before the server starts and not changed
// afterwards, so lookups need no lock.
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/message.h"

namespace http {

struct Route {
  // Every route runs in stages: a worker route's first stage only hands the
  // handler on, an inline route's answers at once.
  StagedHandler handler;
};

class Router {
 public:
  void Handle(std::string path, Handler handler, Dispatch dispatch = Dispatch::Worker);
  void HandleStaged(std::string path, StagedHandler handler);

  // The route for a request target (its path, without the query); nullptr when none.
  const Route* Find(std::string_view target) const;

  // Replies 404 "404 page not found", the answer for every unrouted path.
  static void NotFound(const base::Context& ctx, const Request& req, Response& res);

 private:
  std::unordered_map<std::string, Route> routes_;
};

}  // namespace http
