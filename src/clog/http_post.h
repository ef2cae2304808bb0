#pragma once
// A minimal synchronous HTTP/1.1 POST client for the Loki push (the http module
// sits above clog, so clog has its own). Keeps one connection alive between
// posts. Not thread-safe: one sender thread owns it.
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "clog/internal.h"

namespace clog::internal {

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpPoster {
 public:
  // url: "http://[user:password@]host[:port][/path][?query]". Every step of a
  // post (connect, write, read) gives up after timeout.
  static base::Result<std::unique_ptr<HttpPoster>> Create(std::string_view url, base::Duration timeout);
  ~HttpPoster();

  base::Result<HttpResponse> Post(std::string_view content_type, const std::string& body);

 private:
  struct Impl;
  explicit HttpPoster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace clog::internal
