#pragma once
// A minimal synchronous HTTP/1.1 POST client: the Loki push uses it, and so
// do tools that talk to the gateway (the http module sits above clog, so the
// client lives here). Keeps one connection alive between posts. Not
// thread-safe: one thread owns it.
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

// GCC knows clog as the C99 complex logarithm and warns when a namespace takes
// the name; declare the namespace once with that warning off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
namespace clog {}
#pragma GCC diagnostic pop

namespace clog {

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpPoster {
 public:
  // url: "http://[user:password@]host[:port][/path][?query]". Every step of a
  // post (connect, write, read) gives up after timeout. Posts name themselves
  // user_agent.
  static base::Result<std::unique_ptr<HttpPoster>> Create(std::string_view url, base::Duration timeout,
                                                          std::string user_agent = "tellora-clog");
  ~HttpPoster();

  base::Result<HttpResponse> Post(std::string_view content_type, const std::string& body);

 private:
  struct Impl;
  explicit HttpPoster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace clog
