#include "http/router.h"

namespace http {

void Router::Handle(std::string path, Handler handler, Dispatch dispatch) {
  routes_[std::move(path)] = Route{std::move(handler), dispatch};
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
