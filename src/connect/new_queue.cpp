/*
 * Opens a message queue from a URL, with the scheme choosing the backend. NewQueue turns down an
 * empty URL, parses any other and compares the scheme in lower case; nats leads to newNats, which
 * builds a client configuration from the host and the query, while redis and unknown schemes end
 * in an error. A parameter that fails to parse ends the call before a client is created.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "base/duration.h"
#include "base/text.h"
#include "base/url.h"
#include "clog/clog.h"
#include "connect/queue.h"
#include "natshelper/natshelper.h"

namespace queue {

namespace {

const base::Error ErrRedisUnavailable = base::NewError("queue: redis backend is not available");

// A decimal int, with the error texts of Go's strconv.Atoi.
base::Result<int> parseInt(const std::string& text) {
  // from_chars skips no leading space and takes no plus sign, so "+42" fails as invalid syntax
  // while "-42" is read.
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::NewError("strconv.Atoi: parsing " + base::Quote(text) + ": value out of range"));
  }
  // The parse must also reach the end of the text: "12k" yields 12 but stops at the k, and without
  // the ptr test it would pass as 12.
  if (ec != std::errc() || ptr != end) {
    return base::Fail(base::NewError("strconv.Atoi: parsing " + base::Quote(text) + ": invalid syntax"));
  }
  return value;
}

base::Result<std::shared_ptr<Queuer>> newNats(const base::Context& ctx, const base::URL& url) {
  auto log = clog::Entry(ctx).WithField("func", "queuehelper.nats");
  log.Tracef("set host to [%s]", url.host);

  natshelper::Config config;
  config.URL = url.host;
  const base::Query& query = url.query;
  if (query.Has("request_timeout")) {
    auto timeout = base::ParseDuration(query.Get("request_timeout"));
    if (!timeout) return base::Fail(timeout.error());
    config.TimeoutRequest = *timeout;
    log.Tracef("set RequestTimeout to %s", query.Values("request_timeout"));
  }
  int reconnectBufSize = 0;  // the client's own default
  if (query.Has("reconect_buffer_size")) {
    auto size = parseInt(query.Get("reconect_buffer_size"));
    if (!size) return base::Fail(size.error());
    reconnectBufSize = *size;
    log.Tracef("set ReconnectBufSize to %s", query.Values("reconect_buffer_size"));
  }
  // Added whether or not the parameter was present; when it is absent the option carries 0.
  config.Options.push_back(natshelper::ReconnectBufSize(reconnectBufSize));

  auto client = natshelper::New(&config);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<Queuer>(std::move(*client));
}

}  // namespace

base::Result<std::shared_ptr<Queuer>> NewQueue(const base::Context& ctx, std::string_view url) {
  // An unset queue URL has no scheme at all, which is not a parse error.
  if (url.empty()) return base::Fail(ErrInvalidQueueScheme);
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  std::string scheme = parsed->scheme;
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "nats") return newNats(ctx, *parsed);
  if (scheme == "redis") return base::Fail(ErrRedisUnavailable);
  return base::Fail(ErrInvalidQueueScheme);
}

}  // namespace queue
