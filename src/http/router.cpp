/*
 * Keeps handlers by exact path and wraps plain ones as staged handlers, so the server runs a
 * single form. An inline handler answers in the first stage and returns an empty Next; a worker
 * handler is returned as the rest.
 */
#include "http/router.h"

#include <memory>

namespace http {

void Router::Handle(std::string path, Handler handler, Dispatch dispatch) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  if (dispatch == Dispatch::Inline) {
    HandleStaged(std::move(path), [shared](const base::Context& ctx, const Request& req, Response& res) {
      (*shared)(ctx, req, res);
      return Next{};
    });
    return;
  }
  HandleStaged(std::move(path), [shared](const base::Context& ctx, const Request& req, Response&) {
    // ctx is copied, but req must stay alive until this has run.
    return Next{[shared, ctx, &req](Response res, const Reply& reply) {
      (*shared)(ctx, req, res);
      reply(std::move(res));
    }};
  });
}

void Router::HandleStaged(std::string path, StagedHandler handler) {
  // Registering a path again replaces its route.
  routes_[std::move(path)] = Route{std::move(handler)};
}

const Route* Router::Find(std::string_view target) const {
  std::string path(target.substr(0, target.find('?')));
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::NotFound(const base::Context&, const Request&, Response& res) {
  ReplyError(res, Status::not_found, "404 page not found");
}

}  // namespace http
