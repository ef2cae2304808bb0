/*
 * Builds plain-text error replies, overwriting any body already set, and renders a request as text
 * through Beast's stream output.
 */
#include "http/message.h"

#include <boost/beast/http/write.hpp>
#include <sstream>

namespace http {

void ReplyError(Response& res, Status status, std::string_view text) {
  res.result(status);
  res.set(boost::beast::http::field::content_type, kTextPlain);
  res.body().assign(text);
  res.body() += '\n';
}

std::string DumpRequest(const Request& req) {
  std::ostringstream out;
  out << req;
  return std::move(out).str();
}

}  // namespace http
