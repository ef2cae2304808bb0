/*
 * Sends HTTP/1.1 POST requests over plain TCP and keeps the connection open between them. Create
 * only parses the URL into the parts a request needs; the first Post connects. Whether stream
 * holds a value tells if a connection is there to reuse, and Close resets it after an error or
 * when the server will not keep the connection. Connect and Exchange start asynchronous operations
 * and Run drives each to its end, so callers see blocking calls with a timeout. Nothing here
 * locks, so calls to Post on one object must not overlap.
 */
#include "clog/http_post.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <optional>

#include "base/text.h"
#include "base/url.h"

namespace clog {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kResponseBodyLimit = 1 << 20;

// Three bytes become four characters and a shorter rest is padded: "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==". The casts to unsigned char keep bytes above 127 from being
// sign-extended into the other bits.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "p%40q" to "p@q". A '%' without two hex digits after it is kept as it stands, so
// malformed input does not fail.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

struct HttpPoster::Impl {
  std::string url;  // for error texts, its password masked
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
  std::string authorization;
  std::string user_agent;
  base::Duration timeout;

  net::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;

  // Runs one asynchronous operation to its end on our own io_context; the
  // stream's expiry bounds it.
  template <class Start>
  beast::error_code Run(Start start) {
    // Stays the result if the handler is never called. The handler's further arguments, such as
    // the byte count, are ignored.
    beast::error_code result = net::error::operation_aborted;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // An io_context that has run out of work counts as stopped; without restart, the next run
    // would return at once and the operation would never finish.
    ioc.restart();
    ioc.run();
    return result;
  }

  void Close() {
    if (stream) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
    }
    stream.reset();
    // Bytes left over from the old connection would otherwise be read as the start of the next
    // response.
    buffer.clear();
  }

  beast::error_code Connect() {
    Close();
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    const auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return ec;
    stream.emplace(ioc);
    // Set after the name lookup, so it bounds the connection attempts.
    stream->expires_after(timeout);
    ec = Run([&](auto handler) { stream->async_connect(endpoints, std::move(handler)); });
    if (ec) Close();
    return ec;
  }

  // One request on the open connection.
  beast::error_code Exchange(std::string_view content_type, const std::string& body, HttpResponse& out) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, host_header);
    req.set(http::field::user_agent, user_agent);
    req.set(http::field::content_type, content_type);
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.keep_alive(true);
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();

    stream->expires_after(timeout);
    beast::error_code ec = Run([&](auto handler) { http::async_write(*stream, req, std::move(handler)); });
    if (ec) return ec;

    http::response_parser<http::string_body> parser;
    parser.body_limit(kResponseBodyLimit);
    // Renewed so that reading gets the full timeout, whatever the write has used; one exchange can
    // thus take up to twice the timeout.
    stream->expires_after(timeout);
    ec = Run([&](auto handler) { http::async_read(*stream, buffer, parser, std::move(handler)); });
    if (ec) return ec;
    auto& res = parser.get();
    // The status is passed on unjudged: a 500 is a successful exchange here, and the caller has to
    // look at it.
    out.status = static_cast<int>(res.result_int());
    out.body = std::move(res.body());
    // Closing now makes the next Post connect afresh instead of first failing on a connection the
    // server has ended.
    if (!res.keep_alive()) Close();
    return {};
  }
};

HttpPoster::HttpPoster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
HttpPoster::~HttpPoster() = default;

// Cuts the URL from the outside in: scheme, fragment, target, user info, then host and port. After
// the scheme, "u:p%40q@logs:3100/push?x=1#f" gives target "/push?x=1", credentials "u:p@q", Host
// header "logs:3100", host "logs" and port "3100".
base::Result<std::unique_ptr<HttpPoster>> HttpPoster::Create(std::string_view url, base::Duration timeout,
                                                             std::string user_agent) {
  auto impl = std::make_unique<Impl>();
  impl->url = base::Redacted(url);
  impl->user_agent = std::move(user_agent);
  impl->timeout = timeout;

  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return base::Fail(base::NewError(base::Format("parse %q: missing protocol scheme", impl->url)));
  }
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http") return base::Fail(base::NewError(base::Format("unsupported protocol scheme %q", scheme)));

  std::string_view rest = url.substr(scheme_end + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string target(authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end));
  // A request target must start with a slash: "" becomes "/" and "?x=1" becomes "/?x=1".
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  impl->target = std::move(target);

  // The last '@' ends the user info, so an unescaped one inside a password stays part of it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    impl->authorization = "Basic " + Base64(PercentDecode(authority.substr(0, at)));
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return base::Fail(base::NewError("http: no Host in request URL"));
  // Taken before host and port are split, so the header keeps the port and the brackets of an IPv6
  // address as written.
  impl->host_header = std::string(authority);

  std::string_view host = authority;
  std::string_view port = "80";
  // The colons inside the brackets belong to the address, so the port is looked for only after
  // ']': "[::1]:3100" gives host "::1" and port "3100", and "[::1]" keeps port 80.
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(base::NewError(base::Format("parse %q: missing ']' in host", impl->url)));
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return base::Fail(base::NewError(base::Format("parse %q: invalid port", impl->url)));
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An explicit colon with nothing after it fails here too, rather than falling back to 80.
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(
        base::NewError(base::Format("parse %q: invalid port %q after host", impl->url, std::string(port))));
  }
  impl->host = std::string(host);
  impl->port = std::string(port);
  return std::unique_ptr<HttpPoster>(new HttpPoster(std::move(impl)));
}

base::Result<HttpResponse> HttpPoster::Post(std::string_view content_type, const std::string& body) {
  Impl& d = *impl_;
  for (int attempt = 0;; ++attempt) {
    // Noted before connecting, as only a connection left from an earlier call can have gone stale.
    const bool reused = d.stream.has_value();
    beast::error_code ec;
    if (!reused) ec = d.Connect();
    HttpResponse response;
    if (!ec) ec = d.Exchange(content_type, body, response);
    if (!ec) return response;
    d.Close();
    // A kept-alive connection the server has closed meanwhile: try once on a
    // fresh one.
    if (reused && attempt == 0 && ec != beast::error::timeout) continue;
    return base::Fail(base::NewError(base::Format("Post %q: %s", d.url, ec.message())));
  }
}

}  // namespace clog
